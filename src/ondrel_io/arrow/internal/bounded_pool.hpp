#pragma once
// The memory Arrow may take while reading one IPC file. A compressed body
// buffer declares its uncompressed length in its first eight bytes, and Arrow
// reserves that much before it decompresses; a file of a few kilobytes can
// declare gigabytes. Every allocation goes through this pool, which refuses
// (Arrow's OutOfMemory status) once the live total would pass what the file's
// bytes can plausibly expand to (an IoError once thrown) or a block would pass
// the process's memory budget (a MemoryLimit).
#include <arrow/memory_pool.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include "base/memory.hpp"
#include "ondrel_io/arrow/internal/status.hpp"

namespace ondrel_io::arrow_input {

class BoundedPool final : public arrow::MemoryPool {
 public:
  // The codecs Arrow writes (LZ4 frames, Zstandard) expand at most about
  // 2^15 times (a run-length block of 128 KiB in four bytes); a floor keeps
  // small files with long constant runs readable.
  static constexpr std::uint64_t kMaxRatio = std::uint64_t{1} << 15;
  static constexpr std::uint64_t kFloor = std::uint64_t{64} << 20;

  explicit BoundedPool(std::int64_t file_bytes)
      : limit_(std::max(kFloor, base::bytes_for(static_cast<std::uint64_t>(std::max<std::int64_t>(file_bytes, 0)),
                                                kMaxRatio))) {}

  arrow::Status Allocate(std::int64_t size, std::int64_t alignment, std::uint8_t** out) override {
    ARROW_RETURN_NOT_OK(room_for(size, size));
    ARROW_RETURN_NOT_OK(inner_->Allocate(size, alignment, out));
    live_ += size;
    return arrow::Status::OK();
  }
  arrow::Status Reallocate(std::int64_t old_size, std::int64_t new_size, std::int64_t alignment,
                           std::uint8_t** ptr) override {
    // A block that grows may move: the new one is mapped while the old one lives.
    if (new_size > old_size) ARROW_RETURN_NOT_OK(room_for(new_size - old_size, new_size));
    ARROW_RETURN_NOT_OK(inner_->Reallocate(old_size, new_size, alignment, ptr));
    live_ += new_size - old_size;
    return arrow::Status::OK();
  }
  void Free(std::uint8_t* buffer, std::int64_t size, std::int64_t alignment) override {
    inner_->Free(buffer, size, alignment);
    live_ -= size;
  }
  std::int64_t bytes_allocated() const override { return live_; }
  std::int64_t total_bytes_allocated() const override { return inner_->total_bytes_allocated(); }
  std::int64_t num_allocations() const override { return inner_->num_allocations(); }
  std::string backend_name() const override { return inner_->backend_name(); }

 private:
  // `growth` more live bytes, of which `mapped` are newly mapped at once. The
  // live blocks are mapped already, so the budget, which counts them, is
  // asked only for the new one; the file's bound holds the live total. A
  // total beyond the file's bound is the file's fault; a block beyond the
  // budget is a want of memory (a MemoryLimit once the status is thrown).
  arrow::Status room_for(std::int64_t growth, std::int64_t mapped) const {
    if (growth < 0 || mapped < 0 ||
        base::bytes_plus(static_cast<std::uint64_t>(live_), static_cast<std::uint64_t>(growth)) > limit_) {
      return arrow::Status::OutOfMemory("the file declares a buffer of ", mapped,
                                        " bytes, more than its data can hold")
          .WithDetail(std::make_shared<arrow_status::DeclaredBeyondData>());
    }
    try {
      base::require_memory(static_cast<std::uint64_t>(mapped),
                           "a buffer of " + std::to_string(mapped) + " bytes of the file's data");
    } catch (const base::MemoryLimit& e) {
      return arrow::Status::OutOfMemory(e.what());
    }
    return arrow::Status::OK();
  }

  arrow::MemoryPool* inner_ = arrow::default_memory_pool();
  std::uint64_t limit_;
  std::int64_t live_ = 0;
};

}  // namespace ondrel_io::arrow_input
