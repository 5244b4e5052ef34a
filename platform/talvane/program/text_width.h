// How many terminal columns a text takes, and fitting a line to a terminal's width. East
// Asian wide characters and emoji take two columns, combining marks and other characters
// that join the one before them take none, every other character one.
#pragma once

#include <string>

namespace talvane::cli {

// The columns one code point takes: 0, 1 or 2.
int CodeColumns(char32_t code);

// The columns text takes; a byte that is not part of valid UTF-8 counts as one.
int TextColumns(const std::string& text);

// line as it is when it fits in columns; else its longest start that fits in columns - 1
// followed by an ellipsis (one column). A character is never cut: a wide one that would
// straddle the edge goes whole, and the marks that join a character stay with it.
// Nothing fits in fewer than one column.
std::string FitToColumns(const std::string& line, int columns);

}  // namespace talvane::cli
