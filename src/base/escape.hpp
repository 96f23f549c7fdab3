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

// The text as a double-quoted Python string literal that reads back as the
// same text: \" \\ \t \r \n, \0 for NUL (\x00 before an octal digit, which
// would extend the escape); control, format, separator, private-use and
// unassigned characters (the ordinary blank excepted) as \xNN, \uNNNN or
// \UNNNNNNNN; an ill-formed UTF-8 sequence as \ufffd; everything else,
// combining marks and the single quote included, as it is.
void append_python_literal(std::string& out, std::string_view s);

}  // namespace base::escape
