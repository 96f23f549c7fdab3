#pragma once
// Segmentation of text into scored pieces by the highest total score (a
// Viterbi search over character positions); no lower-casing or splitting: a
// space is a character like any other.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ondrel_nlp/internal/string_map.hpp"

namespace ondrel_nlp::unigram {

class UnigramTokenizer {
 public:
  using Piece = std::pair<std::string, double>;

  // Throws EmptyVocabulary for no pieces, InvalidParameter for an unk_id out
  // of range. A repeated piece string takes part with its last position.
  UnigramTokenizer(std::vector<Piece> pieces, std::uint64_t unk_id);

  // Characters that no piece covers become the unk_id piece, one each.
  std::vector<std::string> tokenize_str(std::string_view text) const;
  std::vector<std::uint64_t> encode(std::string_view text) const;
  // Throws InvalidParameter for an id past the piece list.
  std::string decode(const std::vector<std::uint64_t>& ids) const;

  std::size_t vocab_size() const noexcept { return pieces_.size(); }

 private:
  // The ids of the chosen pieces in text order.
  std::vector<std::uint64_t> segment(std::string_view text) const;

  std::vector<Piece> pieces_;
  internal::StringMap<std::uint64_t> piece_to_id_;
  std::uint64_t unk_id_;
  std::size_t longest_piece_ = 0;  // bytes; no longer substring can match
};

}  // namespace ondrel_nlp::unigram
