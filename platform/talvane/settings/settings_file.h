// The text form of a profile's settings file:
//
//   [Lirvo_MPD]
//   Port=word:6600
//   Server=text:127.0.0.1
//   Password=sealed:<base64>
//
// Sections name modules; each line under one is key=type:value. Texts are UTF-8 with
// backslash escapes (\\ \n \r \t \xHH, \uHHHH for a lone surrogate); module names and
// keys use the same escapes for bytes that would break a line apart. Blank lines and
// lines beginning with # or ; are comments.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace talvane {

struct StoredSetting {
  enum class Kind { Word, Text };
  Kind kind = Kind::Text;
  std::uint16_t word = 0;
  std::u16string text;
  // Non-empty: the value goes to the file in this sealed form, never as text. A sealed
  // value that could not be opened keeps only this, and reads as missing.
  std::string sealed;
  bool readable = true;
};

using SettingsMap = std::map<std::string, std::map<std::string, StoredSetting>>;

// False, with the line number and what is wrong, when the text is not a settings file.
// Sealed values come back with readable false; the store opens them. A last line with no
// line end is read as it stands.
bool ParseSettings(const std::string& contents, SettingsMap* settings, std::string* error);
// Always ends in a line end, so that a file that does not was not written whole by it.
std::string FormatSettings(const SettingsMap& settings);
// How the text ends when FormatSettings cannot have written it whole: "is empty", or
// "ends inside line N (no line end after it)"; empty when it ends with a line end.
std::string DescribeCutShort(const std::string& contents);

}  // namespace talvane
