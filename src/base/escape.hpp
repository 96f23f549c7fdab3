#pragma once
// The quoted form of a string, used wherever a message or a structural
// rendering shows a user's text.
#include <string>
#include <string_view>

namespace base::escape {

// Double quotes around the text; \" \\ \t \r \n \0 for those characters;
// \u{hex} for characters that are not printable and for combining marks
// (grapheme extenders); an ill-formed UTF-8 sequence as \u{fffd}; everything
// else, the single quote included, as it is.
void append_quoted(std::string& out, std::string_view s);
std::string quoted(std::string_view s);

}  // namespace base::escape
