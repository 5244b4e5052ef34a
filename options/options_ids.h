// What a host needs to know of the options page and the settings it stores: the page's
// template and control ids, the module and its settings. Constants only, so that a
// host's own code can name them without any of the plug-in's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>

#include "host/types.h"

inline constexpr const char* kModuleName = "Lirvo_MPD";
inline constexpr const char* kPortKey = "Port";
inline constexpr const char* kServerKey = "Server";
inline constexpr const char* kPasswordKey = "Password";

inline constexpr int kOptionsTemplateId = 104;
inline constexpr int kServerControlId = 1011;
inline constexpr int kPortControlId = 1012;
inline constexpr int kPasswordControlId = 1013;
inline constexpr std::uint32_t kOptionsPageFlags = 12;

// The settings the plug-in keeps under kModuleName. Start-up reads them, and the page
// shows and applies them, in the order of kSettings. A setting is one name here, one row
// in kSettings, one field of the page and one running copy in the plug-in; a forgotten
// row or case fails the build.
enum SettingId : int { SettingPort, SettingServer, SettingPassword, kSettingCount };

enum class SettingKind { Word, Text };
// How a read of the setting names the module: through the plug-in object's moduleName or
// by the name itself. The text is the same either way.
enum class ModuleNamedBy { Object, Name };

struct Setting {
  SettingId id;
  const char* key;
  SettingKind kind;
  std::uint16_t defaultWord;    // a word's default
  const WideChar* defaultText;  // a text's default
  ModuleNamedBy readNamedBy;
  int controlId;
  // A secret: never printed, logged or kept in memory longer than it is needed.
  bool neverShown;
  // An open connection keeps what it was opened with, so a change reaches the server only
  // through a new connection; a host that wants it at once must restart the player. A new
  // password needs no such restart: the next connection sends it.
  bool needsNewConnection;
};

inline constexpr Setting kSettings[] = {
    {SettingPort, kPortKey, SettingKind::Word, 6600, nullptr, ModuleNamedBy::Object, kPortControlId, false, true},
    {SettingServer, kServerKey, SettingKind::Text, 0, WIDE_TEXT("127.0.0.1"), ModuleNamedBy::Name, kServerControlId,
     false, true},
    {SettingPassword, kPasswordKey, SettingKind::Text, 0, WIDE_TEXT(""), ModuleNamedBy::Name, kPasswordControlId, true,
     false},
};

constexpr bool SettingsInIdOrder() {
  if (std::size(kSettings) != kSettingCount) return false;
  for (std::size_t i = 0; i < std::size(kSettings); ++i) {
    if (kSettings[i].id != static_cast<SettingId>(i)) return false;
  }
  return true;
}
static_assert(SettingsInIdOrder(), "one row of kSettings for each SettingId, in its order");

// The setting shown by a control of the page, or null.
constexpr const Setting* SettingOfControl(int controlId) {
  for (const Setting& setting : kSettings) {
    if (setting.controlId == controlId) return &setting;
  }
  return nullptr;
}
