#include "base/file.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/cancel.hpp"
#include "base/left_threads.hpp"

namespace base::file {

namespace {

// Bytes past the last hand-over that make the next one.
constexpr std::uint64_t kHandSpan = std::uint64_t{8} << 20;
// Writes from this size on go to the WriteOut's thread.
constexpr std::size_t kAsideFrom = std::size_t{1} << 20;
// How often a caller waiting for that thread asks the host.
constexpr auto kAsk = std::chrono::milliseconds(5);

// A helper thread takes no signal: Ctrl-C goes to the thread that answers it.
void block_signals() noexcept {
  sigset_t all;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

Opened open_checked(const std::string& path, int flags) noexcept {
  Opened r;
  if (path.find('\0') != std::string::npos) {
    r.nul_in_path = true;
    return r;
  }
  do {
    r.fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
  } while (r.fd < 0 && errno == EINTR);
  if (r.fd < 0) r.os_error = errno;
  return r;
}

int truncate_now(int fd) noexcept {
  while (::ftruncate(fd, 0) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// What the threads of stopped calls still do to files, in the order files are
// opened for writing:
// - Truncations run one after the other, in the order of the calls that
//   asked for them. A truncation left behind by a stopped call may not have
//   started yet when the next call opens the same file; in that order it can
//   never cut off what the next call writes.
// - A write left under way on a regular file by a stopped call (WriteOut) is
//   counted until it ends, and create_for_writing waits for none to be left
//   on the file it opens, so that its late bytes never land in what the next
//   writer of that file writes.
// A child made by fork starts afresh: the parent's threads are not in it.
class FileOrder {
 public:
  static FileOrder& of_process() { return of_this_process<FileOrder>(); }
  std::uint64_t take() noexcept {
    std::lock_guard lock(mutex_);
    return next_++;
  }
  void wait_turn(std::uint64_t ticket) noexcept {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return serving_ == ticket; });
  }
  void served() noexcept {
    {
      std::lock_guard lock(mutex_);
      ++serving_;
    }
    changed_.notify_all();
  }
  // Counts a write left under way on the regular file (dev, ino); false when
  // there is no room to count it.
  bool write_left(dev_t dev, ino_t ino) noexcept {
    std::lock_guard lock(mutex_);
    try {
      left_writes_.push_back({dev, ino});
    } catch (...) {
      return false;
    }
    return true;
  }
  void left_write_ended(dev_t dev, ino_t ino) noexcept {
    {
      std::lock_guard lock(mutex_);
      const auto at = std::find(left_writes_.begin(), left_writes_.end(), File{dev, ino});
      if (at != left_writes_.end()) left_writes_.erase(at);
    }
    changed_.notify_all();
  }
  // Waits until no write is left under way on the file (dev, ino), asking the
  // host; false when it asked to stop. Writes left on other files (a pipe no
  // one reads, another disk) do not hold this one.
  bool wait_left_writes(dev_t dev, ino_t ino) noexcept {
    std::unique_lock lock(mutex_);
    const auto clear = [&] {
      return std::find(left_writes_.begin(), left_writes_.end(), File{dev, ino}) == left_writes_.end();
    };
    while (!changed_.wait_for(lock, kAsk, clear)) {
      lock.unlock();
      const bool stop = cancel_requested();
      lock.lock();
      if (stop) return false;
    }
    return true;
  }

 private:
  struct File {
    dev_t dev;
    ino_t ino;
    bool operator==(const File&) const = default;
  };
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t next_ = 0, serving_ = 0;
  std::vector<File> left_writes_;
};

// A truncation on a thread of its own, with a descriptor of its own.
struct Truncation {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  int os_error = 0;
};

using LeftTruncations = LeftThreads<std::shared_ptr<Truncation>>;

// Truncates the regular file open as fd to nothing, asking the host while the
// system waits for the disk. 0, errno, or -1 when the host asked to stop:
// then the truncation goes on without the caller.
int truncate_answering(int fd) noexcept {
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return truncate_now(fd);
  std::shared_ptr<Truncation> t;
  try {
    t = std::make_shared<Truncation>();
  } catch (...) {
    // no memory for the hand-over: the caller waits as the system makes it
    ::close(own);
    return truncate_now(fd);
  }
  FileOrder& order = FileOrder::of_process();
  const auto in_turn = [&order, own, ticket = order.take()] {
    order.wait_turn(ticket);
    const int err = truncate_now(own);
    order.served();
    ::close(own);
    return err;
  };
  std::thread worker;
  try {
    worker = std::thread([t, in_turn] {
      block_signals();
      const int err = in_turn();
      {
        std::lock_guard lock(t->mutex);
        t->done = true;
        t->os_error = err;
      }
      t->done_cv.notify_all();
    });
  } catch (...) {
    // No thread to be had: the ticket is served here, in its turn, so that
    // the queue never waits for it.
    return in_turn();
  }
  for (;;) {
    {
      std::unique_lock lock(t->mutex);
      if (t->done_cv.wait_for(lock, kAsk, [&] { return t->done; })) break;
    }
    if (cancel_requested()) {
      LeftTruncations::of_process().leave(t, std::move(worker), [](const std::shared_ptr<Truncation>& x) {
        std::lock_guard lock(x->mutex);
        return x->done;
      });
      return -1;
    }
  }
  worker.join();
  return t->os_error;
}

}  // namespace

Opened open_for_reading(const std::string& path) noexcept { return open_checked(path, O_RDONLY); }

Opened create_for_writing(const std::string& path) noexcept {
  Opened r = open_checked(path, O_WRONLY | O_CREAT);
  struct stat st {};
  if (!r.ok() || ::fstat(r.fd, &st) != 0 || !S_ISREG(st.st_mode)) return r;
  // The size is read once the writes left under way have ended: they may
  // still make it grow.
  if (!FileOrder::of_process().wait_left_writes(st.st_dev, st.st_ino)) {
    ::close(r.fd);
    r.fd = -1;
    r.cancelled = true;
    return r;
  }
  if (::fstat(r.fd, &st) != 0 || st.st_size == 0) return r;
  // A file with bytes in it: those go first. Whether they did decides whether
  // the writer hands its bytes to the disk as it goes (WriteOut).
  const int err = truncate_answering(r.fd);
  if (err == 0) {
    r.replaced = true;
    return r;
  }
  ::close(r.fd);
  r.fd = -1;
  if (err < 0) {
    r.cancelled = true;
  } else {
    r.os_error = err;
  }
  return r;
}

// The thread of a WriteOut, and what it is told. Two copies of the caller's
// bytes (slots) alternate: the caller fills one while the thread writes the
// other.
struct WriteOut::Aside {
  std::mutex mutex;
  std::condition_variable work;      // the caller to the thread
  std::condition_variable progress;  // the thread to the caller
  int fd = -1;                       // the thread's own descriptor
  bool hand = false;                 // hand the bytes to the disk as they come
  std::unique_ptr<char[]> slot[2];
  std::size_t cap = 0;               // bytes a slot holds
  std::size_t len[2] = {};
  std::uint64_t slot_end[2] = {};    // bytes written in all once a slot is
  std::uint64_t posted = 0;          // slots the caller filled
  std::uint64_t done_slots = 0;      // of which the thread wrote (or dropped)
  std::uint64_t target = 0;          // bytes written in all, as the caller knows it
  std::uint64_t safe = 0;            // bytes known to be in the file
  std::uint64_t handed = 0;          // of which handed to the disk
  int os_error = 0;                  // a write failed; what is posted after is dropped
  bool took_nothing = false;         // a write took no bytes; the same
  bool stopped = false;              // the caller was stopped: what is posted is dropped
  bool writing = false;              // the thread is inside write()
  bool left_counted = false;         // a stop came then: FileOrder counts the write
  bool regular = false;              // fd is a regular file, (dev, ino)
  dev_t dev = 0;
  ino_t ino = 0;
  bool last = false;                 // nothing more comes: hand over the rest and close
  bool done = false;                 // closed; the thread is ending
  std::thread thread;

  // The caller was stopped (under the lock): what is posted is dropped, and a
  // write under way is counted until it ends.
  void stop() noexcept {
    stopped = true;
    if (writing && regular && !left_counted) left_counted = FileOrder::of_process().write_left(dev, ino);
    work.notify_one();
  }

  // The bytes written in all that may be handed over: what the caller reports,
  // but no further than the slots written when some are still waiting.
  std::uint64_t handable() const noexcept { return done_slots == posted ? target : std::min(target, safe); }
  bool hand_due() const noexcept {
    const std::uint64_t to = handable();
    return hand && to > handed && (to - handed >= kHandSpan || (last && done_slots == posted));
  }

  void run() noexcept {
    block_signals();
    std::unique_lock lock(mutex);
    for (;;) {
      work.wait(lock, [&] { return done_slots < posted || hand_due() || last; });
      if (hand_due()) {
        const std::uint64_t from = handed, to = handable();
        handed = to;
        lock.unlock();
        // Only a start: what the system refuses here is written at the close.
        const bool refused = ::sync_file_range(fd, static_cast<off_t>(from), static_cast<off_t>(to - from),
                                               SYNC_FILE_RANGE_WRITE) != 0 && errno != EINTR;
        lock.lock();
        if (refused) hand = false;
      } else if (done_slots < posted) {
        const int k = static_cast<int>(done_slots % 2);
        if (stopped || os_error != 0 || took_nothing) {
          ++done_slots;
          progress.notify_all();
          continue;
        }
        const char* p = slot[k].get();
        std::size_t n = len[k];
        writing = true;
        lock.unlock();
        int err = 0;
        bool nothing = false;
        while (n > 0) {
          const ssize_t w = ::write(fd, p, n);
          if (w < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
          }
          if (w == 0) {
            // A device that takes nothing would otherwise be retried forever.
            nothing = true;
            break;
          }
          p += w;
          n -= static_cast<std::size_t>(w);
        }
        lock.lock();
        writing = false;
        if (left_counted) {
          left_counted = false;
          FileOrder::of_process().left_write_ended(dev, ino);
        }
        if (err != 0) os_error = err;
        if (nothing) took_nothing = true;
        if (err == 0 && !nothing) safe = slot_end[k];
        ++done_slots;
        progress.notify_all();
      } else if (last) {
        break;
      }
    }
    lock.unlock();
    ::close(fd);
    lock.lock();
    done = true;
  }
};

namespace {

using LeftAsides = LeftThreads<std::shared_ptr<void>>;

}  // namespace

WriteOut::WriteOut(WriteOut&& o) noexcept
    : on_(o.on_), end_(o.end_), handed_(o.handed_), aside_(std::move(o.aside_)) {}

WriteOut& WriteOut::operator=(WriteOut&& o) noexcept {
  if (this != &o) {
    finish();
    on_ = o.on_;
    end_ = o.end_;
    handed_ = o.handed_;
    aside_ = std::move(o.aside_);
  }
  return *this;
}

WriteOut::~WriteOut() { finish(); }

void WriteOut::finish() noexcept {
  if (!aside_) return;
  std::shared_ptr<Aside> a = std::move(aside_);
  std::thread thread;
  {
    std::lock_guard lock(a->mutex);
    a->last = true;
    thread = std::move(a->thread);
  }
  a->work.notify_one();
  std::shared_ptr<void> tag = a;
  LeftAsides::of_process().leave(std::move(tag), std::move(thread), [](const std::shared_ptr<void>& t) {
    Aside& x = *static_cast<Aside*>(t.get());
    std::lock_guard lock(x.mutex);
    return x.done;
  });
}

WriteOut::Aside* WriteOut::aside(int fd) noexcept {
  if (aside_) return aside_.get();
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return nullptr;
  try {
    auto a = std::make_shared<Aside>();
    a->fd = own;
    a->hand = on_;
    struct stat st {};
    if (::fstat(own, &st) == 0 && S_ISREG(st.st_mode)) {
      a->regular = true;
      a->dev = st.st_dev;
      a->ino = st.st_ino;
    }
    a->target = a->safe = end_;
    a->handed = handed_;
    a->thread = std::thread([raw = a.get()] { raw->run(); });
    aside_ = std::move(a);
    return aside_.get();
  } catch (...) {
    ::close(own);
    return nullptr;
  }
}

void WriteOut::wrote(int fd, std::size_t n) noexcept {
  end_ += n;
  if (aside_) {
    bool due;
    {
      std::lock_guard lock(aside_->mutex);
      aside_->target = end_;
      due = aside_->hand_due();
    }
    if (due) aside_->work.notify_one();
    return;
  }
  if (!on_ || end_ - handed_ < kHandSpan) return;
  if (Aside* a = aside(fd)) {
    a->work.notify_one();
    return;
  }
  // No thread to be had: this one hands the bytes over, waiting as the system makes it.
  const auto from = static_cast<off_t>(handed_), length = static_cast<off_t>(end_ - handed_);
  if (::sync_file_range(fd, from, length, SYNC_FILE_RANGE_WRITE) != 0 && errno != EINTR) on_ = false;
  handed_ = end_;
}

WriteResult WriteOut::write_aside(Aside& a, const char* p, std::size_t n, std::size_t piece) noexcept {
  std::unique_lock lock(a.mutex);
  if (a.stopped) return {WriteResult::cancelled, 0};
  if (!a.slot[0]) {
    // The slots are only touched by the thread once posted, under the lock.
    try {
      a.cap = std::max<std::size_t>(piece, 1);
      a.slot[0] = std::make_unique<char[]>(a.cap);
      a.slot[1] = std::make_unique<char[]>(a.cap);
    } catch (...) {
      a.slot[0].reset();
      a.slot[1].reset();
      return {WriteResult::failed, ENOMEM};
    }
  }
  // Waits until `ready` holds or a write failed, asking the host; false when it asked to stop.
  const auto wait = [&](auto ready) {
    const auto settled = [&] { return a.os_error != 0 || a.took_nothing || ready(); };
    while (!a.progress.wait_for(lock, kAsk, settled)) {
      lock.unlock();
      const bool stop = cancel_requested();
      lock.lock();
      if (stop) {
        a.stop();
        return false;
      }
    }
    return true;
  };
  const auto failed = [&]() -> WriteResult {
    if (a.os_error != 0) return {WriteResult::failed, a.os_error};
    return {WriteResult::took_nothing, 0};
  };
  while (n > 0) {
    if (!wait([&] { return a.posted - a.done_slots < 2; })) return {WriteResult::cancelled, 0};
    if (a.os_error != 0 || a.took_nothing) return failed();
    const int k = static_cast<int>(a.posted % 2);
    const std::size_t take = std::min(n, a.cap);
    lock.unlock();
    std::memcpy(a.slot[k].get(), p, take);
    lock.lock();
    end_ += take;
    a.len[k] = take;
    a.slot_end[k] = end_;
    a.target = end_;
    ++a.posted;
    a.work.notify_one();
    p += take;
    n -= take;
    if (n > 0) {
      lock.unlock();
      const bool stop = cancel_requested();
      lock.lock();
      if (stop) {
        a.stop();
        return {WriteResult::cancelled, 0};
      }
    }
  }
  if (!wait([&] { return a.done_slots == a.posted; })) return {WriteResult::cancelled, 0};
  if (a.os_error != 0 || a.took_nothing) return failed();
  return {};
}

WriteResult write_pieces(int fd, const void* bytes, std::size_t n, WriteOut& out, std::size_t piece) noexcept {
  const char* p = static_cast<const char*>(bytes);
  if (n >= kAsideFrom) {
    if (WriteOut::Aside* a = out.aside(fd)) return out.write_aside(*a, p, n, piece);
  }
  while (n > 0) {
    const ssize_t w = ::write(fd, p, std::min(n, piece));
    if (w < 0) {
      if (errno != EINTR) return {WriteResult::failed, errno};
    } else if (w == 0) {
      // A device that takes nothing would otherwise be retried forever.
      return {WriteResult::took_nothing, 0};
    } else {
      p += w;
      n -= static_cast<std::size_t>(w);
      out.wrote(fd, static_cast<std::size_t>(w));
    }
    if (n > 0 && cancel_requested()) return {WriteResult::cancelled, 0};
  }
  return {};
}

}  // namespace base::file
