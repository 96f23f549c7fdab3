#pragma once
// The simple tokenizers. Every token is a view of the caller's text (no copy),
// except the lower-cased words of WordTokenizer::tokenize_owned. Texts are
// UTF-8; a character is a Unicode scalar value.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/cancel.hpp"
#include "base/unicode.hpp"

namespace ondrel_nlp::tokenize {

using Tokens = std::vector<std::string_view>;

// Calls f(token) for each word of `text`: a maximal run of letters and digits
// (ASCII alphanumerics, or above ASCII the Alphabetic property or a number
// category); every other character separates words and is dropped.
// Bytes of text between checks for a stop in the scanning loops.
inline constexpr std::size_t kCheckBytes = std::size_t{1} << 16;

template <class F>
void for_each_word(std::string_view text, F&& f);

// Lower-cases words with the default full mapping (final sigma included),
// each word on its own. ASCII words skip the case mapper.
class WordLowerer {
 public:
  // The lower-cased form of `word`, valid until the next call.
  std::string_view lower(std::string_view word);

 private:
  std::optional<base::unicode::CaseMapper> mapper_;  // made for the first non-ASCII word
  std::string buf_;
};

struct WordTokenizer {
  bool lowercase = true;

  Tokens tokenize_borrowed(std::string_view text) const;
  std::vector<std::string> tokenize_owned(std::string_view text) const;
  // Calls f(token) with each token of tokenize_owned in turn, without
  // collecting them; the view is valid during the call only.
  template <class F>
  void for_each_owned(std::string_view text, F&& f) const;
};

struct CharTokenizer {
  Tokens tokenize(std::string_view text) const;
};

struct NGramTokenizer {
  std::size_t n = 1;
  Tokens tokenize(std::string_view text) const;
};

// Splits at runs of White_Space characters; no empty tokens.
struct WhitespaceTokenizer {
  Tokens tokenize(std::string_view text) const;
  // Calls f(token) with each token of tokenize in turn, or f(token, ascii)
  // when f takes whether the token is all ASCII.
  template <class F>
  void for_each(std::string_view text, F&& f) const;
};

}  // namespace ondrel_nlp::tokenize

#include "ondrel_nlp/internal/chars.hpp"

namespace ondrel_nlp::tokenize {

template <class F>
void for_each_word(std::string_view text, F&& f) {
  const std::size_t n = text.size();
  std::size_t i = 0, start = 0, next_check = kCheckBytes;
  bool in_word = false;
  while (i < n) {
    if (i >= next_check) {
      base::check_cancel();
      next_check = i + kCheckBytes;
    }
    const std::size_t at = i;
    const bool word = chars::is_word(chars::decode(text, i));
    if (word != in_word) {
      if (word)
        start = at;
      else
        f(text.substr(start, at - start));
      in_word = word;
    }
  }
  if (in_word) f(text.substr(start));
}

template <class F>
void WordTokenizer::for_each_owned(std::string_view text, F&& f) const {
  if (!lowercase) {
    for_each_word(text, f);
    return;
  }
  WordLowerer lower;
  for_each_word(text, [&](std::string_view w) { f(lower.lower(w)); });
}

template <class F>
void WhitespaceTokenizer::for_each(std::string_view text, F&& f) const {
  const std::size_t n = text.size();
  std::size_t i = 0, next_check = kCheckBytes;
  for (;;) {
    if (i >= next_check) {
      base::check_cancel();
      next_check = i + kCheckBytes;
    }
    std::size_t start = i;
    for (;;) {
      if (i >= n) return;
      start = i;
      if (!chars::is_space(chars::decode(text, i))) break;
    }
    // Whether the token holds a byte above ASCII, for callers that build
    // ASCII strings faster.
    bool wide = static_cast<unsigned char>(text[start]) >= 0x80;
    std::size_t end = n;
    while (i < n) {
      const std::size_t at = i;
      wide |= static_cast<unsigned char>(text[at]) >= 0x80;
      if (chars::is_space(chars::decode(text, i))) {
        end = at;
        break;
      }
    }
    if constexpr (std::is_invocable_v<F&, std::string_view, bool>)
      f(text.substr(start, end - start), !wide);
    else
      f(text.substr(start, end - start));
  }
}

}  // namespace ondrel_nlp::tokenize
