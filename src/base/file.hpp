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
  bool cancelled = false;    // the host asked to stop (Ctrl-C) before the open or while it waited
  bool ok() const noexcept { return fd >= 0; }
};

// A descriptor opened with `flags` (O_CLOEXEC added; permission bits 0666
// before the umask when O_CREAT creates the file). The open of a FIFO waits
// until a process opens its other end, for ever when none does: the host is
// asked (base::cancel_requested) before the open and after each signal that
// interrupts the wait (EINTR), and an open it stops returns `cancelled`
// with no descriptor. A path holding a NUL byte is refused: the system would
// silently cut it short there and open another file.
Opened open_with(const std::string& path, int flags) noexcept;

// A descriptor open for reading, as open_with.
Opened open_for_reading(const std::string& path) noexcept;

// A descriptor open for writing, the file created when missing and truncated
// when present, as open_with. The truncation is the open's own, in the call:
// the system may hold it, past any signal, until the disk has finished the
// writes still running on the old file's pages.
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

// How one read or write of the calls below ended: n bytes moved (a read
// moves 0 only at the end of the file), stopped because the host asked after
// a signal interrupted the call (Ctrl-C while a pipe or a device keeps it
// waiting), or a failure of the system (os_error).
struct Transfer {
  enum Outcome { moved, cancelled, failed } outcome = moved;
  std::size_t n = 0;
  int os_error = 0;
  bool ok() const noexcept { return outcome == moved; }
};

// One read() of at most n bytes; a call that a signal interrupted is retried
// unless the host asks to stop. The caller bounds n when it wants the host
// asked between its calls as well.
Transfer read_some(int fd, void* dst, std::size_t n) noexcept;
// pread() and pwrite() at `offset` (converted to off_t as it is), as read_some.
Transfer pread_some(int fd, void* dst, std::size_t n, std::uint64_t offset) noexcept;
Transfer pwrite_some(int fd, const void* src, std::size_t n, std::uint64_t offset) noexcept;

}  // namespace base::file
