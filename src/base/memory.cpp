#include "base/memory.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace base {

namespace {

std::uint64_t physical_memory() noexcept {
  const long pages = sysconf(_SC_PHYS_PAGES), page_size = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page_size <= 0) return UINT64_MAX;
  return bytes_for(static_cast<std::uint64_t>(pages), static_cast<std::uint64_t>(page_size));
}

// cgroup v2: "max" or a byte count on one line; no file means no limit.
std::uint64_t cgroup_limit() noexcept {
  std::FILE* f = std::fopen("/sys/fs/cgroup/memory.max", "r");
  if (!f) return UINT64_MAX;
  char text[32] = {};
  const bool read = std::fgets(text, sizeof text, f) != nullptr;
  std::fclose(f);
  if (!read || text[0] < '0' || text[0] > '9') return UINT64_MAX;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 10);
  return v == 0 ? UINT64_MAX : static_cast<std::uint64_t>(v);
}

std::uint64_t address_space_limit() noexcept {
  rlimit lim{};
  if (getrlimit(RLIMIT_AS, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
  return static_cast<std::uint64_t>(lim.rlim_cur);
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

}  // namespace

std::uint64_t memory_budget() noexcept {
  static const std::uint64_t fixed = std::min(physical_memory(), cgroup_limit());
  return std::min({fixed, address_space_limit(), cap.load(std::memory_order_relaxed)});
}

void cap_memory_budget(std::uint64_t bytes) noexcept { cap.store(bytes, std::memory_order_relaxed); }

bool fits_in_memory(std::uint64_t bytes) noexcept { return bytes <= kAlwaysServed || bytes <= memory_budget(); }

void require_memory(std::uint64_t bytes, std::string_view what) {
  if (bytes <= kAlwaysServed) return;
  const std::uint64_t budget = memory_budget();
  if (bytes <= budget) return;
  throw MemoryLimit(std::string(what) + " needs " + byte_text(bytes) + ", more than the " + byte_text(budget) +
                    " this process can use");
}

void require_elements(std::uint64_t count, std::uint64_t size) {
  const std::uint64_t bytes = bytes_for(count, size);
  if (bytes <= kAlwaysServed) return;
  require_memory(bytes, "an array of " + std::to_string(count) + " elements of " + std::to_string(size) + " bytes");
}

}  // namespace base
