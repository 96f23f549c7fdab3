#include "dizidoda/py/buffer.hpp"

#include <bit>

namespace dizidoda::py {

namespace {

// The item code of a format naming one item in the machine's byte order, or 0.
// A format without a code ("" or none) is unsigned bytes.
char native_code(const char* format, std::size_t itemsize) {
  std::string_view f = format ? format : "B";
  constexpr char native_order = std::endian::native == std::endian::little ? '<' : '>';
  if (!f.empty() && (f[0] == '@' || f[0] == '=' || f[0] == '<' || f[0] == '>')) {
    const bool ordered = f[0] == '<' || f[0] == '>';
    if (ordered && f[0] != native_order && itemsize != 1) return 0;
    f.remove_prefix(1);
  }
  return f.size() == 1 ? f[0] : 0;
}

}  // namespace

void Buffer::Release::operator()(Py_buffer* view) const noexcept {
  PyBuffer_Release(view);
  delete view;
}

std::optional<Buffer> Buffer::one_axis(PyObject* o, int flags) {
  if (!PyObject_CheckBuffer(o)) return std::nullopt;
  Buffer b;
  auto* view = new Py_buffer;
  if (PyObject_GetBuffer(o, view, flags) != 0) {
    delete view;
    PyErr_Clear();
    return std::nullopt;
  }
  b.view_.reset(view);
  if (view->ndim != 1) return std::nullopt;
  b.itemsize_ = static_cast<std::size_t>(view->itemsize);
  b.code_ = native_code(view->format, b.itemsize_);
  if (b.code_ == 0) return std::nullopt;
  b.data_ = static_cast<const char*>(view->buf);
  b.size_ = static_cast<std::size_t>(view->shape[0]);
  b.stride_ = view->strides ? view->strides[0] : view->itemsize;
  return b;
}

}  // namespace dizidoda::py
