/*
 * Turns addresses and texts into the printable form used in the call log, with no state kept
 * between calls.
 */
#include "tests/fakehost/log_format.h"

#include <cstdio>

namespace fakehost {

std::string HexAddress(std::uintptr_t value) {
  // Room for "0x", the sixteen hex digits of a 64-bit value and the ending NUL.
  char text[2 + 16 + 1];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

std::string Quote(std::string_view text) {
  std::string quoted = "\"";
  for (const char byte : text) {
    switch (byte) {
      case '\n': quoted += "\\n"; break;
      case '\r': quoted += "\\r"; break;
      case '"': quoted += "\\\""; break;
      case '\\': quoted += "\\\\"; break;
      default:
        // Compared as unsigned, since UTF-8 bytes from 0x80 up would be negative in a signed char
        // and get escaped.
        if (static_cast<unsigned char>(byte) < 0x20) {
          char escape[5];
          std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned char>(byte));
          quoted += escape;
        } else {
          quoted += byte;
        }
    }
  }
  quoted += '"';
  return quoted;
}

}  // namespace fakehost
