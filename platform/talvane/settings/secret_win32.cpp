// Sealed with the Data Protection API: the system keeps the key, bound to the user's
// logon, so the profile folder holds no key file. The sealed text is base64 of the blob.
#include <windows.h>
#include <wincrypt.h>

#include <string>
#include <vector>

#include "platform/talvane/runtime.h"
#include "platform/talvane/settings/secret.h"
#include "platform/talvane/win32_text.h"

namespace talvane {
namespace {

// Mixed into every seal, so that a blob sealed by another program for the same user
// does not open here as one of our passwords.
constexpr char kPurpose[] = "talvane settings: Password";

DATA_BLOB Blob(const void* bytes, std::size_t size) {
  return DATA_BLOB{static_cast<DWORD>(size), static_cast<BYTE*>(const_cast<void*>(bytes))};
}

// Frees what the Data Protection API allocated, wiping it first when it held the secret.
struct SystemBlob {
  DATA_BLOB blob{0, nullptr};
  bool secret = false;
  ~SystemBlob() {
    if (blob.pbData == nullptr) return;
    if (secret) SecureZeroMemory(blob.pbData, blob.cbData);
    LocalFree(blob.pbData);
  }
};

}  // namespace

// The system keeps the key; there is no file that others could read.
bool CheckSecretKey(const std::string&, std::string*, std::string*) { return true; }

bool SealSecret(const std::string&, const std::u16string& plain, std::string* sealed, std::string* error) {
  // The units, little-endian as they lie in memory here, so that any text (lone
  // surrogates too) comes back exactly.
  DATA_BLOB message = Blob(plain.data(), plain.size() * sizeof(char16_t));
  DATA_BLOB purpose = Blob(kPurpose, sizeof kPurpose - 1);
  SystemBlob box;
  auto fail = [error](const char* what) {
    *error = std::string(what) + ": " + SystemMessage(GetLastError());
    return false;
  };
  if (!CryptProtectData(&message, L"talvane", &purpose, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &box.blob))
    return fail("the system's data protection refused it");
  DWORD length = 0;
  const DWORD format = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
  if (!CryptBinaryToStringA(box.blob.pbData, box.blob.cbData, format, nullptr, &length))
    return fail("its sealed form could not be written as text");
  std::string text(length, '\0');
  if (!CryptBinaryToStringA(box.blob.pbData, box.blob.cbData, format, text.data(), &length))
    return fail("its sealed form could not be written as text");
  text.resize(length);  // without the terminating NUL
  *sealed = std::move(text);
  return true;
}

bool OpenSecret(const std::string&, const std::string& sealed, std::u16string* plain) {
  DWORD size = 0;
  if (sealed.empty() || !CryptStringToBinaryA(sealed.data(), static_cast<DWORD>(sealed.size()),
                                              CRYPT_STRING_BASE64, nullptr, &size, nullptr, nullptr))
    return false;
  std::vector<BYTE> bytes(size);
  if (!CryptStringToBinaryA(sealed.data(), static_cast<DWORD>(sealed.size()), CRYPT_STRING_BASE64, bytes.data(),
                            &size, nullptr, nullptr))
    return false;
  DATA_BLOB box = Blob(bytes.data(), size);
  DATA_BLOB purpose = Blob(kPurpose, sizeof kPurpose - 1);
  SystemBlob message;
  message.secret = true;
  if (!CryptUnprotectData(&box, nullptr, &purpose, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &message.blob) ||
      message.blob.cbData % sizeof(char16_t) != 0)
    return false;
  plain->assign(reinterpret_cast<const char16_t*>(message.blob.pbData), message.blob.cbData / sizeof(char16_t));
  return true;
}

void WipeMemory(void* bytes, std::size_t size) { SecureZeroMemory(bytes, size); }

// The system keeps the key: there is no key file, and so nothing of one to leave.
void RemoveLeftoverKeyFiles(const std::string&) {}

}  // namespace talvane
