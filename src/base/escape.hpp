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

// Whether an apostrophe becomes "&apos;" in XML text; inside double-quoted
// attribute values and in character data it may stand as it is.
enum class XmlApostrophe : bool { Keep, Escape };

// The text as XML 1.0 character data or a double-quoted attribute value:
// & < > " (and the apostrophe when asked) as their entities, and every
// character XML cannot hold (C0 controls but tab, line feed and carriage
// return; surrogates; U+FFFE and U+FFFF) and every ill-formed UTF-8 sequence
// as U+FFFD, so that the document stays well formed whatever the text.
void append_xml(std::string& out, std::string_view s, XmlApostrophe apostrophe = XmlApostrophe::Escape);

}  // namespace base::escape
