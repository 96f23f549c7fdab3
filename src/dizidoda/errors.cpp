// The one table from library errors to Python exceptions, installed when the
// module starts. Each library adds one row for its error type; an error that no
// row translates reaches Python as an internal fault.
#include "dizidoda/py.hpp"
#include "ondrel_frame/error.hpp"
#include "ondrel_io/error.hpp"
#include "ondrel_signal/error.hpp"
#include "varodo_duz/error.hpp"
#include "virozi_dedor/error.hpp"
#include "voveve_zida/error/error.hpp"

namespace dizidoda {

void install_library_errors() {
  py::install_error_table({
      py::error_row<voveve_zida::CoreError>(PyExc_ValueError),
      py::error_row<ondrel_frame::FrameError>(PyExc_ValueError),
      // Exactly OSError with the display text as its only argument: a subclass
      // such as FileNotFoundError would promise an errno and a file name that
      // the library's error does not carry through.
      py::error_row<ondrel_io::IoError>(PyExc_OSError),
      py::debug_row<ondrel_signal::SignalError>(PyExc_RuntimeError),
      py::error_row<varodo_duz::VizError>(PyExc_ValueError),
      // File failures too: the image functions report every failure as ValueError.
      py::error_row<virozi_dedor::ImageError>(PyExc_ValueError),
  });
}

}  // namespace dizidoda
