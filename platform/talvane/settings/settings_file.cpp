/*
 * Turns the text of the settings file into a map of typed values by module and key, and such a map
 * back into text. ParseSettings cuts each line at its separators first and only then undoes the
 * escapes, so the escape helpers that FormatSettings calls must hide every character that would
 * move a cut. Sealed values pass through both ways as they are; nothing here opens or seals them.
 * DescribeCutShort relies on FormatSettings ending each line with a newline.
 */
#include "platform/talvane/settings/settings_file.h"

#include <algorithm>
#include <string_view>

#include "platform/talvane/utf.h"

namespace talvane {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// Takes the digits from the highest down: 0x1F with two digits gives 1 at shift 4, then F at shift
// 0, so \x1F. The readers expect exactly two digits after x and four after u.
void AppendHexEscape(std::string* out, char prefix, unsigned value, int digits) {
  out->push_back('\\');
  out->push_back(prefix);
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out->push_back(kHex[(value >> shift) & 0xF]);
}

// Module names and keys: anything that could end the name early or start a comment.
std::string EscapeName(std::string_view name) {
  std::string out;
  for (unsigned char byte : name) {
    // A key a=b is written a\x3Db, or the parser would end the key at its first equals sign. Bytes
    // from 0x80 up pass unchanged, so UTF-8 names stay legible.
    if (byte < 0x20 || byte == 0x7F || byte == '\\' || byte == '=' || byte == '[' || byte == ']' || byte == '#' ||
        byte == ';')
      AppendHexEscape(&out, 'x', byte, 2);
    else
      out.push_back(static_cast<char>(byte));
  }
  return out;
}

std::string EscapeText(const std::u16string& text) {
  std::string out;
  char bytes[4];
  for (std::size_t i = 0; i < text.size(); ++i) {
    char16_t unit = text[i];
    switch (unit) {
      case u'\\': out += "\\\\"; continue;
      case u'\n': out += "\\n"; continue;
      case u'\r': out += "\\r"; continue;
      case u'\t': out += "\\t"; continue;
      default: break;
    }
    if (unit < 0x20 || unit == 0x7F) {
      // Control characters such as NUL stay visible in the file and cannot break a line.
      AppendHexEscape(&out, 'x', unit, 2);
    } else if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
               text[i + 1] <= 0xDFFF) {
      // A surrogate pair is one character and becomes one four-byte sequence; the extra step of i
      // skips its low half.
      out.append(bytes, EncodeUtf16(text.data() + i, 2, bytes));
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      AppendHexEscape(&out, 'u', unit, 4);
    } else {
      out.append(bytes, EncodeUtf16(&unit, 1, bytes));
    }
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Fails when fewer than the asked digits remain or one is not hex; value may then hold a partial
// result.
bool ReadHex(std::string_view text, std::size_t at, int digits, unsigned* value) {
  if (at + static_cast<std::size_t>(digits) > text.size()) return false;
  *value = 0;
  for (int i = 0; i < digits; ++i) {
    int digit = HexDigit(text[at + static_cast<std::size_t>(i)]);
    if (digit < 0) return false;
    *value = *value * 16 + static_cast<unsigned>(digit);
  }
  return true;
}

bool UnescapeName(std::string_view text, std::string* out) {
  out->clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out->push_back(text[i]);
      continue;
    }
    unsigned value;
    if (i + 1 >= text.size() || text[i + 1] != 'x' || !ReadHex(text, i + 2, 2, &value)) return false;
    out->push_back(static_cast<char>(value));
    // The escape is four characters long: three are skipped here and the loop's own step takes the
    // fourth.
    i += 3;
  }
  return true;
}

bool UnescapeText(std::string_view text, std::u16string* out) {
  out->clear();
  std::size_t plainStart = 0;
  // Decodes the run of plain bytes from plainStart up to end. UTF-8 never yields more UTF-16 units
  // than it has bytes, so the text grows by the byte count and then shrinks to the units really
  // decoded: a two-byte é leaves one.
  auto flushPlain = [&](std::size_t end) {
    std::size_t length = end - plainStart;
    std::size_t base = out->size();
    out->resize(base + length);
    out->resize(base + DecodeUtf8(text.data() + plainStart, length, out->data() + base));
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') continue;
    flushPlain(i);
    if (i + 1 >= text.size()) return false;
    unsigned value;
    switch (text[i + 1]) {
      case '\\': out->push_back(u'\\'); i += 1; break;
      case 'n': out->push_back(u'\n'); i += 1; break;
      case 'r': out->push_back(u'\r'); i += 1; break;
      case 't': out->push_back(u'\t'); i += 1; break;
      case 'x':
        if (!ReadHex(text, i + 2, 2, &value)) return false;
        out->push_back(static_cast<char16_t>(value));
        i += 3;
        break;
      case 'u':
        if (!ReadHex(text, i + 2, 4, &value)) return false;
        out->push_back(static_cast<char16_t>(value));
        i += 5;
        break;
      default: return false;
    }
    // By now i stands on the last character of the escape, so the next plain run begins right
    // after it.
    plainStart = i + 1;
  }
  flushPlain(text.size());
  return true;
}

bool ParseWord(std::string_view text, std::uint16_t* word) {
  // Five digits at most keep the sum from overflowing; 70000 gets past this and is refused by the
  // range check below.
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 0xFFFF) return false;
  *word = static_cast<std::uint16_t>(value);
  return true;
}

}  // namespace

// Either the whole file parses or settings ends empty, with error naming the line, counted from 1.
bool ParseSettings(const std::string& contents, SettingsMap* settings, std::string* error) {
  settings->clear();
  std::string_view rest(contents);
  std::map<std::string, StoredSetting>* section = nullptr;
  for (int number = 1; !rest.empty(); ++number) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);  // written elsewhere with CRLF
    const bool unended = end == std::string_view::npos;
    auto fail = [&](const char* what) {
      *error = "line " + std::to_string(number) + ": " + what;
      if (unended) *error += " (the last line, with no line end after it)";
      settings->clear();
      return false;
    };
    // Comments count only at the start of a line and are not kept, so the next write of the file
    // drops them.
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    std::string name;
    if (line[0] == '[') {
      // A lone [ fails the first test, so the length minus two cannot wrap around.
      if (line.back() != ']' || !UnescapeName(line.substr(1, line.size() - 2), &name) || name.empty())
        return fail("a section line must be [module]");
      // A module named twice goes on filling the same section, and a key repeated in it takes the
      // later value.
      section = &(*settings)[name];
      continue;
    }
    if (section == nullptr) return fail("a setting before any [module] line");
    // The first equals sign ends the key; later ones, such as base64 padding, belong to the value.
    std::size_t equals = line.find('=');
    if (equals == std::string_view::npos || equals == 0) return fail("a setting line must be key=type:value");
    if (!UnescapeName(line.substr(0, equals), &name)) return fail("a key holds a bad escape");
    std::string_view typed = line.substr(equals + 1);
    std::size_t colon = typed.find(':');
    std::string_view type = typed.substr(0, colon), value;
    if (colon != std::string_view::npos) value = typed.substr(colon + 1);
    StoredSetting setting;
    if (colon == std::string_view::npos) {
      return fail("a setting line must be key=type:value");
    } else if (type == "word") {
      setting.kind = StoredSetting::Kind::Word;
      if (!ParseWord(value, &setting.word)) return fail("a word must be a number from 0 to 65535");
    } else if (type == "text") {
      if (!UnescapeText(value, &setting.text)) return fail("a text holds a bad escape");
    } else if (type == "sealed") {
      if (value.empty()) return fail("a sealed value is empty");
      setting.sealed = value;
      // Stays unreadable until the store opens it with the profile's key.
      setting.readable = false;
    } else {
      return fail("the type must be word, text or sealed");
    }
    (*section)[name] = std::move(setting);
  }
  return true;
}

std::string DescribeCutShort(const std::string& contents) {
  if (contents.empty()) return "is empty";
  if (contents.back() == '\n') return "";
  const auto lines = std::count(contents.begin(), contents.end(), '\n') + 1;
  return "ends inside line " + std::to_string(lines) + " (no line end after it)";
}

std::string FormatSettings(const SettingsMap& settings) {
  std::string out =
      "# Talvane settings. One [module] section per module, then key=type:value lines.\n"
      "# Passwords are sealed for this profile alone and cannot be read here.\n";
  for (const auto& [module, keys] : settings) {
    // A module whose last key was removed leaves no section behind.
    if (keys.empty()) continue;
    out += "\n[" + EscapeName(module) + "]\n";
    for (const auto& [key, setting] : keys) {
      out += EscapeName(key);
      // The sealed form must be tested first: an opened password also holds its plain text, which
      // would otherwise be written out.
      if (!setting.sealed.empty())
        out += "=sealed:" + setting.sealed;
      else if (setting.kind == StoredSetting::Kind::Word)
        out += "=word:" + std::to_string(setting.word);
      else
        out += "=text:" + EscapeText(setting.text);
      out += '\n';
    }
  }
  return out;
}

}  // namespace talvane
