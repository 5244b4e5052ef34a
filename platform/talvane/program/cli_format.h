// The form a user gives a report's line with --format, as mpc's: %name% for a member of
// the report, by the name its JSON gives it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace talvane::cli {

// A template read once, from the command line, so that a name the report does not have
// is refused before the host starts. What it knows:
//   %name%   a member of the report (the names of the JSON report, and "error")
//   [...]    a group, shown only when no member it names directly is an empty text
//            (a group inside it that is dropped does not drop it)
//   %%       a percent sign; \[ \] \\ a bracket or a backslash
// Anything else stands as typed.
class LineFormat {
 public:
  // Null with a one-line error, naming the template, when it cannot be read.
  // memberNames are the names %name% may use, in the order Apply gets their values.
  static std::optional<LineFormat> Parse(const std::string& text, const std::vector<std::string>& memberNames,
                                         std::string* error);

  // The line, with values[i] for the member memberNames[i] named when it was read.
  std::string Apply(const std::vector<std::string>& values) const;

 private:
  struct Piece {
    enum class Kind { Text, Member, Group } kind;
    std::string text;             // Text
    std::size_t member = 0;       // Member
    std::vector<Piece> group;     // Group
  };
  // False when a member that pieces name directly is empty: the group is dropped.
  static bool Append(const std::vector<Piece>& pieces, const std::vector<std::string>& values, std::string* out);

  std::vector<Piece> pieces_;
};

}  // namespace talvane::cli
