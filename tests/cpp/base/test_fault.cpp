/*
 * Checks that a fault arrives as an InternalFault carrying its message and the source file that
 * raised it.
 */
#include <gtest/gtest.h>

#include "base/fault.hpp"

TEST(InternalFault, CarriesMessageAndCallerLocation) {
  try {
    base::fault("broken invariant");
    FAIL() << "fault() returned";
  } catch (const base::InternalFault& f) {
    EXPECT_STREQ(f.what(), "broken invariant");
    EXPECT_NE(std::string(f.where().file_name()).find("test_fault.cpp"), std::string::npos);
  }
}
