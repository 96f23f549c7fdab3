#pragma once
// A host for Ctrl-C tests that counts the library's questions and answers
// "stop" to the chosen one.
#include "base/cancel.hpp"

namespace counting_host {

inline int asked = 0;
inline int stop_at = 0;  // the question answered "stop"; 0: none

inline bool host() noexcept { return ++asked == stop_at; }

// Installs the counting host for one run.
struct Host {
  explicit Host(int stop) {
    asked = 0;
    stop_at = stop;
    base::set_cancel_hook(&host);
  }
  ~Host() { base::set_cancel_hook(nullptr); }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;
};

}  // namespace counting_host
