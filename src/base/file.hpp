#pragma once
// Opening files by path. Failures are returned, not thrown: each library turns
// them into its own error.
#include <cstddef>
#include <cstdint>
#include <string>

namespace base::file {

struct Opened {
  int fd = -1;               // the descriptor, or -1
  int os_error = 0;          // errno when the system refused
  bool nul_in_path = false;  // refused before asking the system
  bool replaced = false;     // create_for_writing truncated a regular file that was there
  bool ok() const noexcept { return fd >= 0; }
};

// A descriptor open for reading. A path holding a NUL byte is refused: the
// system would silently cut it short there and open another file.
Opened open_for_reading(const std::string& path) noexcept;

// A descriptor open for writing, the file created when missing and truncated
// when present (permission bits 0666 before the umask). Refuses a NUL byte as
// open_for_reading. The truncation is the open's own, in the call: the system
// may hold it, past any signal, until the disk has finished the writes still
// running on the old file's pages.
Opened create_for_writing(const std::string& path) noexcept;

// Hands the bytes a writer puts in a file it replaced (Opened::replaced) to
// the disk as it goes, 8 MiB at a time, without waiting for the disk. A file
// system that writes a truncated file out when it is closed (ext4 and XFS do,
// so that a crash does not leave it empty) otherwise does it in that close,
// one step that nothing interrupts, seconds for a few gigabytes, also when
// Ctrl-C stopped the write. A new file is left to the system's own pace.
class WriteOut {
 public:
  explicit WriteOut(bool replaced) noexcept : on_(replaced) {}
  // After n more bytes were written to fd, at the end of those before.
  void wrote(int fd, std::size_t n) noexcept;
  // Bytes written so far.
  std::uint64_t written() const noexcept { return end_; }

 private:
  bool on_;
  std::uint64_t end_ = 0;     // bytes written
  std::uint64_t handed_ = 0;  // of which handed to the disk
};

// The most bytes one write() system call is given: nothing answers Ctrl-C
// inside a call, and one call of gigabytes holds it for seconds. Smaller pieces
// do not shorten the waits the system imposes on a writer while the disk
// catches up with dirty pages (one write() of 64 KiB was seen held for 3 s, as
// long as a write of megabytes), and each call costs: 64 KiB pieces write a
// large array a third slower than 4 MiB pieces, 256 KiB an eighth slower.
inline constexpr std::size_t kWritePiece = std::size_t{4} << 20;

// How write_pieces ended: every byte written, stopped because the host asked
// (Ctrl-C), the system took no bytes, or a failure of the system (os_error).
struct WriteResult {
  enum Outcome { all, cancelled, took_nothing, failed } outcome = all;
  int os_error = 0;
  bool ok() const noexcept { return outcome == all; }
};

// Writes n bytes to fd in pieces of `piece` bytes on the calling thread,
// telling `out` of each, and asks the host (base::cancel_requested) between
// two pieces and after a write that a signal interrupted (EINTR). When it
// returns, nothing of the call is left running: a stopped write leaves the
// bytes written before the stop in the file, and no later open of that file
// or of any other waits for it. Throws nothing: a writer under a C
// library's code turns the outcome into that library's status, the others
// into their errors.
WriteResult write_pieces(int fd, const void* bytes, std::size_t n, WriteOut& out,
                         std::size_t piece = kWritePiece) noexcept;

}  // namespace base::file
