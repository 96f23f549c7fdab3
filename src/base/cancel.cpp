#include "base/cancel.hpp"

namespace base {

namespace detail {
CancelHook cancel_hook = nullptr;
void throw_cancelled() { throw Cancelled(); }
}  // namespace detail

void set_cancel_hook(CancelHook hook) noexcept { detail::cancel_hook = hook; }

}  // namespace base
