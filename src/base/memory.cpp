#include "base/memory.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace base {

namespace {

// The kernel's small text files (/proc, cgroup files), read whole into `buf`
// with plain system calls: no stdio buffer, no allocation. False when the file
// is missing or empty.
bool read_text(const char* path, char* buf, std::size_t size) noexcept {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::size_t n = 0;
  while (n + 1 < size) {
    const ssize_t got = ::read(fd, buf + n, size - 1 - n);
    if (got <= 0) break;
    n += static_cast<std::size_t>(got);
  }
  ::close(fd);
  buf[n] = '\0';
  return n > 0;
}

// The decimal number at the start of `text` (after blanks); UINT64_MAX when
// there is none ("max" in a cgroup file) or it does not fit.
std::uint64_t leading_number(const char* text) noexcept {
  while (*text == ' ' || *text == '\t') ++text;
  if (*text < '0' || *text > '9') return UINT64_MAX;
  std::uint64_t v = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    const std::uint64_t d = static_cast<std::uint64_t>(*text - '0');
    if (v > (UINT64_MAX - d) / 10) return UINT64_MAX;
    v = v * 10 + d;
  }
  return v;
}

// The number after `key` at the start of a line of a "key value" file
// (/proc/meminfo's "MemAvailable:", a cgroup's memory.stat "inactive_file ");
// UINT64_MAX when no line has it.
std::uint64_t keyed_number(const char* text, const char* key) noexcept {
  const std::size_t len = std::strlen(key);
  for (const char* line = text; *line;) {
    if (std::strncmp(line, key, len) == 0) return leading_number(line + len);
    const char* next = std::strchr(line, '\n');
    if (!next) break;
    line = next + 1;
  }
  return UINT64_MAX;
}

std::uint64_t number_in(const char* path) noexcept {
  char buf[64];
  return read_text(path, buf, sizeof buf) ? leading_number(buf) : UINT64_MAX;
}

std::uint64_t page_size() noexcept {
  static const std::uint64_t size = [] {
    const long s = sysconf(_SC_PAGE_SIZE);
    return s > 0 ? static_cast<std::uint64_t>(s) : std::uint64_t{4096};
  }();
  return size;
}

std::uint64_t physical_memory() noexcept {
  const long pages = sysconf(_SC_PHYS_PAGES);
  if (pages <= 0) return UINT64_MAX;
  return bytes_for(static_cast<std::uint64_t>(pages), page_size());
}

// A memory cgroup with a limit: its usage file and the line of its statistics
// that counts reclaimable page cache (which the kernel drops before it would
// refuse the cgroup anything).
struct LimitedCgroup {
  std::uint64_t limit;
  std::string usage_path, stat_path;
  const char* cache_key;
};

// Limits from 2^62 up are how both cgroup versions write "no limit".
constexpr std::uint64_t kNoCgroupLimit = std::uint64_t{1} << 62;

// The memory cgroups that limit this process, found once: under cgroup v2 the
// process's own group (from /proc/self/cgroup) and each ancestor with a
// memory.max; under v1 the memory controller's group as mounted.
std::vector<LimitedCgroup> find_limited_cgroups() {
  std::vector<LimitedCgroup> found;
  char text[4096];
  std::string own;  // the v2 path, "/a/b"
  if (read_text("/proc/self/cgroup", text, sizeof text)) {
    for (const char* line = text; *line;) {
      const char* end = std::strchr(line, '\n');
      const std::string row(line, end ? static_cast<std::size_t>(end - line) : std::strlen(line));
      if (row.rfind("0::", 0) == 0) own = row.substr(3);
      if (!end) break;
      line = end + 1;
    }
  }
  for (std::string dir = own;;) {
    while (!dir.empty() && dir.back() == '/') dir.pop_back();
    const std::string base = "/sys/fs/cgroup" + dir;
    const std::uint64_t limit = number_in((base + "/memory.max").c_str());
    if (limit < kNoCgroupLimit) found.push_back({limit, base + "/memory.current", base + "/memory.stat", "inactive_file "});
    if (dir.empty()) break;
    dir.erase(dir.rfind('/'));
  }
  const std::string v1 = "/sys/fs/cgroup/memory";
  const std::uint64_t v1_limit = number_in((v1 + "/memory.limit_in_bytes").c_str());
  if (v1_limit < kNoCgroupLimit)
    found.push_back({v1_limit, v1 + "/memory.usage_in_bytes", v1 + "/memory.stat", "total_inactive_file "});
  return found;
}

const std::vector<LimitedCgroup>& limited_cgroups() {
  static const std::vector<LimitedCgroup> groups = find_limited_cgroups();
  return groups;
}

// What one cgroup can still give: its limit less what it holds, not counting
// the page cache it may reclaim.
std::uint64_t cgroup_room(const LimitedCgroup& g) noexcept {
  const std::uint64_t usage = number_in(g.usage_path.c_str());
  if (usage == UINT64_MAX) return g.limit;
  std::uint64_t held = usage;
  char stat[8192];
  if (read_text(g.stat_path.c_str(), stat, sizeof stat)) {
    const std::uint64_t cache = keyed_number(stat, g.cache_key);
    if (cache != UINT64_MAX) held -= std::min(cache, held);
  }
  return g.limit > held ? g.limit - held : 0;
}

// The machine's memory at hand (MemAvailable: free memory and what the kernel
// can reclaim without swapping) and each limiting cgroup's room.
std::uint64_t system_room() noexcept {
  std::uint64_t room = UINT64_MAX;
  char info[8192];
  if (read_text("/proc/meminfo", info, sizeof info)) {
    const std::uint64_t kib = keyed_number(info, "MemAvailable:");
    if (kib != UINT64_MAX) room = bytes_for(kib, 1024);
  }
  if (room == UINT64_MAX) room = physical_memory();
  try {
    for (const LimitedCgroup& g : limited_cgroups()) room = std::min(room, cgroup_room(g));
  } catch (...) {  // the cgroup list could not be built: the machine's room stands
  }
  return room;
}

// The system's room changes with every other process, so a reading is reused
// only briefly, and never for a request that is a large part of it: a request
// near the room always reads it afresh, while the many moderate buffers of a
// running computation share one reading (the clock is the kernel's coarse one,
// read without a system call).
constexpr std::int64_t kReadingLifeNs = 50'000'000;
std::atomic<std::uint64_t> last_room{0};
std::atomic<std::int64_t> last_read_ns{-kReadingLifeNs};  // no reading yet: the first request reads

std::int64_t coarse_now_ns() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

std::uint64_t system_room_for(std::uint64_t bytes) noexcept {
  const std::int64_t now = coarse_now_ns();
  const std::uint64_t room = last_room.load(std::memory_order_relaxed);
  const std::int64_t read_at = last_read_ns.load(std::memory_order_relaxed);
  if (now - read_at < kReadingLifeNs && bytes <= room / 8) return room;
  const std::uint64_t fresh = system_room();
  last_room.store(fresh, std::memory_order_relaxed);
  last_read_ns.store(now, std::memory_order_relaxed);
  return fresh;
}

// The room under RLIMIT_AS: the limit less the address space already mapped
// (VmSize, the first field of /proc/self/statm, in pages). The limit is read
// on every call, since a process may lower it at any time, and the mapping only
// when there is a limit.
std::uint64_t address_space_room() noexcept {
  rlimit lim{};
  if (getrlimit(RLIMIT_AS, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
  const std::uint64_t limit = static_cast<std::uint64_t>(lim.rlim_cur);
  const std::uint64_t pages = number_in("/proc/self/statm");
  if (pages == UINT64_MAX) return limit;
  const std::uint64_t mapped = bytes_for(pages, page_size());
  return limit > mapped ? limit - mapped : 0;
}

std::string byte_text(std::uint64_t bytes) {
  if (bytes == UINT64_MAX) return "more than 2^64 bytes";
  char buf[64];
  if (bytes >= (1ull << 30))
    std::snprintf(buf, sizeof buf, "%.1f GiB", static_cast<double>(bytes) / static_cast<double>(1ull << 30));
  else
    std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(bytes) / static_cast<double>(1ull << 20));
  return buf;
}

std::atomic<std::uint64_t> cap{UINT64_MAX};

std::uint64_t budget_for(std::uint64_t bytes) noexcept {
  return std::min({address_space_room(), system_room_for(bytes), cap.load(std::memory_order_relaxed)});
}

}  // namespace

std::uint64_t memory_budget() noexcept { return budget_for(UINT64_MAX); }

void cap_memory_budget(std::uint64_t bytes) noexcept { cap.store(bytes, std::memory_order_relaxed); }

bool fits_in_memory(std::uint64_t bytes) noexcept { return bytes <= kAlwaysServed || bytes <= budget_for(bytes); }

void require_memory(std::uint64_t bytes, std::string_view what) {
  if (bytes <= kAlwaysServed) return;
  const std::uint64_t budget = budget_for(bytes);
  if (bytes <= budget) return;
  throw MemoryLimit(std::string(what) + " needs " + byte_text(bytes) + ", more than the " + byte_text(budget) +
                    " this process can still use");
}

void require_elements(std::uint64_t count, std::uint64_t size) {
  const std::uint64_t bytes = bytes_for(count, size);
  if (bytes <= kAlwaysServed) return;
  require_memory(bytes, "an array of " + std::to_string(count) + " elements of " + std::to_string(size) + " bytes");
}

}  // namespace base
