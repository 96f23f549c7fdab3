/*
 * Turns text into vocabulary pieces or ids and back. The constructor derives an id-to-token map
 * for decode and the longest token length, which bounds the search. tokenize_to_pieces and encode
 * both run on for_each_piece and differ only in what their callbacks collect. Both factories
 * reject an empty vocabulary before the private constructor runs.
 */
#include "ondrel_nlp/subword.hpp"

#include <algorithm>

#include "base/cancel.hpp"
#include "ondrel_nlp/error.hpp"
#include "ondrel_nlp/internal/chars.hpp"
#include "ondrel_nlp/tokenize.hpp"

namespace ondrel_nlp::subword {

WordPieceTokenizer::WordPieceTokenizer(Vocab vocab) : vocab_(std::move(vocab)) {
  inverse_vocab_.reserve(vocab_.size());
  for (const auto& [token, id] : vocab_) {
    // When ids collide the token visited last wins, so which one survives depends on the map's
    // iteration order.
    inverse_vocab_[id] = token;
    longest_token_ = std::max(longest_token_, token.size());
  }
}

WordPieceTokenizer WordPieceTokenizer::from_vocab(Vocab vocab) {
  if (vocab.empty()) throw NlpError::empty_vocabulary();
  return WordPieceTokenizer(std::move(vocab));
}

WordPieceTokenizer WordPieceTokenizer::from_vocab_list(const std::vector<std::string_view>& tokens) {
  if (tokens.empty()) throw NlpError::empty_vocabulary();
  Vocab vocab;
  vocab.reserve(tokens.size());
  // For "a", "b", "a" this leaves a = 2 and b = 1; id 0 then has no token and decodes as "[UNK]".
  for (std::size_t i = 0; i < tokens.size(); ++i) vocab.insert_or_assign(std::string(tokens[i]), i);
  return WordPieceTokenizer(std::move(vocab));
}

template <class F>
void WordPieceTokenizer::for_each_piece(std::string_view text, F&& f) const {
  // Words are lower-cased one at a time as the text is split: no case
  // mapping crosses white space (final sigma included), so this is the split
  // of the lower-cased text, without a pass over the whole text up front.
  tokenize::WordLowerer lowerer;
  std::vector<std::size_t> starts;  // character starts of the word, then its end
  std::vector<std::string_view> word_pieces;
  std::string candidate;  // "##" and the remaining text of the word
  base::CancelCounter cancel;
  tokenize::WhitespaceTokenizer{}.for_each(text, [&](std::string_view raw) {
    const std::string_view word = lowerer.lower(raw);
    // Each start may try every remaining end, so the work counted grows with the square of the
    // word's length.
    cancel.add(word.size() * word.size() + 1);
    starts.clear();
    for (std::size_t i = 0; i < word.size();) {
      starts.push_back(i);
      chars::decode(word, i);
    }
    const std::size_t n = starts.size();
    starts.push_back(word.size());
    if (n > kMaxWordChars) {
      f(kUnkToken);
      return;
    }
    word_pieces.clear();
    bool split = true;
    // With only "un" and "##able" in the vocabulary, "unable" is tried at 6, 5, 4, 3 and 2 bytes
    // and yields "un"; the rest then matches at once as "##able", 2 + 4 = 6 bytes.
    for (std::size_t at = 0; at < n;) {
      // Candidates are prefixes of `candidate`: the remaining text, after "##"
      // unless the piece begins the word.
      const std::size_t skip = at == 0 ? kContinuationPrefix.size() : 0;
      candidate.assign(kContinuationPrefix);
      candidate.append(word.substr(starts[at]));
      std::size_t next = at;
      for (std::size_t k = n; k > at; --k) {
        const std::size_t len = kContinuationPrefix.size() + (starts[k] - starts[at]) - skip;
        if (len > longest_token_) continue;
        auto it = vocab_.find(std::string_view(candidate).substr(skip, len));
        if (it != vocab_.end()) {
          // The view is of the vocabulary's own key, since candidate is overwritten in the next
          // round.
          word_pieces.push_back(it->first);
          next = k;
          break;
        }
      }
      // Not even one character matched. Earlier choices are not revisited, and the pieces held
      // back in word_pieces are dropped, so a failed word emits nothing but "[UNK]".
      if (next == at) {
        split = false;
        break;
      }
      at = next;
    }
    if (split) {
      for (std::string_view p : word_pieces) f(p);
    } else {
      f(kUnkToken);
    }
  });
}

std::vector<std::string> WordPieceTokenizer::tokenize_to_pieces(std::string_view text) const {
  std::vector<std::string> pieces;
  for_each_piece(text, [&](std::string_view p) { pieces.emplace_back(p); });
  return pieces;
}

std::vector<std::uint64_t> WordPieceTokenizer::encode(std::string_view text) const {
  std::vector<std::uint64_t> ids;
  for_each_piece(text, [&](std::string_view p) {
    auto it = vocab_.find(p);
    if (it == vocab_.end()) it = vocab_.find(kUnkToken);
    // Other pieces are vocabulary keys, so only "[UNK]" itself can get here.
    if (it == vocab_.end()) throw NlpError::unknown_token(p);
    ids.push_back(it->second);
  });
  return ids;
}

std::string WordPieceTokenizer::decode(const std::vector<std::uint64_t>& ids) const {
  std::string out;
  bool any_word = false;
  for (std::uint64_t id : ids) {
    auto it = inverse_vocab_.find(id);
    const std::string_view token = it == inverse_vocab_.end() ? kUnkToken : std::string_view(it->second);
    if (token.starts_with(kContinuationPrefix)) {
      out.append(token.substr(kContinuationPrefix.size()));
    } else {
      // A leading continuation piece gets no blank but still counts as a word: "##able", "dog"
      // gives "able dog".
      if (any_word) out.push_back(' ');
      out.append(token);
    }
    any_word = true;
  }
  return out;
}

}  // namespace ondrel_nlp::subword
