/*
 * Checks the memory budget, which refuses requests too large to serve, and the cancel hook,
 * through which a host stops a running call. The cap and the hook outlive the call that sets them,
 * so the tests that change them put them back before they end. The address-space limit is tried in
 * a forked child instead, whose exit code tells the parent which step failed.
 */
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "base/cancel.hpp"
#include "base/memory.hpp"

namespace {

std::string statm_first_field() {
  std::ifstream in("/proc/self/statm");
  std::string field;
  in >> field;
  return field;
}

TEST(MemoryBudget, RefusesBeyondTheBudgetWithTheNameOfTheRequest) {
  EXPECT_NO_THROW(base::require_memory(1 << 20, "small"));
  try {
    base::require_memory(UINT64_MAX, "a table of 2^64 cells");
    FAIL() << "no MemoryLimit";
  } catch (const base::MemoryLimit& e) {
    EXPECT_EQ(std::string(e.what()).rfind("a table of 2^64 cells needs more than 2^64 bytes", 0), 0u) << e.what();
  }
  // Sizes saturate rather than wrap: a wrapped sum on the next line would be 0 and pass as a tiny
  // request.
  EXPECT_EQ(base::bytes_for(UINT64_MAX / 2, 3), UINT64_MAX);
  EXPECT_EQ(base::bytes_plus(UINT64_MAX, 1), UINT64_MAX);
}

TEST(MemoryBudget, ACapLowersItAndSmallRequestsStayServed) {
  const std::uint64_t before = base::memory_budget();
  base::cap_memory_budget(std::uint64_t{64} << 20);
  EXPECT_EQ(base::memory_budget(), std::uint64_t{64} << 20);
  EXPECT_FALSE(base::fits_in_memory(std::uint64_t{65} << 20));
  // 9 Mi elements of 8 bytes make 72 MiB, over the 64 MiB cap.
  EXPECT_THROW(base::require_elements(std::uint64_t{9} << 20, 8), base::MemoryLimit);
  EXPECT_TRUE(base::fits_in_memory(base::kAlwaysServed));
  // Lifts the cap again; otherwise later tests in this process would run under 64 MiB.
  base::cap_memory_budget(UINT64_MAX);
  EXPECT_GT(base::memory_budget(), std::uint64_t{64} << 20);
  EXPECT_GT(before, std::uint64_t{64} << 20);
}

// Under an address-space limit, what counts is the room left: a request that
// fits the limit but not beside what the process already maps is refused.
// The limit is set in a child, which reports through its exit code.
TEST(MemoryBudget, UnderAnAddressSpaceLimitTheRoomLeftCounts) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
    const long pages = std::strtol(statm_first_field().c_str(), nullptr, 10);
    const std::uint64_t mapped = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(sysconf(_SC_PAGE_SIZE));
    // Leaves 2 GiB of room, so 1.5 GiB fits at first. Once the 1 GiB mapping below is held, about
    // 1 GiB remains: 1.5 GiB is refused while 0.5 GiB still fits.
    const rlimit lim{mapped + 2 * kGiB, RLIM_INFINITY};
    // The child leaves through _exit, so it never runs the exit handlers or flushes the buffers
    // inherited from the parent.
    if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(10);
    if (!base::fits_in_memory(kGiB + kGiB / 2)) _exit(11);
    // 1 GiB of address space, never touched: it counts against the limit.
    void* held = mmap(nullptr, kGiB, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (held == MAP_FAILED) _exit(12);
    if (base::fits_in_memory(kGiB + kGiB / 2)) _exit(13);
    try {
      base::require_memory(kGiB + kGiB / 2, "a block of 1.5 GiB");
      _exit(14);
    } catch (const base::MemoryLimit& e) {
      const std::string text = e.what();
      if (text.rfind("a block of 1.5 GiB needs 1.5 GiB, more than the ", 0) != 0) _exit(15);
    }
    if (!base::fits_in_memory(kGiB / 2)) _exit(16);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

int calls = 0;
bool stop_on_third() noexcept { return ++calls == 3; }

TEST(Cancel, TheHostsTestStopsACallAndACounterAsksOncePerStride) {
  base::check_cancel();  // no host: never cancelled
  base::set_cancel_hook(&stop_on_third);
  base::CancelCounter counter(10);
  for (int i = 0; i < 29; ++i) counter.add();  // two strides: two questions
  EXPECT_EQ(calls, 2);
  // The count goes from 29 to 34 and crosses 30, which asks the third question. The hook says stop
  // only when calls is exactly 3, so the next check passes.
  EXPECT_THROW(counter.add(5), base::Cancelled);  // the third
  EXPECT_NO_THROW(base::check_cancel());
  base::set_cancel_hook(nullptr);
  calls = 0;
}

}  // namespace
