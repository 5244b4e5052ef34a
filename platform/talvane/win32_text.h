// UTF-8 texts of the runtime's interfaces and the UTF-16 texts of the Windows API.
#pragma once

#include <windows.h>

#include <string>

namespace talvane {

// The first call only measures and the second fills. Because an explicit length is passed, the
// size counts no terminator. If measuring fails, the result is an empty string.
inline std::wstring WindowsText(const std::string& utf8) {
  // The API treats a length of zero as an error, so an empty text never reaches it.
  if (utf8.empty()) return {};
  const int size = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
  if (size > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), size);
  return wide;
}

inline std::string Utf8Text(const std::wstring& wide) {
  if (wide.empty()) return {};
  // For CP_UTF8 the last two arguments, the default character and its flag, must be null.
  const int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                       nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  if (size > 0)
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(), size, nullptr,
                        nullptr);
  return utf8;
}

// The system's message for an error code, without its trailing line break.
inline std::string SystemMessage(DWORD error) {
  wchar_t* text = nullptr;
  // With ALLOCATE_BUFFER the system stores the address of its own block in text, hence the cast of
  // a pointer to a pointer.
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  // Copied before the block is freed.
  std::wstring message = length > 0 ? std::wstring(text, length) : std::wstring();
  if (text != nullptr) LocalFree(text);
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' '))
    message.pop_back();
  // A code the system has no message for is still reported, by its decimal number.
  if (message.empty()) return "error " + std::to_string(error);
  return Utf8Text(message);
}

}  // namespace talvane
