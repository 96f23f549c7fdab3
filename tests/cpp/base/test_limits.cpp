#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "base/cancel.hpp"
#include "base/memory.hpp"

namespace {

TEST(MemoryBudget, RefusesBeyondTheBudgetWithTheNameOfTheRequest) {
  EXPECT_NO_THROW(base::require_memory(1 << 20, "small"));
  try {
    base::require_memory(UINT64_MAX, "a table of 2^64 cells");
    FAIL() << "no MemoryLimit";
  } catch (const base::MemoryLimit& e) {
    EXPECT_EQ(std::string(e.what()).rfind("a table of 2^64 cells needs more than 2^64 bytes", 0), 0u) << e.what();
  }
  EXPECT_EQ(base::bytes_for(UINT64_MAX / 2, 3), UINT64_MAX);
  EXPECT_EQ(base::bytes_plus(UINT64_MAX, 1), UINT64_MAX);
}

TEST(MemoryBudget, ACapLowersItAndSmallRequestsStayServed) {
  const std::uint64_t before = base::memory_budget();
  base::cap_memory_budget(std::uint64_t{64} << 20);
  EXPECT_EQ(base::memory_budget(), std::uint64_t{64} << 20);
  EXPECT_FALSE(base::fits_in_memory(std::uint64_t{65} << 20));
  EXPECT_THROW(base::require_elements(std::uint64_t{9} << 20, 8), base::MemoryLimit);
  EXPECT_TRUE(base::fits_in_memory(base::kAlwaysServed));
  base::cap_memory_budget(UINT64_MAX);
  EXPECT_EQ(base::memory_budget(), before);
}

int calls = 0;
bool stop_on_third() noexcept { return ++calls == 3; }

TEST(Cancel, TheHostsTestStopsACallAndACounterAsksOncePerStride) {
  base::check_cancel();  // no host: never cancelled
  base::set_cancel_hook(&stop_on_third);
  base::CancelCounter counter(10);
  for (int i = 0; i < 29; ++i) counter.add();  // two strides: two questions
  EXPECT_EQ(calls, 2);
  EXPECT_THROW(counter.add(5), base::Cancelled);  // the third
  EXPECT_NO_THROW(base::check_cancel());
  base::set_cancel_hook(nullptr);
  calls = 0;
}

}  // namespace
