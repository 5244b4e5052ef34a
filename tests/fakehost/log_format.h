// How the fake writes values into its call log.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace fakehost {

// "0x1f40".
std::string HexAddress(std::uintptr_t value);
// A text in double quotes with line feeds, carriage returns, quotes, backslashes and
// other control bytes escaped, so a log entry stays on one line.
std::string Quote(std::string_view text);

}  // namespace fakehost
