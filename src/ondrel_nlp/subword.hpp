#pragma once
// Greedy longest-match-first sub-word tokenizer over a fixed vocabulary. Text
// is lower-cased and split on white space; each word becomes its pieces, the
// ones after the first marked "##", or one "[UNK]" when it cannot be split.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ondrel_nlp/internal/string_map.hpp"

namespace ondrel_nlp::subword {

class WordPieceTokenizer {
 public:
  using Vocab = internal::StringMap<std::uint64_t>;

  static constexpr std::string_view kUnkToken = "[UNK]";
  static constexpr std::string_view kContinuationPrefix = "##";
  // Longer words (in characters) become "[UNK]" without being split.
  static constexpr std::uint64_t kMaxWordChars = 100;

  // Throws EmptyVocabulary for an empty map. When tokens share an id, the
  // inverse map keeps one of them.
  static WordPieceTokenizer from_vocab(Vocab vocab);
  // Ids are positions; a repeated token keeps its last position.
  static WordPieceTokenizer from_vocab_list(const std::vector<std::string_view>& tokens);

  std::vector<std::string> tokenize_to_pieces(std::string_view text) const;
  // Throws UnknownToken when a piece is missing and "[UNK]" is too.
  std::vector<std::uint64_t> encode(std::string_view text) const;
  // Ids without a token decode as "[UNK]"; continuation pieces join the word before.
  std::string decode(const std::vector<std::uint64_t>& ids) const;

  std::size_t vocab_size() const noexcept { return vocab_.size(); }

 private:
  explicit WordPieceTokenizer(Vocab vocab);
  // Calls f(piece) for every piece of text, in order.
  template <class F>
  void for_each_piece(std::string_view text, F&& f) const;

  Vocab vocab_;
  std::unordered_map<std::uint64_t, std::string> inverse_vocab_;
  std::size_t longest_token_ = 0;  // bytes; no longer candidate can match
};

}  // namespace ondrel_nlp::subword
