#include "ondrel_nlp/text.hpp"

#include <algorithm>
#include <string>
#include <unordered_map>

#include "base/cancel.hpp"
#include "base/memory.hpp"
#include "base/unicode.hpp"
#include "ondrel_nlp/internal/chars.hpp"
#include "ondrel_nlp/tokenize.hpp"

namespace ondrel_nlp::text {

const std::array<std::string_view, kStopwordCount> STOPWORDS = {
    "a",         "about",    "above",     "after",      "again",      "against",  "all",      "am",
    "an",        "and",      "any",       "are",        "aren't",     "as",       "at",       "be",
    "because",   "been",     "before",    "being",      "below",      "between",  "both",     "but",
    "by",        "can",      "can't",     "cannot",     "could",      "couldn't", "did",      "didn't",
    "do",        "does",     "doesn't",   "doing",      "don't",      "down",     "during",   "each",
    "few",       "for",      "from",      "further",    "get",        "got",      "had",      "hadn't",
    "has",       "hasn't",   "have",      "haven't",    "having",     "he",       "her",      "here",
    "hers",      "herself",  "him",       "himself",    "his",        "how",      "i",        "if",
    "in",        "into",     "is",        "isn't",      "it",         "it's",     "its",      "itself",
    "just",      "let's",    "me",        "might",      "more",       "most",     "mustn't",  "my",
    "myself",    "no",       "nor",       "not",        "of",         "off",      "on",       "once",
    "only",      "or",       "other",     "ought",      "our",        "ours",     "ourselves", "out",
    "over",      "own",      "same",      "shan't",     "she",        "should",   "shouldn't", "so",
    "some",      "such",     "than",      "that",       "the",        "their",    "theirs",   "them",
    "themselves", "then",    "there",     "these",      "they",       "this",     "those",    "through",
    "to",        "too",      "under",     "until",      "up",         "very",     "was",      "wasn't",
    "we",        "were",     "weren't",   "what",       "when",       "where",    "which",    "while",
    "who",       "whom",     "why",       "will",       "with",       "won't",    "would",    "wouldn't",
    "you",       "your",     "yours",     "yourself",   "yourselves",
    // Common words that carry little meaning on their own.
    "also",      "back",     "even",      "first",      "go",         "going",    "good",     "great",
    "know",      "like",     "look",      "make",       "much",       "new",      "now",      "old",
    "one",       "people",   "really",    "right",      "say",        "see",      "still",    "take",
    "tell",      "think",    "time",      "two",        "us",         "use",      "want",     "way",
    "well",      "work",
};

namespace {

bool is_entry(std::string_view lowered) {
  return std::find(STOPWORDS.begin(), STOPWORDS.end(), lowered) != STOPWORDS.end();
}

}  // namespace

bool is_stopword(std::string_view word) {
  std::string lowered;
  if (chars::is_ascii(word)) {
    chars::append_ascii_lower(lowered, word);
  } else {
    base::unicode::CaseMapper mapper;
    mapper.append_lower(lowered, word);
  }
  return is_entry(lowered);
}

std::vector<std::string_view> remove_stopwords(const std::vector<std::string_view>& tokens) {
  std::vector<std::string_view> kept;
  tokenize::WordLowerer lower;
  base::CancelCounter cancel;
  for (std::string_view t : tokens) {
    cancel.add(t.size() + 1);
    if (!is_entry(lower.lower(t))) kept.push_back(t);
  }
  return kept;
}

std::string normalize(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0, next_check = tokenize::kCheckBytes;
  while (i < text.size()) {
    if (i >= next_check) {
      base::check_cancel();
      next_check = i + tokenize::kCheckBytes;
    }
    const char32_t c = chars::decode(text, i);
    if (chars::is_word(c))
      chars::append_utf8(out, chars::lower_first(c));
    else if (chars::is_space(c))
      out.push_back(' ');
  }
  return out;
}

std::vector<std::vector<std::string_view>> ngrams(const std::vector<std::string_view>& tokens, std::size_t n) {
  std::vector<std::vector<std::string_view>> groups;
  if (n == 0 || n > tokens.size()) return groups;
  base::require_memory(base::bytes_for(tokens.size() - n + 1,
                                       base::bytes_plus(sizeof(groups[0]), base::bytes_for(n, sizeof(std::string_view)))),
                       std::to_string(tokens.size() - n + 1) + " n-grams of " + std::to_string(n) + " tokens");
  groups.reserve(tokens.size() - n + 1);
  base::CancelCounter cancel;
  for (std::size_t i = 0; i + n <= tokens.size(); ++i)
    cancel.add(n), groups.emplace_back(tokens.begin() + static_cast<std::ptrdiff_t>(i),
                        tokens.begin() + static_cast<std::ptrdiff_t>(i + n));
  return groups;
}

std::vector<std::vector<std::uint64_t>> pad_sequences(const std::vector<std::vector<std::uint64_t>>& sequences,
                                                      std::size_t max_len, std::uint64_t pad_value) {
  const std::uint64_t row_bytes = base::bytes_plus(sizeof(std::vector<std::uint64_t>),
                                                   base::bytes_for(max_len, sizeof(std::uint64_t)));
  base::require_memory(base::bytes_for(sequences.size(), row_bytes),
                       std::to_string(sequences.size()) + " padded sequences of " + std::to_string(max_len) + " ids");
  std::vector<std::vector<std::uint64_t>> out;
  out.reserve(sequences.size());
  base::CancelCounter cancel;
  for (const auto& s : sequences) {
    cancel.add(max_len + 1);
    std::vector<std::uint64_t> row(max_len, pad_value);
    std::copy_n(s.begin(), std::min(s.size(), max_len), row.begin());
    out.push_back(std::move(row));
  }
  return out;
}

std::u32string decode_all(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) out.push_back(chars::decode(s, i));
  return out;
}

namespace {

constexpr std::size_t kWordBits = 64;
// Up to this many blocks of 64 rows the carry chain of a column is short and
// plain column order is fastest; beyond it the blocks advance on anti-diagonals.
constexpr std::size_t kFewBlocks = 3;
// Columns (or anti-diagonal steps) between checks for a stop: a few thousand
// keep the test off the inner loop and the wait far below a millisecond.
constexpr std::size_t kColumnsPerCheck = 4096;
using Word = std::uint64_t;

// Bit masks of where each character occurs in the pattern, block by block:
// ASCII from a table, other characters through a map.
class PatternMasks {
 public:
  template <class C>
  PatternMasks(std::basic_string_view<C> p, std::size_t blocks)
      : blocks_(blocks), ascii_(128 * blocks, 0), absent_(blocks, 0) {
    for (std::size_t i = 0; i < p.size(); ++i) {
      Word* row = row_for_insert(p[i]);
      row[i / kWordBits] |= Word{1} << (i % kWordBits);
    }
  }
  const Word* row(char32_t c) const {
    if (c < 128) return &ascii_[c * blocks_];
    auto it = other_index_.find(c);
    return it == other_index_.end() ? absent_.data() : &other_[it->second * blocks_];
  }

 private:
  Word* row_for_insert(char32_t c) {
    if (c < 128) return &ascii_[c * blocks_];
    auto [it, added] = other_index_.try_emplace(c, other_index_.size());
    if (added) other_.resize(other_.size() + blocks_, 0);
    return &other_[it->second * blocks_];
  }

  std::size_t blocks_;
  std::vector<Word> ascii_;
  std::unordered_map<char32_t, std::size_t> other_index_;
  std::vector<Word> other_;
  std::vector<Word> absent_;  // the masks of a character not in the pattern
};

// Vertical deltas of 64 rows of the current column: +1 where pv is set, -1
// where mv is.
struct Deltas {
  Word pv = ~Word{0};
  Word mv = 0;
};

// Advances one block over one text character with match mask eq, given the
// horizontal delta entering at its top row as two carry bits (+1: hp_in, -1:
// hn_in). Returns the horizontal delta bits of every row before the shift.
inline void advance_block(Deltas& v, Word eq, Word hp_in, Word hn_in, Word& hp, Word& hn) {
  const Word x = eq | hn_in;
  const Word d0 = (((x & v.pv) + v.pv) ^ v.pv) | x | v.mv;
  hp = v.mv | ~(d0 | v.pv);
  hn = d0 & v.pv;
  const Word hp_shifted = (hp << 1) | hp_in;
  const Word hn_shifted = (hn << 1) | hn_in;
  v.pv = hn_shifted | ~(d0 | hp_shifted);
  v.mv = hp_shifted & d0;
}

// Bit-parallel over the pattern (the shorter sequence), 64 rows per machine
// word; the result equals that of the two-row table. C is char for ASCII
// text (one byte per character) and char32_t otherwise.
template <class C>
std::size_t bit_parallel(std::basic_string_view<C> a, std::basic_string_view<C> b) {
  // Common ends never change the distance.
  while (!a.empty() && !b.empty() && a.front() == b.front()) {
    a.remove_prefix(1);
    b.remove_prefix(1);
  }
  while (!a.empty() && !b.empty() && a.back() == b.back()) {
    a.remove_suffix(1);
    b.remove_suffix(1);
  }
  if (a.size() > b.size()) std::swap(a, b);
  const std::size_t m = a.size();
  if (m == 0) return b.size();
  const std::size_t blocks = (m + kWordBits - 1) / kWordBits;
  const PatternMasks masks(a, blocks);
  const unsigned last_bit = static_cast<unsigned>((m - 1) % kWordBits);
  constexpr unsigned kTop = kWordBits - 1;
  std::size_t score = m;
  const std::size_t n = b.size();
  if (blocks <= kFewBlocks) {
    // Column by column; the carry runs down the few blocks of each column.
    Deltas v[kFewBlocks];
    const std::size_t last = blocks - 1;
    for (std::size_t j0 = 0; j0 < n; j0 += kColumnsPerCheck) {
      base::check_cancel();
      const std::size_t j1 = std::min(n, j0 + kColumnsPerCheck);
      for (std::size_t j = j0; j < j1; ++j) {
        const Word* const eq = masks.row(static_cast<char32_t>(b[j]));
        // The top boundary row grows by one per column: a +1 enters block 0.
        Word hp_carry = 1, hn_carry = 0, hp = 0, hn = 0;
        for (std::size_t k = 0; k < last; ++k) {
          advance_block(v[k], eq[k], hp_carry, hn_carry, hp, hn);
          hp_carry = hp >> kTop;
          hn_carry = hn >> kTop;
        }
        advance_block(v[last], eq[last], hp_carry, hn_carry, hp, hn);
        score += (hp >> last_bit) & 1;
        score -= (hn >> last_bit) & 1;
      }
    }
    return score;
  }
  // Anti-diagonal order: at step t block k advances over column t - k. It
  // needs block k - 1 at the same column (one step earlier) and itself at the
  // column before, so the blocks of one step are independent and the carry
  // chains of neighbouring blocks overlap instead of running one after another.
  struct State {
    Deltas v;
    Word hp_in = 0, hn_in = 0;  // the delta entering at the top, for its next column
  };
  std::vector<State> state(blocks);
  state[0].hp_in = 1;  // the top boundary row grows by one per column
  std::vector<const Word*> eq(n);
  for (std::size_t j = 0; j < n; ++j) eq[j] = masks.row(static_cast<char32_t>(b[j]));
  const std::size_t last = blocks - 1;
  const std::size_t steps = n + blocks - 1;
  for (std::size_t t0 = 0; t0 < steps; t0 += kColumnsPerCheck) {
    base::check_cancel();
    const std::size_t t1 = std::min(steps, t0 + kColumnsPerCheck);
    for (std::size_t t = t0; t < t1; ++t) {
      const std::size_t k_lo = t >= n ? t - n + 1 : 0;
      const std::size_t k_hi = std::min(last, t);
      // Descending, so that block k + 1 takes its carry before block k replaces it.
      if (k_hi == last) {
        State& st = state[last];
        Word hp = 0, hn = 0;
        advance_block(st.v, eq[t - last][last], st.hp_in, st.hn_in, hp, hn);
        score += (hp >> last_bit) & 1;
        score -= (hn >> last_bit) & 1;
      }
      const std::size_t k_top = k_hi == last ? last : k_hi + 1;
      for (std::size_t k = k_top; k-- > k_lo;) {
        State& st = state[k];
        Word hp = 0, hn = 0;
        advance_block(st.v, eq[t - k][k], st.hp_in, st.hn_in, hp, hn);
        state[k + 1].hp_in = hp >> kTop;
        state[k + 1].hn_in = hn >> kTop;
      }
  }
  }
  return score;
}

}  // namespace

std::size_t levenshtein_chars(std::u32string_view a, std::u32string_view b) { return bit_parallel(a, b); }

std::size_t levenshtein(std::string_view a, std::string_view b) {
  if (chars::is_ascii(a) && chars::is_ascii(b)) return bit_parallel(a, b);
  return levenshtein_chars(decode_all(a), decode_all(b));
}

}  // namespace ondrel_nlp::text
