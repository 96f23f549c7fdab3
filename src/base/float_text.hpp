#pragma once
// The two decimal texts of a float that every library shows: the shortest
// positional digits (element and cell texts) and the debug form (structural
// renderings).
#include <string>

namespace base::float_text {

// The shortest digits that read back as the same value of the float's own
// width, laid out positionally (never an exponent, no point for an integral
// value): "1", "2.5", "0.0000001", "-0", "NaN", "inf", "-inf".
void append_shortest(std::string& out, double v);
void append_shortest(std::string& out, float v);

// At least one fraction digit ("1.0"), exponent form from magnitude 1e16 and
// below 1e-4 ("1e16", "1.5e-5"), thresholds in the value's own width; "NaN",
// "inf", "-inf".
void append_debug(std::string& out, double v);
void append_debug(std::string& out, float v);

}  // namespace base::float_text
