// The settings store: typed values by module and key, kept in one file of the profile
// folder and rewritten whole, atomically, at every change.
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "host/services.h"
#include "platform/talvane/allocator.h"
#include "platform/talvane/profile_files.h"
#include "platform/talvane/runtime.h"
#include "platform/talvane/secret.h"
#include "platform/talvane/settings_file.h"
#include "platform/talvane/utf.h"

namespace talvane {
namespace {

constexpr const char* kSettingsFileName = "/settings.ini";

struct Store {
  std::mutex lock;
  std::string folder;  // empty until a profile is opened: the settings live in memory only
  std::string path;
  SettingsMap settings;
};

Store& TheStore() {
  static Store* store = new Store;
  return *store;
}

// Values under this key are kept sealed at rest, whichever module owns them.
bool IsSecretKey(const std::string& key) { return key == "Password"; }

void Wipe(std::u16string& text) {
  volatile char16_t* unit = text.data();
  for (std::size_t i = 0; i < text.size(); ++i) unit[i] = 0;
  text.clear();
}

void WipeSecrets(SettingsMap& settings) {
  for (auto& [module, keys] : settings)
    for (auto& [key, setting] : keys)
      if (!setting.sealed.empty() || IsSecretKey(key)) Wipe(setting.text);
}

// Requires the store's lock.
bool Persist(Store& store) {
  if (store.folder.empty()) return true;
  std::string error;
  return ReplaceFile(store.path, FormatSettings(store.settings), &error);
}

// Requires the store's lock; owner, module and key already checked.
int Write(Store& store, const char* module, const char* key, StoredSetting setting) {
  auto& slot = store.settings[module];
  std::optional<StoredSetting> previous;
  if (auto found = slot.find(key); found != slot.end()) previous = std::move(found->second);
  slot[key] = std::move(setting);
  if (Persist(store)) {
    if (previous) Wipe(previous->text);
    return 1;
  }
  // Memory and file must agree: the file still holds the old value.
  if (previous)
    slot[key] = std::move(*previous);
  else
    slot.erase(key);
  return 0;
}

}  // namespace

bool OpenProfile(const std::string& folder, std::string* error) {
  std::string message;
  auto fail = [&](const std::string& what) {
    if (error != nullptr) *error = what;
    return false;
  };
  if (folder.empty()) return fail("the profile folder is not named");
  if (!PrepareFolder(folder, &message)) return fail("cannot use the profile folder: " + message);
  if (!CheckSecretKey(folder, &message)) return fail("cannot use the profile's key: " + message);

  std::string path = folder + kSettingsFileName;
  std::string contents;
  SettingsMap settings;
  switch (ReadWholeFile(path, &contents, &message)) {
    case FileRead::Failed: return fail("cannot read the settings: " + message);
    case FileRead::Missing: break;
    case FileRead::Read:
      if (!ParseSettings(contents, &settings, &message))
        return fail(path + ": " + message + " (the file is left as it is; fix or remove it)");
      break;
  }
  bool plainSecretFound = false;
  for (auto& [module, keys] : settings) {
    for (auto& [key, setting] : keys) {
      if (!setting.sealed.empty()) {
        // Kept sealed as it is when this profile's key cannot open it: a later write of
        // the key replaces it, nothing else loses it.
        setting.readable = OpenSecret(folder, setting.sealed, &setting.text);
      } else if (IsSecretKey(key) && setting.kind == StoredSetting::Kind::Text && !setting.text.empty()) {
        // Stored plain by an older or another writer: still read, and sealed from now on.
        plainSecretFound = SealSecret(folder, setting.text, &setting.sealed) || plainSecretFound;
      }
    }
  }
  Store& store = TheStore();
  std::lock_guard<std::mutex> hold(store.lock);
  WipeSecrets(store.settings);
  store.folder = folder;
  store.path = path;
  store.settings = std::move(settings);
  if (plainSecretFound) Persist(store);  // best effort; the next write tries again
  return true;
}

std::string SettingsFilePath() {
  Store& store = TheStore();
  std::lock_guard<std::mutex> hold(store.lock);
  return store.path;
}

}  // namespace talvane

using talvane::StoredSetting;

std::uint16_t ReadSettingWord(HostHandle owner, const char* module, const char* key, std::uint16_t fallback) {
  if (owner != nullptr || module == nullptr || key == nullptr) return fallback;
  auto& store = talvane::TheStore();
  std::lock_guard<std::mutex> hold(store.lock);
  auto section = store.settings.find(module);
  if (section == store.settings.end()) return fallback;
  auto found = section->second.find(key);
  if (found == section->second.end() || found->second.kind != StoredSetting::Kind::Word) return fallback;
  return found->second.word;
}

WideChar* ReadSettingText(HostHandle owner, const char* module, const char* key, const WideChar* fallback) {
  if (owner == nullptr && module != nullptr && key != nullptr) {
    auto& store = talvane::TheStore();
    std::lock_guard<std::mutex> hold(store.lock);
    auto section = store.settings.find(module);
    if (section != store.settings.end()) {
      auto found = section->second.find(key);
      if (found != section->second.end() && found->second.kind == StoredSetting::Kind::Text &&
          found->second.readable)
        return talvane::CopyTextToHost(found->second.text);
    }
  }
  return DuplicateText(fallback);
}

int WriteSettingWord(HostHandle owner, const char* module, const char* key, std::uint16_t value) {
  if (owner != nullptr || module == nullptr || key == nullptr) return 0;
  StoredSetting setting;
  setting.kind = StoredSetting::Kind::Word;
  setting.word = value;
  auto& store = talvane::TheStore();
  std::lock_guard<std::mutex> hold(store.lock);
  return talvane::Write(store, module, key, std::move(setting));
}

int WriteSettingText(HostHandle owner, const char* module, const char* key, const WideChar* value) {
  if (owner != nullptr || module == nullptr || key == nullptr || value == nullptr) return 0;
  StoredSetting setting;
  setting.text.assign(reinterpret_cast<const char16_t*>(value));
  auto& store = talvane::TheStore();
  std::lock_guard<std::mutex> hold(store.lock);
  // An empty password is kept as it is: sealed, its length would tell as much, and the
  // cryptography need not start for a profile that holds no secret.
  if (!store.folder.empty() && talvane::IsSecretKey(key) && !setting.text.empty() &&
      !talvane::SealSecret(store.folder, setting.text, &setting.sealed)) {
    talvane::Wipe(setting.text);
    return 0;
  }
  return talvane::Write(store, module, key, std::move(setting));
}
