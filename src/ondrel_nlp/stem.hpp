#pragma once
// The Porter stemmer (1980 rule set). The word is lower-cased first and the
// whole input is one word; suffix tests and cuts are on UTF-8 bytes, vowel
// tests on characters.
#include <cstddef>
#include <string>
#include <string_view>

namespace ondrel_nlp::stem {

// m in [C](VC)^m[V]: how often a vowel is directly followed by a consonant.
std::size_t measure(std::string_view s);
// The last three characters are consonant, vowel, consonant, the last not w, x or y.
bool ends_cvc(std::string_view s);

class PorterStemmer {
 public:
  std::string stem(std::string_view word) const;
};

}  // namespace ondrel_nlp::stem
