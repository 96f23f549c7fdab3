#pragma once
// Whether an allocation can be served. Sizes that come from a caller's number
// or a file's declared length are checked here before anything is allocated,
// so an impossible request fails at once with a message instead of running
// for seconds or waking the system's out-of-memory killer.
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace base {

// A request larger than the memory this process can have. The Python side
// raises MemoryError with the message.
class MemoryLimit : public std::exception {
 public:
  explicit MemoryLimit(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// The most bytes one new allocation can hope to get now: the least of the
// room left under the address-space limit (RLIMIT_AS less what the process
// has mapped), the room left in the memory cgroups that limit the process
// (cgroup_room below), the memory the machine has available (MemAvailable,
// not its physical total) and the cap below. The limit and the mapping are read on every call; the machine's and
// the cgroups' readings are reused for a few tens of milliseconds, except for
// requests near them.
std::uint64_t memory_budget() noexcept;

// The least room the memory cgroups that limit this process leave it: in each
// hierarchy with the memory controller (v1 or v2), the process's own group and
// each parent up to the mount's root, each one's limit less what it holds
// besides its file cache (active and inactive). The process's files
// (/proc/self/cgroup, /proc/self/mountinfo) and the mounts are read under
// `root`: "" for the system's own, a folder holding a copy for tests.
// UINT64_MAX when no group sets a limit.
std::uint64_t cgroup_room(const std::string& root);

// Lowers the budget further for the rest of the process (a host whose
// allocator has its own limit, such as a fuzzing engine's); UINT64_MAX lifts
// the cap.
void cap_memory_budget(std::uint64_t bytes) noexcept;

// count * size, or UINT64_MAX when the product does not fit.
constexpr std::uint64_t bytes_for(std::uint64_t count, std::uint64_t size) noexcept {
  return size != 0 && count > UINT64_MAX / size ? UINT64_MAX : count * size;
}
// a + b, or UINT64_MAX when the sum does not fit.
constexpr std::uint64_t bytes_plus(std::uint64_t a, std::uint64_t b) noexcept {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// Requests up to this size are granted without a look at the limits (no
// system call), so the checks can sit on paths that also serve small buffers.
inline constexpr std::uint64_t kAlwaysServed = std::uint64_t{4} << 20;

// True when `bytes` lies within the budget (readers use it to throw their own
// format error for a declared length no file could back).
bool fits_in_memory(std::uint64_t bytes) noexcept;

// Throws MemoryLimit naming `what` ("a graph of 1000000001 node slots") when
// `bytes` lies beyond the budget.
void require_memory(std::uint64_t bytes, std::string_view what);

// The same for `count` elements of `size` bytes, named "an array of <count>
// elements of <size> bytes" (for buffers that know nothing of their use).
void require_elements(std::uint64_t count, std::uint64_t size);

}  // namespace base
