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

// A memory cgroup with a limit: its usage file and its statistics, whose file
// cache lines count what the kernel reclaims before it would refuse the group
// anything.
struct LimitedCgroup {
  std::uint64_t limit;
  std::string usage_path, stat_path;
  bool v1;
};

// Limits from 2^62 up are how both cgroup versions write "no limit".
constexpr std::uint64_t kNoCgroupLimit = std::uint64_t{1} << 62;

// The lines of a small text file, or none when it cannot be read.
std::vector<std::string> lines_of(const std::string& path) {
  std::vector<std::string> out;
  std::vector<char> buf(std::size_t{1} << 18);  // a host's mount table can be long
  const char* text = buf.data();
  if (!read_text(path.c_str(), buf.data(), buf.size())) return out;
  for (const char* line = text; *line;) {
    const char* end = std::strchr(line, '\n');
    out.emplace_back(line, end ? static_cast<std::size_t>(end - line) : std::strlen(line));
    if (!end) break;
    line = end + 1;
  }
  return out;
}

// The space-separated fields of a line.
std::vector<std::string> fields_of(const std::string& line) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < line.size();) {
    const std::size_t end = std::min(line.find(' ', at), line.size());
    if (end > at) out.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

bool has_token(const std::string& list, std::string_view token) {
  for (std::size_t at = 0; at <= list.size();) {
    const std::size_t end = std::min(list.find(',', at), list.size());
    if (std::string_view(list).substr(at, end - at) == token) return true;
    at = end + 1;
  }
  return false;
}

// One cgroup hierarchy that holds the memory controller: where it is mounted,
// the part of the hierarchy the mount shows, and the process's group in it.
struct MemoryHierarchy {
  bool v1;
  std::string mount_point, mount_root, own;
};

// The process's group in each hierarchy (from /proc/self/cgroup: "0::/a/b"
// for v2, "4:memory:/a/b" for the v1 memory controller) and where each is
// mounted (from /proc/self/mountinfo; the usual places when it cannot be read).
std::vector<MemoryHierarchy> memory_hierarchies(const std::string& root) {
  std::string own_v2, own_v1;
  bool in_v2 = false, in_v1 = false;
  for (const std::string& row : lines_of(root + "/proc/self/cgroup")) {
    const std::size_t c1 = row.find(':');
    const std::size_t c2 = c1 == std::string::npos ? c1 : row.find(':', c1 + 1);
    if (c2 == std::string::npos) continue;
    const std::string controllers = row.substr(c1 + 1, c2 - c1 - 1);
    if (row.compare(0, c1, "0") == 0 && controllers.empty()) {
      own_v2 = row.substr(c2 + 1);
      in_v2 = true;
    } else if (has_token(controllers, "memory")) {
      own_v1 = row.substr(c2 + 1);
      in_v1 = true;
    }
  }
  std::vector<MemoryHierarchy> found;
  bool mounts_read = false;
  for (const std::string& row : lines_of(root + "/proc/self/mountinfo")) {
    mounts_read = true;
    // id parent major:minor root mount-point options [tags] - type source super-options
    const std::vector<std::string> f = fields_of(row);
    std::size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") ++dash;
    if (dash + 3 >= f.size()) continue;
    const std::string& type = f[dash + 1];
    const bool v2 = type == "cgroup2" && in_v2;
    const bool v1 = type == "cgroup" && in_v1 && has_token(f[dash + 3], "memory");
    if (v2 || v1) found.push_back({v1, root + f[4], f[3], v1 ? own_v1 : own_v2});
  }
  if (!mounts_read) {
    if (in_v2) found.push_back({false, root + "/sys/fs/cgroup", "/", own_v2});
    if (in_v1) found.push_back({true, root + "/sys/fs/cgroup/memory", "/", own_v1});
  }
  return found;
}

// The memory cgroups that limit this process, found once: in each hierarchy
// with the memory controller, the process's own group and each parent up to
// the mount's root that sets a limit (memory.max under v2,
// memory.limit_in_bytes under v1). A group outside what the mount shows (a
// container that sees only its own group at the mount's root) is read at the
// mount's root.
std::vector<LimitedCgroup> find_limited_cgroups(const std::string& root) {
  std::vector<LimitedCgroup> found;
  for (const MemoryHierarchy& h : memory_hierarchies(root)) {
    std::string mount_root = h.mount_root;
    while (!mount_root.empty() && mount_root.back() == '/') mount_root.pop_back();
    std::string dir;  // the group below the mount point, "/a/b"
    if (h.own.compare(0, mount_root.size(), mount_root) == 0 &&
        (h.own.size() == mount_root.size() || h.own[mount_root.size()] == '/')) {
      dir = h.own.substr(mount_root.size());
    }
    const char* limit_file = h.v1 ? "/memory.limit_in_bytes" : "/memory.max";
    const char* usage_file = h.v1 ? "/memory.usage_in_bytes" : "/memory.current";
    for (;;) {
      while (!dir.empty() && dir.back() == '/') dir.pop_back();
      const std::string base = h.mount_point + dir;
      const std::uint64_t limit = number_in((base + limit_file).c_str());
      if (limit < kNoCgroupLimit) found.push_back({limit, base + usage_file, base + "/memory.stat", h.v1});
      if (dir.empty()) break;
      dir.erase(dir.rfind('/'));
    }
  }
  return found;
}

const std::vector<LimitedCgroup>& limited_cgroups() {
  static const std::vector<LimitedCgroup> groups = find_limited_cgroups("");
  return groups;
}

// What one cgroup can still give: its limit less what it holds, not counting
// its file cache. The kernel reclaims both lists of file pages, the active
// one as well as the inactive one, before it refuses the group a page, so
// both are room; shared memory and tmpfs pages sit on the anonymous lists and
// stay counted. Under v1 the hierarchical ("total_") lines match the usage,
// which counts the groups below as well.
std::uint64_t one_cgroup_room(const LimitedCgroup& g) noexcept {
  const std::uint64_t usage = number_in(g.usage_path.c_str());
  if (usage == UINT64_MAX) return g.limit;
  std::uint64_t held = usage;
  char stat[8192];
  if (read_text(g.stat_path.c_str(), stat, sizeof stat)) {
    const char* inactive = g.v1 ? "total_inactive_file " : "inactive_file ";
    const char* active = g.v1 ? "total_active_file " : "active_file ";
    for (const char* key : {inactive, active}) {
      const std::uint64_t cache = keyed_number(stat, key);
      if (cache != UINT64_MAX) held -= std::min(cache, held);
    }
  }
  return g.limit > held ? g.limit - held : 0;
}

std::uint64_t room_in(const std::vector<LimitedCgroup>& groups) noexcept {
  std::uint64_t room = UINT64_MAX;
  for (const LimitedCgroup& g : groups) room = std::min(room, one_cgroup_room(g));
  return room;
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
    room = std::min(room, room_in(limited_cgroups()));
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

std::uint64_t cgroup_room(const std::string& root) { return room_in(find_limited_cgroups(root)); }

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
