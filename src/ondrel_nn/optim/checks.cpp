/*
 * Gradient clearing for the optimisers, and the shape and length checks they run before touching
 * raw element pointers.
 */
#include <string>

#include "base/fault.hpp"
#include "ondrel_nn/internal/optim_checks.hpp"
#include "ondrel_nn/optim/optimizer.hpp"
#include "voveve_zida/error/error.hpp"

namespace ondrel_nn::optim {

void zero_grad(const std::vector<Variable>& params) {
  for (const Variable& p : params) p.zero_grad();
}

namespace internal {

using voveve_zida::error::CoreError;

void require_same_shape(const char* what, const variable::Tensor& a, const variable::Tensor& b) {
  if (a.shape() == b.shape()) return;
  base::fault(std::string(what) + ": " + CoreError::dimension_mismatch(a.shape(), b.shape()).debug());
}

// Only a shorter gradient is a fault: for a parameter of 4 elements, 6 available pass and 3 do
// not, as the update loops read param.numel() of them.
void require_update_length(const variable::Tensor& param, std::size_t available) {
  if (available >= param.numel()) return;
  base::fault("update data length matches param shape: " +
              CoreError::invalid_shape(param.shape(), "shape product does not match data length").debug());
}

}  // namespace internal
}  // namespace ondrel_nn::optim
