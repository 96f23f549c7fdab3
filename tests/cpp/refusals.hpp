#pragma once
// Each case must throw the library's error E of kind Refused with exactly the
// text given: the refusals a library words in full at the throw site.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace refusals {

using Cases = std::vector<std::pair<std::function<void()>, std::string>>;

template <class E>
void expect_refused(const Cases& cases) {
  for (const auto& [call, text] : cases) {
    try {
      call();
      ADD_FAILURE() << "no refusal: " << text;
    } catch (const E& e) {
      EXPECT_EQ(e.kind(), E::Kind::Refused);
      EXPECT_EQ(e.display(), text);
    }
  }
}

}  // namespace refusals
