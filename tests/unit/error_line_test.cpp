// An error line read into its parts, and the refused password found by the command the
// line names, not by its words.
#include "wire/lines.h"

#include <gtest/gtest.h>

#include <string_view>

namespace {

// Code and position are -1 when the bracket part cannot be read at all, as in "ACK nothing more",
// but 0 when the brackets close and only the digits are absent: "[@0]" gives code 0, "[2]" gives
// position 0.
TEST(ErrorLineTest, PartsOfAnErrorLine) {
  struct Case {
    const char* label;
    std::string_view line;
    long code;
    long position;
    std::string_view command;
    std::string_view message;
    bool refusesPassword;
  };
  // What was read before a fault is kept: "ACK [3@0] {password incorrect" still gives code 3 and
  // position 0, while command and message stay empty, so it does not count as a refused password.
  const Case cases[] = {
      {"a wrong password", "ACK [3@0] {password} incorrect password", 3, 0, "password", "incorrect password", true},
      {"no permission for the status", "ACK [4@0] {status} you don't have permission for \"status\"", 4, 0,
       "status", "you don't have permission for \"status\"", false},
      {"the second command of a list", "ACK [55@1] {next} Not playing", 55, 1, "next", "Not playing", false},
      {"a message that names the password command", "ACK [4@0] {status} send {password} first", 4, 0, "status",
       "send {password} first", false},
      {"no command named", "ACK [5@0] {} unknown command \"x\"", 5, 0, "", "unknown command \"x\"", false},
      {"no digits in the code", "ACK [@0] {status} what", 0, 0, "status", "what", false},
      {"no position", "ACK [2] {play} bad song index", 2, 0, "play", "bad song index", false},
      {"a line of no known form is still refused, with no code", "ACK nothing more", -1, -1, "", "", false},
      {"a bracket never closed", "ACK [3@0 {password} x", -1, -1, "", "", false},
      {"braces never closed", "ACK [3@0] {password incorrect", 3, 0, "", "", false},
      {"not an error line", "OK MPD 0.23.5", -1, -1, "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const wire::ErrorLine error = wire::ParseErrorLine(c.line);
    EXPECT_EQ(error.code, c.code);
    EXPECT_EQ(error.position, c.position);
    EXPECT_EQ(error.command, c.command);
    EXPECT_EQ(error.message, c.message);
    // Takes the raw line, not the parsed parts. The row whose message says "send {password} first"
    // must give false, because the command in its first braces is "status".
    EXPECT_EQ(wire::RefusesPassword(c.line), c.refusesPassword);
  }
}

}  // namespace
