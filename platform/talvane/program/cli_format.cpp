/*
 * Turns a template into a tree of text, member and group pieces in one left-to-right pass, then
 * walks that tree for each line. Names become indexes while parsing, so applying looks nothing up,
 * but it relies on values keeping the order and length of the names.
 */
#include "platform/talvane/program/cli_format.h"

#include <algorithm>
#include <utility>

namespace talvane::cli {

std::optional<LineFormat> LineFormat::Parse(const std::string& text, const std::vector<std::string>& memberNames,
                                             std::string* error) {
  if (text.empty()) {
    *error = "--format needs a template, such as '%artist% - %title%'";
    return std::nullopt;
  }
  // The pieces of the template itself, then of each group still open inside it.
  std::vector<std::vector<Piece>> open(1);
  // Extends a text piece that is already last, so plain characters, escapes and %% run together:
  // a\[b is the one text a[b.
  const auto literal = [&open](char c) {
    std::vector<Piece>& into = open.back();
    if (into.empty() || into.back().kind != Piece::Kind::Text) into.push_back({Piece::Kind::Text, {}, 0, {}});
    into.back().text += c;
  };
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    if (c == '\\') {
      // A backslash that ends the template yields a null character, which the check below refuses.
      const char next = at + 1 < text.size() ? text[at + 1] : '\0';
      if (next != '[' && next != ']' && next != '\\') {
        *error = "--format has a backslash before something other than [, ] or \\ (each stands for itself after one)";
        return std::nullopt;
      }
      literal(next);
      ++at;
    } else if (c == '%') {
      const std::size_t close = text.find('%', at + 1);
      if (close == std::string::npos) {
        *error = "--format has a % that no % closes (%% is a percent sign)";
        return std::nullopt;
      }
      if (close == at + 1) {
        literal('%');
      } else {
        const std::string name = text.substr(at + 1, close - at - 1);
        const auto found = std::find(memberNames.begin(), memberNames.end(), name);
        if (found == memberNames.end()) {
          std::string known;
          for (const std::string& each : memberNames) known += (known.empty() ? "%" : ", %") + each + "%";
          *error = "--format names %" + name + "%, which the report does not have; it has " + known;
          return std::nullopt;
        }
        open.back().push_back({Piece::Kind::Member, {}, static_cast<std::size_t>(found - memberNames.begin()), {}});
      }
      // Lands on the closing %, which the loop's increment then passes; otherwise it would open
      // another name.
      at = close;
    } else if (c == '[') {
      open.emplace_back();
    } else if (c == ']') {
      if (open.size() == 1) {
        *error = "--format has a ] that no [ opened (\\] is a bracket)";
        return std::nullopt;
      }
      // The list is moved out before the pop destroys it; back() is then the enclosing list.
      Piece group{Piece::Kind::Group, {}, 0, std::move(open.back())};
      open.pop_back();
      open.back().push_back(std::move(group));
    } else {
      literal(c);
    }
  }
  if (open.size() > 1) {
    *error = "--format has a [ that no ] closes (\\[ is a bracket)";
    return std::nullopt;
  }
  LineFormat format;
  format.pieces_ = std::move(open.front());
  return format;
}

// Writes to out even when it returns false, so text that may be dropped needs its own string.
bool LineFormat::Append(const std::vector<Piece>& pieces, const std::vector<std::string>& values, std::string* out) {
  bool whole = true;
  for (const Piece& piece : pieces) {
    switch (piece.kind) {
      case Piece::Kind::Text: *out += piece.text; break;
      case Piece::Kind::Member:
        whole = whole && !values[piece.member].empty();
        *out += values[piece.member];
        break;
      case Piece::Kind::Group: {
        std::string group;
        // A dropped group leaves whole alone: with artist empty and title Intro, [[%artist% -
        // ]%title%] still gives Intro.
        if (Append(piece.group, values, &group)) *out += group;
        break;
      }
    }
  }
  return whole;
}

std::string LineFormat::Apply(const std::vector<std::string>& values) const {
  std::string line;
  // The result is ignored, as the top level is never dropped: an empty artist in %artist% -
  // %title% leaves the dash.
  Append(pieces_, values, &line);
  return line;
}

}  // namespace talvane::cli
