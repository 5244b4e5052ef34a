/*
 * Walks kSettings to fill the server globals at start-up and to free their texts at unload,
 * finding each global through RunningCopyOf while the caller holds connectionLock.
 */
#include "options/running_settings.h"

#include "host/services.h"
#include "mpd/server_settings.h"

RunningCopy RunningCopyOf(SettingId id) {
  // No default: a setting without its running copy fails the build (-Wswitch).
  switch (id) {
    // The non-null member must match the row's kind in kSettings, because ReadRunningCopies
    // dereferences by kind without a check.
    case SettingPort: return {&serverPort, nullptr};
    case SettingServer: return {nullptr, &serverHost};
    case SettingPassword: return {nullptr, &serverPassword};
    case kSettingCount: break;
  }
  return {nullptr, nullptr};
}

const char* ModuleForRead(const Setting& setting, const char* moduleName) {
  return setting.readNamedBy == ModuleNamedBy::Object ? moduleName : kModuleName;
}

void ReadRunningCopies(const char* moduleName) {
  for (const Setting& setting : kSettings) {
    const RunningCopy copy = RunningCopyOf(setting.id);
    const char* module = ModuleForRead(setting, moduleName);
    switch (setting.kind) {
      case SettingKind::Word: *copy.word = ReadSettingWord(nullptr, module, setting.key, setting.defaultWord); break;
      // Overwrites the pointer without freeing the old text, so a repeated read needs
      // ReleaseRunningTexts first.
      case SettingKind::Text: *copy.text = ReadSettingText(nullptr, module, setting.key, setting.defaultText); break;
    }
  }
}

void ReleaseRunningTexts() {
  for (const Setting& setting : kSettings) {
    const RunningCopy copy = RunningCopyOf(setting.id);
    // Word settings, such as the port, own no host memory.
    if (copy.text == nullptr) continue;
    FreeHostMemory(*copy.text);
    *copy.text = nullptr;
  }
}
