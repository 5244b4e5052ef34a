// Sealed with libsodium's secretbox (XSalsa20-Poly1305) under a random key kept in the
// profile folder with mode 0600. The sealed text is base64 of the nonce and the box.
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/talvane/settings/profile_files.h"
#include "platform/talvane/runtime.h"
#include "platform/talvane/settings/secret.h"

namespace talvane {
namespace {

constexpr const char* kKeyFileName = "/secret.key";
constexpr std::size_t kKeySize = crypto_secretbox_KEYBYTES;

bool StartSodium() {
  static const bool started = sodium_init() >= 0;
  return started;
}

// A key on the stack that is wiped when it goes.
struct Key {
  unsigned char bytes[kKeySize];
  ~Key() { sodium_memzero(bytes, sizeof bytes); }
};

enum class KeyRead { Read, Missing, Unusable };

// What is said of a key file that is not one, with the way out: the passwords sealed
// with a lost key cannot be opened again, only set again.
std::string NotAKey(const std::string& path, const std::string& seen) {
  return path + " is not a key of this program (" + seen + "); remove it, then set the password again";
}

// *exposed, when given, learns of a key file that others could read. A key file that is
// a symbolic link (a key kept elsewhere) is read through it.
KeyRead ReadKey(const std::string& folder, Key* key, std::string* error, std::string* exposed = nullptr) {
  std::string path = folder + kKeyFileName;
  int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) {
    if (errno == ENOENT) return KeyRead::Missing;
    *error = path + ": " + std::strerror(errno);
    return KeyRead::Unusable;
  }
  struct stat status {};
  if (fstat(file, &status) != 0) {
    *error = path + ": " + std::strerror(errno);
    close(file);
    return KeyRead::Unusable;
  }
  std::string notAKey;
  if (!S_ISREG(status.st_mode))
    notAKey = "not a plain file";
  else if (status.st_size == 0)
    notAKey = "it is empty, and a key holds " + std::to_string(kKeySize) + " bytes";
  else if (static_cast<std::size_t>(status.st_size) != kKeySize)
    notAKey = "it holds " + std::to_string(status.st_size) + " bytes, and a key " + std::to_string(kKeySize);
  bool usable = notAKey.empty();
  // A key that others can read is tightened, not refused: refusing would lock the
  // owner out of their own passwords. Tightened or not, the owner must hear of it, since
  // whoever could read it can open every password sealed with it.
  if (usable && (status.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
    const bool tightened = fchmod(file, 0600) == 0;
    if (exposed != nullptr)
      *exposed = path + " could be read by others (mode " + mode + ")" +
                 (tightened ? "; it is readable only by its owner now"
                            : "; it could not be made private: " + std::string(std::strerror(errno)));
  }
  std::size_t got = 0;
  while (usable && got < kKeySize) {
    ssize_t count = read(file, key->bytes + got, kKeySize - got);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      notAKey = std::strerror(errno);
      usable = false;
    } else if (count == 0) {
      notAKey = "it ended after " + std::to_string(got) + " bytes";
      usable = false;
    } else {
      got += static_cast<std::size_t>(count);
    }
  }
  close(file);
  if (!usable) {
    *error = NotAKey(path, notAKey);
    return KeyRead::Unusable;
  }
  return KeyRead::Read;
}

// Makes the key in a temporary file and links it into place, so that a reader never
// sees half a key and two processes that race agree on one. Where the key file's name
// is a symbolic link that names no file yet, the key is made where the link points.
bool MakeKey(const std::string& folder, Key* key, std::string* error) {
  const std::string path = ResolveLinks(folder + kKeyFileName);
  std::string temporary;
  int file = MakeTemporaryFile(path, &temporary);
  if (file < 0) {
    *error = "cannot make the key " + path + ": " + std::strerror(errno);
    return false;
  }
  randombytes_buf(key->bytes, kKeySize);
  std::string failure = fchmod(file, 0600) == 0 ? WriteAllBytes(file, key->bytes, kKeySize) : std::strerror(errno);
  if (failure.empty() && (StepFails("flush") || fsync(file) != 0)) failure = std::strerror(errno);
  const bool closed = close(file) == 0;
  if (failure.empty() && (StepFails("close") || !closed)) failure = std::strerror(errno);
  if (!failure.empty()) {
    unlink(temporary.c_str());
    *error = "cannot make the key " + path + ": " + failure;
    return false;
  }
  const bool linked = !StepFails("link") && link(temporary.c_str(), path.c_str()) == 0;
  const int linkError = errno;
  unlink(temporary.c_str());
  if (linked) return true;
  // Another maker's key is in place: it linked first (EEXIST), or it did and then, as a
  // settings writer, removed this temporary file as a leftover (ENOENT).
  if (linkError == EEXIST || linkError == ENOENT) return ReadKey(folder, key, error) == KeyRead::Read;
  *error = "cannot make the key " + path + ": " + std::strerror(linkError);
  return false;
}

}  // namespace

// Reading the key needs nothing of the library; it starts only when a secret is sealed
// or opened, which a profile without a password never asks for.
bool CheckSecretKey(const std::string& folder, std::string* exposed, std::string* error) {
  Key key;
  return ReadKey(folder, &key, error, exposed) != KeyRead::Unusable;
}

bool SealSecret(const std::string& folder, const std::u16string& plain, std::string* sealed, std::string* error) {
  if (!StartSodium()) {
    *error = "the cryptography library could not start";
    return false;
  }
  Key key;
  KeyRead read = ReadKey(folder, &key, error);
  if (read == KeyRead::Unusable || (read == KeyRead::Missing && !MakeKey(folder, &key, error))) return false;

  // The units, little-endian, so that any text (lone surrogates too) comes back exactly.
  std::vector<unsigned char> message(plain.size() * 2);
  for (std::size_t i = 0; i < plain.size(); ++i) {
    message[2 * i] = static_cast<unsigned char>(plain[i] & 0xFF);
    message[2 * i + 1] = static_cast<unsigned char>(plain[i] >> 8);
  }
  std::vector<unsigned char> box(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + message.size());
  randombytes_buf(box.data(), crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(box.data() + crypto_secretbox_NONCEBYTES, message.data(), message.size(), box.data(),
                        key.bytes);
  sodium_memzero(message.data(), message.size());
  std::string text(sodium_base64_ENCODED_LEN(box.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), box.data(), box.size(), sodium_base64_VARIANT_ORIGINAL);
  text.resize(std::strlen(text.c_str()));
  *sealed = std::move(text);
  return true;
}

bool OpenSecret(const std::string& folder, const std::string& sealed, std::u16string* plain) {
  if (!StartSodium()) return false;
  std::vector<unsigned char> box(sealed.size());
  std::size_t boxSize = 0;
  if (sodium_base642bin(box.data(), box.size(), sealed.data(), sealed.size(), nullptr, &boxSize, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      boxSize < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES)
    return false;
  Key key;
  std::string error;
  if (ReadKey(folder, &key, &error) != KeyRead::Read) return false;
  std::size_t messageSize = boxSize - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES;
  if (messageSize % 2 != 0) return false;
  std::vector<unsigned char> message(messageSize + 1);
  if (crypto_secretbox_open_easy(message.data(), box.data() + crypto_secretbox_NONCEBYTES,
                                 boxSize - crypto_secretbox_NONCEBYTES, box.data(), key.bytes) != 0)
    return false;
  plain->resize(messageSize / 2);
  for (std::size_t i = 0; i < plain->size(); ++i)
    (*plain)[i] = static_cast<char16_t>(message[2 * i] | (message[2 * i + 1] << 8));
  sodium_memzero(message.data(), message.size());
  return true;
}

void WipeMemory(void* bytes, std::size_t size) { sodium_memzero(bytes, size); }

void RemoveLeftoverKeyFiles(const std::string& folder) {
  // Keys are made without the profile's lock, but only while there is none: once there is,
  // a maker still at work finds its temporary file gone at its link and reads the key in
  // place, as when it loses the race to link.
  const std::string path = folder + kKeyFileName;
  struct stat status {};
  if (stat(path.c_str(), &status) == 0) RemoveLeftoverTemporaries(path);
}

}  // namespace talvane
