/*
 * Collects tokens into vectors: the word and white-space tokenizers gather what the header's
 * callback scanners emit, while the character and n-gram ones step through the text with
 * chars::decode, which moves the index past each character.
 */
#include "ondrel_nlp/tokenize.hpp"

namespace ondrel_nlp::tokenize {

std::string_view WordLowerer::lower(std::string_view word) {
  buf_.clear();
  if (chars::is_ascii(word)) {
    chars::append_ascii_lower(buf_, word);
  } else {
    if (!mapper_) mapper_.emplace();
    mapper_->append_lower(buf_, word);
  }
  return buf_;
}

// Keeps the original case whatever lowercase says, as views of the text cannot hold changed
// letters.
Tokens WordTokenizer::tokenize_borrowed(std::string_view text) const {
  Tokens out;
  for_each_word(text, [&](std::string_view w) { out.push_back(w); });
  return out;
}

std::vector<std::string> WordTokenizer::tokenize_owned(std::string_view text) const {
  std::vector<std::string> out;
  // Copied because the view may point into a buffer the next word overwrites.
  for_each_owned(text, [&](std::string_view w) { out.emplace_back(w); });
  return out;
}

Tokens CharTokenizer::tokenize(std::string_view text) const {
  Tokens out;
  std::size_t i = 0;
  base::CancelCounter cancel;
  while (i < text.size()) {
    cancel.add(1);
    const std::size_t at = i;
    chars::decode(text, i);
    out.push_back(text.substr(at, i - at));
  }
  return out;
}

Tokens NGramTokenizer::tokenize(std::string_view text) const {
  Tokens out;
  if (n == 0 || text.empty()) return out;
  std::vector<std::size_t> starts;
  base::CancelCounter cancel;
  for (std::size_t i = 0; i < text.size();) {
    cancel.add(1);
    starts.push_back(i);
    chars::decode(text, i);
  }
  const std::size_t c = starts.size();
  if (c < n) return out;
  out.reserve(c - n + 1);
  for (std::size_t i = 0; i + n <= c; ++i) {
    // The last group has no following start to end at. For "héy" with n = 2, starts is 0, 1, 3,
    // giving bytes 0 to 3 and 1 to 4.
    const std::size_t end = i + n == c ? text.size() : starts[i + n];
    out.push_back(text.substr(starts[i], end - starts[i]));
  }
  return out;
}

Tokens WhitespaceTokenizer::tokenize(std::string_view text) const {
  Tokens out;
  for_each(text, [&](std::string_view t) { out.push_back(t); });
  return out;
}

}  // namespace ondrel_nlp::tokenize
