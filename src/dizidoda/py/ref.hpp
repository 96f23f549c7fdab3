#pragma once
// Owning references to Python objects. Binding code never touches reference
// counts by hand: it holds a Ref, and hands ownership over with release().
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace dizidoda::py {

// Thrown when a Python exception is already set; the call boundary returns NULL.
struct Error {};

class Ref {
 public:
  Ref() noexcept = default;
  Ref(const Ref& o) noexcept : p_(o.p_) { Py_XINCREF(p_); }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }

  // Takes over a new reference; a null one means the call that made it failed.
  static Ref steal(PyObject* p) {
    if (!p) throw Error{};
    return Ref(p);
  }
  // Like steal, but null is a valid empty value.
  static Ref steal_or_null(PyObject* p) noexcept { return Ref(p); }
  static Ref borrow(PyObject* p) noexcept {
    Py_XINCREF(p);
    return Ref(p);
  }

  PyObject* get() const noexcept { return p_; }
  PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  explicit Ref(PyObject* p) noexcept : p_(p) {}
  PyObject* p_ = nullptr;
};

// Throws Error when a CPython call signalled failure by returning null / -1.
inline PyObject* check(PyObject* p) {
  if (!p) throw Error{};
  return p;
}
inline int check(int rc) {
  if (rc < 0) throw Error{};
  return rc;
}

inline Ref none() { return Ref::borrow(Py_None); }

}  // namespace dizidoda::py
