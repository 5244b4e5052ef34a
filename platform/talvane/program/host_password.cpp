#include "platform/talvane/program/host_password.h"

namespace talvane::cli {

HostAndPassword SplitPasswordFromHost(const std::string& text) {
  const std::size_t at = text.find('@');
  if (at == std::string::npos || at == 0) return {text, std::nullopt};
  return {text.substr(at + 1), text.substr(0, at)};
}

}  // namespace talvane::cli
