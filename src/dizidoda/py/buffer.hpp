#pragma once
// One-axis buffers of plain numbers (numpy arrays, array.array, memoryview,
// bytes), read in one pass that runs no Python code: the quick path of the
// conversions that otherwise convert item by item.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "dizidoda/py/ref.hpp"

namespace dizidoda::py {

// An acquired buffer of one axis whose format is a single item code in the
// machine's own byte order ("d", "=q", "<i" on a little-endian machine; items
// of one byte in either order). The buffer is released with the object.
class Buffer {
 public:
  // o's buffer requested with `flags` (PyBUF_RECORDS_RO for any strides,
  // PyBUF_C_CONTIGUOUS | PyBUF_FORMAT for one block), or nothing when o has no
  // buffer, the request fails (its error is cleared) or the buffer has another
  // number of axes or another format.
  static std::optional<Buffer> one_axis(PyObject* o, int flags);

  // The format's item code ('d', 'B', 'q', ...).
  char code() const noexcept { return code_; }
  std::size_t size() const noexcept { return size_; }

  // Whether the items are of type T: an item code among `codes`, of T's size.
  template <class T>
  bool holds(std::string_view codes) const noexcept {
    return itemsize_ == sizeof(T) && codes.find(code_) != std::string_view::npos;
  }
  // Item i, whose type T the caller checked with holds().
  template <class T>
  T item(std::size_t i) const noexcept {
    T v;
    std::memcpy(&v, data_ + static_cast<std::ptrdiff_t>(i) * stride_, sizeof v);
    return v;
  }
  // The items in place when they lie one after another, aligned for T; null
  // otherwise. (The stride of fewer than two items means nothing.)
  template <class T>
  const T* contiguous() const noexcept {
    const bool packed = stride_ == static_cast<std::ptrdiff_t>(sizeof(T)) || size_ < 2;
    const bool aligned = reinterpret_cast<std::uintptr_t>(data_) % alignof(T) == 0;
    return packed && aligned ? reinterpret_cast<const T*>(data_) : nullptr;
  }

 private:
  struct Release {
    void operator()(Py_buffer* view) const noexcept;
  };
  // The view stays where it was filled: an exporter may point its shape and
  // strides into the view itself.
  std::unique_ptr<Py_buffer, Release> view_;
  const char* data_ = nullptr;
  std::size_t size_ = 0;
  std::ptrdiff_t stride_ = 0;
  std::size_t itemsize_ = 0;
  char code_ = 0;
};

}  // namespace dizidoda::py
