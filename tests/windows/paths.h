// Where the Windows tests find what the build made: every program and DLL of the build
// lands in one folder, so the plug-in sits beside the test that uses it.
#pragma once

#include <windows.h>

#include <cstdlib>
#include <string>

namespace windows_test {

inline std::wstring ExecutableFolder() {
  wchar_t path[MAX_PATH * 4];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH * 4);
  std::wstring folder(path, length);
  return folder.substr(0, folder.find_last_of(L"\\/"));
}

// The plug-in beside the test, unless LIRVO_PLUGIN_DLL names another: the package test
// reads the version resource of the DLL unpacked from the release zip.
inline std::wstring PluginPath() {
  const wchar_t* named = _wgetenv(L"LIRVO_PLUGIN_DLL");
  if (named != nullptr && *named != L'\0') return named;
  return ExecutableFolder() + L"\\Lirvo_MPD.dll";
}

inline std::string Narrow(const std::wstring& text) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                       nullptr, 0, nullptr, nullptr);
  std::string narrow(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), narrow.data(), size,
                      nullptr, nullptr);
  return narrow;
}

}  // namespace windows_test
