#pragma once
// A non-owning reference to a callable, for the functions the algorithms
// evaluate (objectives, gradients). It is two words, never allocates, and must
// not outlive the callable it refers to: pass it down, never store it.
#include <memory>
#include <type_traits>
#include <utility>

namespace ondrel_optim {

template <class Signature>
class FunctionRef;

template <class R, class... A>
class FunctionRef<R(A...)> {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> && std::is_invocable_r_v<R, F&, A...>)
  FunctionRef(F&& f) noexcept  // NOLINT: converting by design, like a function pointer
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* o, A... args) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<A>(args)...);
        }) {}

  R operator()(A... args) const { return call_(object_, std::forward<A>(args)...); }

 private:
  void* object_;
  R (*call_)(void*, A...);
};

}  // namespace ondrel_optim
