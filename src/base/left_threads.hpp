#pragma once
// Helper threads that calls stopped by Ctrl-C leave to finish on their own (a
// blocking wait or a parse with no point at which to stop). Each kind of
// thread, told apart by the tag its owner knows it by, has one list of its
// own, never destroyed, as it is in use until the very end:
// - the process joins the threads still on the list when it exits, by a
//   handler the list registers when its first thread is left, that is after
//   the library the threads use was loaded and set up; exit handlers run in
//   the reverse order of registration, so the join comes before that library
//   tears itself down;
// - a child made by fork starts with an empty list: the parent's threads are
//   not in it, and joining them would wait forever.
// Joins happen under the list's lock, so an owner never finds one of its
// threads taken by another join and still running.
#include <pthread.h>

#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

namespace base {

// The one T of this process, made on first use and never destroyed (threads
// may use it until the very end). A child made by fork starts with a fresh
// one: the parent's threads, which the old one may wait for, are not in it.
template <class T>
T& of_this_process() {
  static T* current = nullptr;
  static const bool made = [] {
    current = new T;
    ::pthread_atfork(nullptr, nullptr, [] { current = new T; });
    return true;
  }();
  static_cast<void>(made);
  return *current;
}

template <class Tag>
class LeftThreads {
 public:
  static LeftThreads& of_process() { return of_this_process<LeftThreads>(); }

  // Keeps `thread`, running, under `tag`; the threads kept earlier whose tag
  // `ended` says have finished are joined first. With no room to keep it, the
  // thread is joined here: the caller waits for it after all.
  template <class Ended>
  void leave(Tag tag, std::thread thread, Ended&& ended) noexcept {
    std::lock_guard lock(mutex_);
    static const bool registered = std::atexit(join_all) == 0;
    join_locked(ended);
    try {
      if (!registered) throw std::bad_alloc();
      if (entries_.size() == entries_.capacity()) entries_.reserve(2 * entries_.size() + 4);
    } catch (...) {
      thread.join();
      return;
    }
    entries_.push_back(Entry{std::move(tag), std::move(thread)});  // room reserved
  }

  // Joins the threads whose tag `pick` selects.
  template <class Pick>
  void join_if(Pick&& pick) noexcept {
    std::lock_guard lock(mutex_);
    join_locked(pick);
  }

  static void join_all() noexcept {
    of_process().join_if([](const Tag&) { return true; });
  }

 private:
  struct Entry {
    Tag tag;
    std::thread thread;
  };

  template <class Pick>
  void join_locked(Pick& pick) noexcept {
    std::erase_if(entries_, [&](Entry& e) {
      if (!pick(std::as_const(e.tag))) return false;
      e.thread.join();
      return true;
    });
  }

  std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace base
