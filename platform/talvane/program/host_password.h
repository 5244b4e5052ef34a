// A server named as MPD_HOST names it, with the password in front: "PASSWORD@HOST".
#pragma once

#include <optional>
#include <string>

namespace talvane::cli {

struct HostAndPassword {
  std::string host;
  std::optional<std::string> password;  // none when the text names none
};

// libmpdclient's rule: what stands before the first '@' is the password and the rest is
// the host, unless the text begins with '@', which names an abstract socket and no
// password. The host is left as it is, for the caller to read as a host (with its port,
// say).
HostAndPassword SplitPasswordFromHost(const std::string& text);

}  // namespace talvane::cli
