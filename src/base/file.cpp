#include "base/file.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "base/cancel.hpp"
#include "base/left_threads.hpp"

namespace base::file {

namespace {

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

// Truncations run one after the other, in the order of the calls that asked
// for them. A truncation left behind by a stopped call may not have started
// yet when the next call opens the same file; in that order it can never cut
// off what the next call writes. A child made by fork starts a queue of its
// own: the parent's threads are not in it.
class TruncationQueue {
 public:
  static TruncationQueue& of_process() {
    static const bool made = [] {
      current_ = new TruncationQueue;
      ::pthread_atfork(nullptr, nullptr, [] { current_ = new TruncationQueue; });
      return true;
    }();
    static_cast<void>(made);
    return *current_;
  }
  std::uint64_t take() noexcept {
    std::lock_guard lock(mutex_);
    return next_++;
  }
  void wait_turn(std::uint64_t ticket) noexcept {
    std::unique_lock lock(mutex_);
    turn_.wait(lock, [&] { return serving_ == ticket; });
  }
  void done() noexcept {
    {
      std::lock_guard lock(mutex_);
      ++serving_;
    }
    turn_.notify_all();
  }

 private:
  inline static TruncationQueue* current_ = nullptr;
  std::mutex mutex_;
  std::condition_variable turn_;
  std::uint64_t next_ = 0, serving_ = 0;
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
  TruncationQueue& queue = TruncationQueue::of_process();
  std::shared_ptr<Truncation> t;
  std::thread worker;
  try {
    t = std::make_shared<Truncation>();
    const std::uint64_t ticket = queue.take();
    try {
      worker = std::thread([t, own, ticket, &queue] {
        queue.wait_turn(ticket);
        const int err = truncate_now(own);
        queue.done();
        ::close(own);
        {
          std::lock_guard lock(t->mutex);
          t->done = true;
          t->os_error = err;
        }
        t->done_cv.notify_all();
      });
    } catch (...) {
      // The ticket is served here, in its turn: the queue never waits for it.
      queue.wait_turn(ticket);
      const int err = truncate_now(own);
      queue.done();
      ::close(own);
      return err;
    }
  } catch (...) {
    // no memory for the hand-over: the caller waits as the system makes it
    ::close(own);
    return truncate_now(fd);
  }
  constexpr auto kAsk = std::chrono::milliseconds(5);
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
  if (!r.ok() || ::fstat(r.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return r;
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

// The thread that hands a replaced file's bytes to the disk, and what it is told.
struct WriteOut::Handoff {
  std::mutex mutex;
  std::condition_variable wake;
  std::uint64_t target = 0;  // hand the bytes up to here
  bool last = false;         // nothing more comes: close once `target` is handed
  bool done = false;         // the descriptor is closed, the thread about to end
  std::thread thread;

  // The thread's work, on its own descriptor `fd`, bytes before `from` handed.
  void run(int fd, std::uint64_t from) noexcept {
    bool handing = true;  // until the system refuses a hand-over
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [&] { return target > from || last; });
      if (target > from) {
        const std::uint64_t to = target;
        lock.unlock();
        // Only a start: what the system refuses here is written at the close.
        const auto at = static_cast<off_t>(from), length = static_cast<off_t>(to - from);
        if (handing && ::sync_file_range(fd, at, length, SYNC_FILE_RANGE_WRITE) != 0 && errno != EINTR) {
          handing = false;
        }
        lock.lock();
        from = to;
      } else {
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

using LeftHandoffs = LeftThreads<std::shared_ptr<void>>;

}  // namespace

WriteOut::WriteOut(WriteOut&& o) noexcept
    : on_(o.on_), end_(o.end_), handed_(o.handed_), handoff_(std::move(o.handoff_)) {}

WriteOut& WriteOut::operator=(WriteOut&& o) noexcept {
  if (this != &o) {
    finish();
    on_ = o.on_;
    end_ = o.end_;
    handed_ = o.handed_;
    handoff_ = std::move(o.handoff_);
  }
  return *this;
}

WriteOut::~WriteOut() { finish(); }

void WriteOut::finish() noexcept {
  if (!handoff_) return;
  std::shared_ptr<Handoff> h = std::move(handoff_);
  std::thread thread;
  {
    std::lock_guard lock(h->mutex);
    h->target = end_;
    h->last = true;
    thread = std::move(h->thread);
  }
  h->wake.notify_one();
  std::shared_ptr<void> tag = h;
  LeftHandoffs::of_process().leave(std::move(tag), std::move(thread), [](const std::shared_ptr<void>& t) {
    Handoff& x = *static_cast<Handoff*>(t.get());
    std::lock_guard lock(x.mutex);
    return x.done;
  });
}

void WriteOut::wrote(int fd, std::size_t n) noexcept {
  constexpr std::uint64_t kSpan = std::uint64_t{8} << 20;
  end_ += n;
  if (!on_ || end_ - handed_ < kSpan) return;
  const std::uint64_t from = handed_;
  handed_ = end_;
  if (handoff_) {
    {
      std::lock_guard lock(handoff_->mutex);
      handoff_->target = end_;
    }
    handoff_->wake.notify_one();
    return;
  }
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own >= 0) {
    try {
      auto h = std::make_shared<Handoff>();
      h->target = end_;
      h->thread = std::thread([raw = h.get(), own, from] { raw->run(own, from); });
      handoff_ = std::move(h);
      return;
    } catch (...) {
      ::close(own);
    }
  }
  // No thread to be had: this one hands the bytes over, waiting as the system makes it.
  const auto length = static_cast<off_t>(end_ - from);
  if (::sync_file_range(fd, static_cast<off_t>(from), length, SYNC_FILE_RANGE_WRITE) != 0 && errno != EINTR) on_ = false;
}

WriteResult write_pieces(int fd, const void* bytes, std::size_t n, WriteOut& out, std::size_t piece) noexcept {
  const char* p = static_cast<const char*>(bytes);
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
