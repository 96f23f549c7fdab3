/*
 * Checks that fault() throws an InternalFault carrying its message and the file of the call, not
 * its own.
 */
#include <gtest/gtest.h>

#include "voveve_zida/fault.hpp"

TEST(InternalFault, CarriesMessageAndCallerLocation) {
  try {
    voveve_zida::fault("broken invariant");
    FAIL() << "fault() returned";
  } catch (const voveve_zida::InternalFault& f) {
    EXPECT_STREQ(f.what(), "broken invariant");
    EXPECT_NE(std::string(f.where().file_name()).find("test_fault.cpp"), std::string::npos);
  }
}
