#pragma once
// The system's description of an error number, the way every library reports
// a failed system call.
#include <string>

namespace base {

// "No such file or directory (os error 2)": the system's text for `errnum`
// followed by the number itself.
std::string os_error_text(int errnum);

}  // namespace base
