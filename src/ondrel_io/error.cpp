/*
 * Builds system I/O errors that keep both text and number.
 */
#include "ondrel_io/error.hpp"

#include "base/os_error.hpp"

namespace ondrel_io::error {

IoError IoError::os(int errnum) { return IoError(Io{base::os_error_text(errnum), errnum}); }

}  // namespace ondrel_io::error
