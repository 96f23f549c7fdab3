// The one table from library errors to Python exceptions, installed when the
// module starts. Each library adds one row for its error type; an error that no
// row translates reaches Python as an internal fault.
#include "dizidoda/py.hpp"
#include "ondrel_frame/error.hpp"
#include "ondrel_gpu/error.hpp"
#include "ondrel_graph/error.hpp"
#include "ondrel_io/error.hpp"
#include "ondrel_ml/error.hpp"
#include "ondrel_nlp/error.hpp"
#include "ondrel_nn/error.hpp"
#include "ondrel_optim/error.hpp"
#include "ondrel_rl/error.hpp"
#include "ondrel_signal/error.hpp"
#include "rovezi_rador/error.hpp"
#include "varodo_duz/error.hpp"
#include "ondrel_sym/error.hpp"
#include "virozi_dedor/error.hpp"
#include "voveve_zida/error/error.hpp"

namespace dizidoda {

namespace {

// Display texts as ValueError, except an integer result beyond its type,
// which is Python's OverflowError.
void raise_core_error(const voveve_zida::CoreError& e) {
  using Kind = voveve_zida::CoreError::Kind;
  py::raise(e.kind() == Kind::IntegerOverflow ? PyExc_OverflowError : PyExc_ValueError,
            std::string_view(e.display()));
}

}  // namespace

// The two errors of base that every library shares (base::MemoryLimit as
// MemoryError, base::Cancelled as the signal handler's KeyboardInterrupt) are
// rows of every table (py::install_error_table adds them).
void install_library_errors() {
  py::install_error_table({
      py::error_row<voveve_zida::CoreError, &raise_core_error>(),
      py::error_row<ondrel_frame::FrameError>(PyExc_ValueError),
      // Exactly OSError with the display text as its only argument: a subclass
      // such as FileNotFoundError would promise an errno and a file name that
      // the library's error does not carry through.
      py::error_row<ondrel_io::IoError>(PyExc_OSError),
      py::debug_row<ondrel_signal::SignalError>(PyExc_RuntimeError),
      // Every statistics failure, as ValueError with its display text.
      py::error_row<rovezi_rador::StatsError>(PyExc_ValueError),
      py::error_row<varodo_duz::VizError>(PyExc_ValueError),
      py::error_row<ondrel_optim::OptimError>(PyExc_ValueError),
      // RuntimeError with the structural rendering, not the display text.
      py::debug_row<ondrel_nn::NnError>(PyExc_RuntimeError),
      py::error_row<ondrel_nlp::NlpError>(PyExc_ValueError),
      py::error_row<ondrel_graph::GraphError>(PyExc_ValueError),
      py::error_row<ondrel_sym::SymError>(PyExc_ValueError),
      // A tree too deep or too large to build is a refused value, not a
      // failure of Python's own recursion or of the allocator.
      py::error_row<ondrel_sym::LimitError>(PyExc_ValueError),
      py::error_row<ondrel_ml::MlError>(PyExc_ValueError),
      py::error_row<ondrel_rl::RlError>(PyExc_ValueError),
      py::error_row<ondrel_gpu::GpuError>(PyExc_ValueError),
      // File failures too: the image functions report every failure as ValueError.
      py::error_row<virozi_dedor::ImageError>(PyExc_ValueError),
  });
}

}  // namespace dizidoda
