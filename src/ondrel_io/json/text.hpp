#pragma once
// The JSON texts of single values, shared by the reader (numbers and nested
// values kept in text columns) and the writer, so that both spell a value the
// same way.
#include <cstdint>
#include <string>
#include <string_view>

namespace ondrel_io::json::text {

// The shortest digits that read back as the same double, with ".0" added when
// the digits alone would read back as an integer ("1.0", "0.1", "1e+300").
// Only finite values have a JSON text.
void append_double(std::string& out, double v);
// A JSON string: quote, backslash and the control characters escaped (the
// short forms \b \f \n \r \t, else \u00XX), everything else as it is. Throws
// IoError::Json naming the first byte that is not UTF-8.
void append_string(std::string& out, std::string_view s);

}  // namespace ondrel_io::json::text
