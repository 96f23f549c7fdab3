#pragma once
// Opening files by path. Failures are returned, not thrown: each library turns
// them into its own error.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace base::file {

struct Opened {
  int fd = -1;               // the descriptor, or -1
  int os_error = 0;          // errno when the system refused
  bool nul_in_path = false;  // refused before asking the system
  bool replaced = false;     // create_for_writing truncated a regular file that was there
  bool cancelled = false;    // the host asked the call to stop (Ctrl-C) while the old bytes went
  bool ok() const noexcept { return fd >= 0; }
};

// A descriptor open for reading. A path holding a NUL byte is refused: the
// system would silently cut it short there and open another file.
Opened open_for_reading(const std::string& path) noexcept;

// A descriptor open for writing, the file created when missing and truncated
// when present (permission bits 0666 before the umask). Refuses a NUL byte as
// open_for_reading.
// Truncating a file waits, in the system and past any signal, until the disk
// has finished the writes still running on its pages: seconds for the
// gigabytes a writer has just handed over. That wait runs on a thread of its
// own while this one asks the host (base::cancel_requested); when the host
// asks the call to stop, the result says `cancelled`, holds no descriptor, and
// the truncation finishes on its own. The caller then throws Cancelled.
Opened create_for_writing(const std::string& path) noexcept;

struct WriteResult;

// A writer's companion for one descriptor: it counts the bytes written and
// keeps the system's waits off the calling thread, where nothing answers
// Ctrl-C inside a system call.
// - Large writes (write_pieces) are done by a thread of its own, from copies
//   of the bytes and through a descriptor of its own, while the caller asks
//   the host: a write() waits while the disk catches up with dirty pages
//   (seconds beside another writer, whatever the size of the write).
// - It hands the bytes of a file the writer replaced (Opened::replaced) to the
//   disk as they come, 8 MiB at a time, on that thread. A file system that
//   writes a truncated file out when it is closed (ext4 and XFS do, so that a
//   crash does not leave it empty) otherwise does it in that close, one step
//   that nothing interrupts, seconds for a few gigabytes. A new file is left
//   to the system's own pace.
// When the WriteOut ends, its thread hands over what is left and closes its
// descriptor: the last one when the writer closed its own first, so the
// close's writing out happens there too. Neither a call nor a call stopped by
// Ctrl-C waits for it.
class WriteOut {
 public:
  explicit WriteOut(bool replaced) noexcept : on_(replaced) {}
  WriteOut(WriteOut&& o) noexcept;
  WriteOut& operator=(WriteOut&& o) noexcept;
  ~WriteOut();
  // After n more bytes were written to fd, at the end of those before.
  void wrote(int fd, std::size_t n) noexcept;
  // Bytes written so far.
  std::uint64_t written() const noexcept { return end_; }

 private:
  friend WriteResult write_pieces(int, const void*, std::size_t, WriteOut&, std::size_t) noexcept;
  struct Aside;
  Aside* aside(int fd) noexcept;
  WriteResult write_aside(Aside& a, const char* p, std::size_t n, std::size_t piece) noexcept;
  void finish() noexcept;
  bool on_;
  std::uint64_t end_ = 0;     // bytes written
  std::uint64_t handed_ = 0;  // of which handed to the disk here, with no thread to be had
  std::shared_ptr<Aside> aside_;  // the thread, once started
};

// The most bytes one write() system call is given, and the size of the copies
// a WriteOut's thread writes from: a few milliseconds of copying between two
// questions to the host.
inline constexpr std::size_t kWritePiece = std::size_t{4} << 20;

// How write_pieces ended: every byte written, stopped because the host asked
// (Ctrl-C), the system took no bytes, or a failure of the system (os_error).
struct WriteResult {
  enum Outcome { all, cancelled, took_nothing, failed } outcome = all;
  int os_error = 0;
  bool ok() const noexcept { return outcome == all; }
};

// Writes n bytes to fd in pieces of `piece` bytes, telling `out` of each, and
// asks the host (base::cancel_requested) between two pieces and while it
// waits. From 1 MiB on, `out`'s thread does the writing (see WriteOut); every
// byte is written, or the outcome said, when this returns, except after a
// stop: then the write under way finishes on its own. Throws nothing: a writer under a C library's code
// turns the outcome into that library's status, the others into their errors.
WriteResult write_pieces(int fd, const void* bytes, std::size_t n, WriteOut& out,
                         std::size_t piece = kWritePiece) noexcept;

}  // namespace base::file
