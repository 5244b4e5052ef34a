// The fake's settings store: typed values by module and key, in memory. Like the real
// store it keeps "Password" encrypted at rest and still reads a value stored plain.
#include "tests/fakehost/fake_host.h"
#include "tests/fakehost/log_format.h"

namespace fakehost {

namespace {

// Compared exactly and with case, whatever the module.
constexpr std::string_view kEncryptedKey = "Password";

// The owner appears only in the log; settings are looked up by module and key alone.
std::string OwnerName(HostHandle owner) {
  return owner == nullptr ? "0" : HexAddress(reinterpret_cast<std::uintptr_t>(owner));
}

// Lets the log line be built before the null checks, as a std::string must not be made from a null
// pointer.
std::string Text(const char* text) { return text != nullptr ? text : "null"; }

}  // namespace

// The separator keeps pairs apart that would otherwise join to the same text, such as "ab" with
// "c" and "a" with "bc".
std::string FakeHost::SettingKey(std::string_view module, std::string_view key) {
  return std::string(module) + '\x1f' + std::string(key);
}

// Replaces the whole entry, so a text stored under the same key is gone and the setting is a word
// from then on.
void FakeHost::StoreWord(std::string_view module, std::string_view key, std::uint16_t value) {
  std::lock_guard lock(mutex_);
  Setting setting;
  setting.isWord = true;
  setting.word = value;
  settings_[SettingKey(module, key)] = setting;
}

// Encryption is modelled by a flag only; the text itself is held as given, and StoredText returns
// it readable.
void FakeHost::StoreText(std::string_view module, std::string_view key, WideView value) {
  std::lock_guard lock(mutex_);
  Setting setting;
  setting.text = WideString(value);
  setting.encrypted = key == kEncryptedKey;
  settings_[SettingKey(module, key)] = setting;
}

// Leaves the flag unset even for "Password", which gives a test the case of a value stored plain.
void FakeHost::StorePlainText(std::string_view module, std::string_view key, WideView value) {
  std::lock_guard lock(mutex_);
  Setting setting;
  setting.text = WideString(value);
  settings_[SettingKey(module, key)] = setting;
}

// Empty both for a missing setting and for one that holds text; nothing is converted between the
// two types.
std::optional<std::uint16_t> FakeHost::StoredWord(std::string_view module, std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto found = settings_.find(SettingKey(module, key));
  if (found == settings_.end() || !found->second.isWord) return std::nullopt;
  return found->second.word;
}

std::optional<WideString> FakeHost::StoredText(std::string_view module, std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto found = settings_.find(SettingKey(module, key));
  if (found == settings_.end() || found->second.isWord) return std::nullopt;
  return found->second.text;
}

// False for a missing setting as well, so it does not tell whether the key exists.
bool FakeHost::StoredEncrypted(std::string_view module, std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto found = settings_.find(SettingKey(module, key));
  return found != settings_.end() && found->second.encrypted;
}

std::uint16_t FakeHost::DoReadSettingWord(HostHandle owner, const char* module, const char* key,
                                          std::uint16_t fallback) {
  std::lock_guard lock(mutex_);
  LogLocked("ReadSettingWord(" + OwnerName(owner) + ", " + Text(module) + ", " + Text(key) + ", " +
            std::to_string(fallback) + ")");
  if (module == nullptr || key == nullptr) {
    MisuseLocked("ReadSettingWord without a module or key");
    return fallback;
  }
  auto found = settings_.find(SettingKey(module, key));
  // A setting of the other type is treated like a missing one and is not recorded as misuse.
  if (found == settings_.end() || !found->second.isWord) return fallback;
  return found->second.word;
}

WideChar* FakeHost::DoReadSettingText(HostHandle owner, const char* module, const char* key,
                                      const WideChar* fallback) {
  std::lock_guard lock(mutex_);
  // Logs the default but not the value found, so a stored password does not get into the log from
  // here.
  LogLocked("ReadSettingText(" + OwnerName(owner) + ", " + Text(module) + ", " + Text(key) + ", " +
            Quote(Narrow(fallback)) + ")");
  if (module == nullptr || key == nullptr || fallback == nullptr) {
    MisuseLocked("ReadSettingText without a module, key or default");
    return nullptr;
  }
  auto found = settings_.find(SettingKey(module, key));
  // The default is copied into a new allocation like a stored text, so the caller gets the same
  // kind of pointer either way. Null is returned for misuse.
  if (found == settings_.end() || found->second.isWord) return AllocateWideLocked(fallback);
  return AllocateWideLocked(found->second.text);
}

int FakeHost::DoWriteSettingWord(HostHandle owner, const char* module, const char* key, std::uint16_t value) {
  std::lock_guard lock(mutex_);
  LogLocked("WriteSettingWord(" + OwnerName(owner) + ", " + Text(module) + ", " + Text(key) + ", " +
            std::to_string(value) + ")");
  if (module == nullptr || key == nullptr) {
    MisuseLocked("WriteSettingWord without a module or key");
    return -1;
  }
  Setting setting;
  setting.isWord = true;
  setting.word = value;
  settings_[SettingKey(module, key)] = setting;
  return 0;
}

int FakeHost::DoWriteSettingText(HostHandle owner, const char* module, const char* key, const WideChar* value) {
  std::lock_guard lock(mutex_);
  // The null check comes first because comparing a null key with a string_view would read through
  // it. The result decides both what the log shows and whether the setting is marked encrypted.
  const bool secret = key != nullptr && key == kEncryptedKey;
  LogLocked("WriteSettingText(" + OwnerName(owner) + ", " + Text(module) + ", " + Text(key) + ", " +
            (secret ? std::string("<hidden>") : Quote(Narrow(value))) + ")");
  // A rejected write leaves the earlier setting as it was.
  if (module == nullptr || key == nullptr || value == nullptr) {
    MisuseLocked("WriteSettingText without a module, key or value");
    return -1;
  }
  Setting setting;
  setting.text = value;
  setting.encrypted = secret;
  settings_[SettingKey(module, key)] = setting;
  return 0;
}

}  // namespace fakehost
