// The settings store: typed values by module and key, kept in one file of the profile
// folder. A write (or a batch of them: one Apply of an options dialog) takes the
// profile's lock, reads the file as it stands, changes only its own keys and replaces the
// file whole before it lets go, so that two processes that write at once both land, and a
// crash leaves the file as it was or with every key of the write. A reader that lives long
// (the live view) looks at the file's identity to learn that another process changed it.
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/services.h"
#include "platform/talvane/allocator.h"
#include "platform/talvane/host_tables.h"
#include "platform/talvane/settings/profile_files.h"
#include "platform/talvane/runtime.h"
#include "platform/talvane/settings/secret.h"
#include "platform/talvane/settings/settings_file.h"
#include "platform/talvane/utf.h"

namespace talvane {
namespace {

constexpr const char* kSettingsFileName = "/settings.ini";

using SettingKey = std::pair<std::string, std::string>;  // module, key

// A write taken into the open batch; no value removes the key.
struct PendingChange {
  SettingKey which;
  std::optional<StoredSetting> value;
};

struct Store {
  std::mutex lock;
  std::string folder;  // empty until a profile is opened: the settings live in memory only
  std::string path;
  ProfileState state;
  SettingsMap settings;  // the file as this process last read or wrote it
  FileIdentity identity;  // and which file that was
  // What each key read as (the fallback, when it was missing or could not be read) the
  // last time it was read since it was last written. A page writes every field it shows,
  // changed or not; a write of the very value that was shown is no change, and must not
  // undo another process's newer value or lose a password this profile cannot open.
  std::map<SettingKey, StoredSetting> shown;
  std::string writeError;  // the first failure since TakeSettingsWriteError
  // What this run reads in place of the profile's values, never written (OverlaySetting).
  std::map<SettingKey, StoredSetting> overlay;
  // The batches open (BeginSettingsBatch), and the changes they took, a key at most once:
  // a later write of a key replaces the change an earlier one made.
  int batchDepth = 0;
  std::vector<PendingChange> pending;
  bool batchWrote = false;  // a write came, also one that was no change
};

Store& TheStore() { return NeverDestroyed<Store>(); }

// Values under this key are kept sealed at rest, whichever module owns them.
bool IsSecretKey(const std::string& key) { return key == "Password"; }

void WipeSecrets(SettingsMap& settings) {
  for (auto& [module, keys] : settings)
    for (auto& [key, setting] : keys)
      if (!setting.sealed.empty() || IsSecretKey(key)) Wipe(setting.text);
}

bool SameValue(const StoredSetting& a, const StoredSetting& b) {
  if (a.kind != b.kind) return false;
  return a.kind == StoredSetting::Kind::Word ? a.word == b.word : a.text == b.text;
}

// Requires the store's lock.
void RecordShown(Store& store, const char* module, const char* key, StoredSetting value) {
  StoredSetting& slot = store.shown[{module, key}];
  Wipe(slot.text);
  slot = std::move(value);
}

// Requires the store's lock.
void ForgetShown(Store& store, const SettingKey& which) {
  auto found = store.shown.find(which);
  if (found == store.shown.end()) return;
  Wipe(found->second.text);
  store.shown.erase(found);
}

// Requires the store's lock. The value this run reads for the key in place of the
// profile's; null when the profile's stands.
const StoredSetting* Overlaid(const Store& store, const char* module, const char* key) {
  auto found = store.overlay.find({module, key});
  return found == store.overlay.end() ? nullptr : &found->second;
}

// Requires the store's lock. A write of an overlaid key never reaches the profile: the
// value it reads as is no change (a page writes every field it shows), any other fails.
int WriteOverlaid(Store& store, const char* module, const char* key, const StoredSetting& value) {
  if (SameValue(*Overlaid(store, module, key), value)) return 1;
  if (store.writeError.empty()) {
    store.writeError = std::string("cannot save the settings: [") + module + "] " + key + " is set for this run only";
  }
  return 0;
}

void Overlay(const std::string& module, const std::string& key, StoredSetting value) {
  Store& store = TheStore();
  std::lock_guard<std::mutex> hold(store.lock);
  StoredSetting& slot = store.overlay[{module, key}];
  Wipe(slot.text);
  slot = std::move(value);
}

// Requires the store's lock.
void ForgetOverlay(Store& store) {
  for (auto& [which, value] : store.overlay) Wipe(value.text);
  std::map<SettingKey, StoredSetting>().swap(store.overlay);
}

// Requires the store's lock. A write of the value its key was last shown as.
bool IsNoChange(Store& store, const char* module, const char* key, const StoredSetting& value) {
  auto found = store.shown.find({module, key});
  return found != store.shown.end() && SameValue(found->second, value);
}

// What the user is told of a settings file that this store cannot have written whole;
// empty when it ends as a whole file does. The file is kept, since what it lacks is
// not known, and only a write of a change makes it whole again.
std::string CutShortWarning(const std::string& path, const std::string& contents) {
  const std::string seen = DescribeCutShort(contents);
  if (seen.empty()) return "";
  return path + " " + seen +
         (contents.empty() ? "; every setting reads as its default"
                           : "; that line is read as it stands") +
         ", and the file is left as it is until a setting is changed";
}

// Written over, a file that does not parse would lose whatever its owner meant by it.
std::string UnparsedFileError(const std::string& path, const std::string& message) {
  return path + ": " + message + " (the file is left as it is; fix or remove it)";
}

bool IsPlainSecret(const std::string& key, const StoredSetting& setting) {
  return IsSecretKey(key) && setting.sealed.empty() && setting.kind == StoredSetting::Kind::Text &&
         !setting.text.empty();
}

bool HoldsPlainSecret(const SettingsMap& settings) {
  for (const auto& [module, keys] : settings)
    for (const auto& [key, setting] : keys)
      if (IsPlainSecret(key, setting)) return true;
  return false;
}

// Best effort: one that cannot be sealed stays plain, and the next open tries again.
void SealPlainSecrets(const std::string& folder, SettingsMap& settings) {
  std::string ignored;
  for (auto& [module, keys] : settings)
    for (auto& [key, setting] : keys)
      if (IsPlainSecret(key, setting)) SealSecret(folder, setting.text, &setting.sealed, &ignored);
}

// Requires the store's lock. Makes settings, just written to or read from the file, what
// this process holds: each sealed value opened, reusing what is held already.
void Adopt(Store& store, SettingsMap settings) {
  for (auto& [module, keys] : settings) {
    for (auto& [key, setting] : keys) {
      if (setting.sealed.empty() || setting.readable) continue;
      // Kept sealed as it is when this profile's key cannot open it: only a write of a
      // new value or a removal of the key replaces it.
      auto section = store.settings.find(module);
      if (section != store.settings.end()) {
        auto held = section->second.find(key);
        if (held != section->second.end() && held->second.sealed == setting.sealed) {
          setting.text = held->second.text;
          setting.readable = held->second.readable;
          continue;
        }
      }
      setting.readable = OpenSecret(store.folder, setting.sealed, &setting.text);
    }
  }
  WipeSecrets(store.settings);
  store.settings = std::move(settings);
}

// Requires the store's lock, an open profile and the profile's lock. Every writer holds
// that lock while its temporary file exists: what is found now was left by one that was
// killed.
void RemoveWhatKilledWritersLeft(const Store& store) {
  RemoveLeftoverTemporaries(store.path);
  RemoveLeftoverKeyFiles(store.folder);
}

// Requires the store's lock and an open profile. Under the profile's lock: the file as it
// stands now, changed by edit, written back whole, and adopted.
bool UpdateFile(Store& store, const std::function<void(SettingsMap&)>& edit, std::string* error) {
  if (!store.state.notWritable.empty()) {
    *error = store.state.notWritable;
    return false;
  }
  ProfileLock hold(store.folder, error);
  if (!hold.held()) return false;
  RemoveWhatKilledWritersLeft(store);
  std::string contents, message;
  SettingsMap file;
  switch (ReadWholeFile(store.path, &contents, error)) {
    case FileRead::Failed: return false;
    case FileRead::Missing: break;
    case FileRead::Read:
      if (!ParseSettings(contents, &file, &message)) {
        *error = UnparsedFileError(store.path, message);
        return false;
      }
      break;
  }
  edit(file);
  const bool replaced = ReplaceFile(store.path, FormatSettings(file), error);
  if (!replaced) {
    WipeSecrets(file);
    return false;
  }
  Adopt(store, std::move(file));
  // Taken under the profile's lock, so it is this very write's file.
  store.identity = IdentifyFile(store.path);
  store.state.cutShort.clear();
  return true;
}

// Requires the store's lock. A write that changes nothing writes no file, but clears
// away what killed writers left as a write does, so that the user who repeats a setting
// after such a kill finds the profile tidy.
void NoChange(Store& store) {
  if (store.folder.empty() || !store.state.notWritable.empty()) return;
  std::string ignored;
  ProfileLock hold(store.folder, &ignored);
  if (hold.held()) RemoveWhatKilledWritersLeft(store);
}

void WipeChanges(std::vector<PendingChange>& changes) {
  for (PendingChange& change : changes)
    if (change.value) Wipe(change.value->text);
  changes.clear();
}

void ApplyChanges(const std::vector<PendingChange>& changes, SettingsMap& settings) {
  for (const PendingChange& change : changes) {
    auto& section = settings[change.which.first];
    if (auto replaced = section.find(change.which.second); replaced != section.end()) {
      Wipe(replaced->second.text);  // it may be a secret
      section.erase(replaced);
    }
    if (change.value) section[change.which.second] = *change.value;
  }
}

// Requires the store's lock and an open profile. A password is sealed before the file is
// touched, so that one that cannot be sealed stops the whole write.
bool SealChanges(const Store& store, std::vector<PendingChange>& changes, std::string* error) {
  for (PendingChange& change : changes) {
    StoredSetting* value = change.value ? &*change.value : nullptr;
    // An empty password is kept as it is: sealed, its length would tell as much, and the
    // cryptography need not start for a profile that holds no secret.
    if (value == nullptr || !IsSecretKey(change.which.second) || value->text.empty()) continue;
    std::string why;
    if (!SealSecret(store.folder, value->text, &value->sealed, &why)) {
      *error = "the password could not be sealed: " + why;
      return false;
    }
  }
  return true;
}

// Requires the store's lock; owner, module and key already checked. Takes a write into
// the open batch. No value removes the key.
void Queue(Store& store, const char* module, const char* key, std::optional<StoredSetting> value) {
  store.batchWrote = true;
  const SettingKey which{module, key};
  auto earlier = store.pending.begin();
  while (earlier != store.pending.end() && earlier->which != which) ++earlier;
  if (earlier != store.pending.end()) {
    if (earlier->value) Wipe(earlier->value->text);
    store.pending.erase(earlier);
  }
  if (value && IsNoChange(store, module, key, *value)) {
    Wipe(value->text);
    return;
  }
  store.pending.push_back({which, std::move(value)});
}

// Requires the store's lock. Stores what the batch took, all of it or, with the first
// failure kept for TakeSettingsWriteError, none of it; memory and file still agree.
bool Commit(Store& store) {
  std::vector<PendingChange> changes = std::move(store.pending);
  store.pending.clear();
  if (!std::exchange(store.batchWrote, false)) return true;
  if (changes.empty()) {
    NoChange(store);
    return true;
  }
  std::string error;
  bool saved;
  if (store.folder.empty()) {
    ApplyChanges(changes, store.settings);
    saved = true;
  } else if (!store.state.notWritable.empty()) {
    error = store.state.notWritable;
    saved = false;
  } else {
    saved = SealChanges(store, changes, &error) &&
            UpdateFile(store, [&changes](SettingsMap& file) { ApplyChanges(changes, file); }, &error);
  }
  if (saved) {
    for (const PendingChange& change : changes) ForgetShown(store, change.which);
  } else if (store.writeError.empty()) {
    store.writeError = "cannot save the settings: " + error;
  }
  WipeChanges(changes);
  return saved;
}

// Requires the store's lock. A write made outside any batch is a batch of its own.
int QueueAndCommit(Store& store, const char* module, const char* key, std::optional<StoredSetting> value) {
  Queue(store, module, key, std::move(value));
  return store.batchDepth > 0 || Commit(store) ? 1 : 0;
}

}  // namespace

bool OpenProfile(const std::string& folder, std::string* error) {
  std::string message;
  auto fail = [&](const std::string& what) {
    if (error != nullptr) *error = what;
    return false;
  };
  if (folder.empty()) return fail("the profile folder is not named");
  ProfileState state;
  state.folder = folder;
  bool writable = false;
  if (!PrepareFolder(folder, &writable, &state.notWritable, &message))
    return fail("cannot use the profile folder " + folder + ": " + message);
  if (!CheckSecretKey(folder, &state.exposedKey, &message)) return fail("cannot use the profile's key: " + message);

  std::string path = folder + kSettingsFileName;
  std::string contents;
  SettingsMap settings;
  FileIdentity identity;
  switch (ReadWholeFile(path, &contents, &message, &identity)) {
    case FileRead::Failed: return fail("cannot read the settings: " + message);
    case FileRead::Missing: break;
    case FileRead::Read:
      if (!ParseSettings(contents, &settings, &message))
        return fail(UnparsedFileError(path, message));
      state.cutShort = CutShortWarning(path, contents);
      break;
  }
  state.settingsFile = path;

  Store& store = TheStore();
  std::lock_guard<std::mutex> hold(store.lock);
  for (auto& [which, value] : store.shown) Wipe(value.text);
  store.shown.clear();
  store.writeError.clear();
  ForgetOverlay(store);
  store.folder = folder;
  store.path = path;
  store.state = state;
  store.identity = identity;
  WipeSecrets(store.settings);
  store.settings.clear();
  Adopt(store, std::move(settings));
  // Stored plain by an older or another writer: still read, and sealed from now on. Best
  // effort: a profile that cannot be written keeps it as it is, and the next open tries
  // again. A file cut short is left as it is until the user changes a setting.
  if (HoldsPlainSecret(store.settings) && state.notWritable.empty() && state.cutShort.empty()) {
    std::string ignored;
    UpdateFile(store, [&folder](SettingsMap& file) { SealPlainSecrets(folder, file); }, &ignored);
  }
  return true;
}

void OverlaySettingText(const std::string& module, const std::string& key, const std::u16string& value) {
  StoredSetting setting;
  setting.text = value;
  Overlay(module, key, std::move(setting));
}

void OverlaySettingWord(const std::string& module, const std::string& key, std::uint16_t value) {
  StoredSetting setting;
  setting.kind = StoredSetting::Kind::Word;
  setting.word = value;
  Overlay(module, key, std::move(setting));
}

std::string SettingsFilePath() {
  Store& store = TheStore();
  std::lock_guard<std::mutex> hold(store.lock);
  return store.path;
}

ProfileReload ReloadProfileIfChanged(std::string* error) {
  Store& store = TheStore();
  std::lock_guard<std::mutex> hold(store.lock);
  if (store.folder.empty() || IdentifyFile(store.path) == store.identity) return ProfileReload::Unchanged;
  std::string contents, message;
  SettingsMap settings;
  FileIdentity identity;
  switch (ReadWholeFile(store.path, &contents, &message, &identity)) {
    case FileRead::Failed:
      store.identity = IdentifyFile(store.path);
      *error = "cannot read the settings: " + message;
      return ProfileReload::Failed;
    case FileRead::Missing: break;
    case FileRead::Read:
      if (!ParseSettings(contents, &settings, &message)) {
        store.identity = identity;
        *error = UnparsedFileError(store.path, message);
        return ProfileReload::Failed;
      }
      break;
  }
  store.identity = identity;
  store.state.cutShort = CutShortWarning(store.path, contents);
  Adopt(store, std::move(settings));
  return ProfileReload::Reloaded;
}

ProfileState OpenedProfileState() {
  Store& store = TheStore();
  std::lock_guard<std::mutex> hold(store.lock);
  return store.state;
}

std::vector<SettingName> UnreadableSecrets() {
  Store& store = TheStore();
  std::lock_guard<std::mutex> hold(store.lock);
  std::vector<SettingName> unreadable;
  for (const auto& [module, keys] : store.settings)
    for (const auto& [key, setting] : keys)
      if (!setting.readable) unreadable.push_back({module, key});
  return unreadable;
}

std::string TakeSettingsWriteError() {
  Store& store = TheStore();
  std::lock_guard<std::mutex> hold(store.lock);
  return std::exchange(store.writeError, std::string());
}

bool RemoveSetting(const char* module, const char* key) {
  if (module == nullptr || key == nullptr) return false;
  Store& store = TheStore();
  std::lock_guard<std::mutex> hold(store.lock);
  return QueueAndCommit(store, module, key, std::nullopt) == 1;
}

void BeginSettingsBatch() {
  Store& store = TheStore();
  std::lock_guard<std::mutex> hold(store.lock);
  ++store.batchDepth;
}

bool EndSettingsBatch() {
  Store& store = TheStore();
  std::lock_guard<std::mutex> hold(store.lock);
  if (store.batchDepth == 0 || --store.batchDepth > 0) return true;
  return Commit(store);
}

void ReleaseSettingsStore() {
  Store& store = TheStore();
  std::lock_guard<std::mutex> hold(store.lock);
  WipeSecrets(store.settings);
  SettingsMap().swap(store.settings);
  for (auto& [which, value] : store.shown) Wipe(value.text);
  std::map<SettingKey, StoredSetting>().swap(store.shown);
  ForgetOverlay(store);
  WipeChanges(store.pending);
  std::vector<PendingChange>().swap(store.pending);
  store.batchWrote = false;
  std::string().swap(store.folder);
  std::string().swap(store.path);
  std::string().swap(store.writeError);
  // Moved out, so that its texts take their memory with them: an assignment would keep it.
  const ProfileState released = std::move(store.state);
  store.identity = FileIdentity();
}

}  // namespace talvane

using talvane::StoredSetting;

std::uint16_t ReadSettingWord(HostHandle owner, const char* module, const char* key, std::uint16_t fallback) {
  if (owner != nullptr || module == nullptr || key == nullptr) return fallback;
  auto& store = talvane::TheStore();
  std::lock_guard<std::mutex> hold(store.lock);
  if (const StoredSetting* overlaid = talvane::Overlaid(store, module, key)) {
    return overlaid->kind == StoredSetting::Kind::Word ? overlaid->word : fallback;
  }
  StoredSetting shown;
  shown.kind = StoredSetting::Kind::Word;
  shown.word = fallback;
  auto section = store.settings.find(module);
  if (section != store.settings.end()) {
    auto found = section->second.find(key);
    if (found != section->second.end() && found->second.kind == StoredSetting::Kind::Word)
      shown.word = found->second.word;
  }
  talvane::RecordShown(store, module, key, shown);
  return shown.word;
}

WideChar* ReadSettingText(HostHandle owner, const char* module, const char* key, const WideChar* fallback) {
  if (owner != nullptr || module == nullptr || key == nullptr) return DuplicateText(fallback);
  auto& store = talvane::TheStore();
  std::lock_guard<std::mutex> hold(store.lock);
  if (const StoredSetting* overlaid = talvane::Overlaid(store, module, key)) {
    return overlaid->kind == StoredSetting::Kind::Text ? talvane::CopyTextToHost(overlaid->text)
                                                       : DuplicateText(fallback);
  }
  auto section = store.settings.find(module);
  if (section != store.settings.end()) {
    auto found = section->second.find(key);
    if (found != section->second.end() && found->second.kind == StoredSetting::Kind::Text &&
        found->second.readable) {
      StoredSetting shown;
      shown.text = found->second.text;
      talvane::RecordShown(store, module, key, std::move(shown));
      return talvane::CopyTextToHost(found->second.text);
    }
  }
  // A null fallback shows nothing that a write could give back.
  if (fallback != nullptr) {
    StoredSetting shown;
    shown.text.assign(reinterpret_cast<const char16_t*>(fallback));
    talvane::RecordShown(store, module, key, std::move(shown));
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
  if (talvane::Overlaid(store, module, key) != nullptr) return talvane::WriteOverlaid(store, module, key, setting);
  return talvane::QueueAndCommit(store, module, key, std::move(setting));
}

int WriteSettingText(HostHandle owner, const char* module, const char* key, const WideChar* value) {
  if (owner != nullptr || module == nullptr || key == nullptr || value == nullptr) return 0;
  StoredSetting setting;
  setting.text.assign(reinterpret_cast<const char16_t*>(value));
  auto& store = talvane::TheStore();
  std::lock_guard<std::mutex> hold(store.lock);
  if (talvane::Overlaid(store, module, key) != nullptr) {
    const int written = talvane::WriteOverlaid(store, module, key, setting);
    talvane::Wipe(setting.text);
    return written;
  }
  return talvane::QueueAndCommit(store, module, key, std::move(setting));
}
