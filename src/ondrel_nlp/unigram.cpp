#include "ondrel_nlp/unigram.hpp"

#include <algorithm>
#include <limits>

#include "base/cancel.hpp"
#include "base/memory.hpp"
#include "ondrel_nlp/error.hpp"
#include "ondrel_nlp/internal/chars.hpp"

namespace ondrel_nlp::unigram {

UnigramTokenizer::UnigramTokenizer(std::vector<Piece> pieces, std::uint64_t unk_id)
    : pieces_(std::move(pieces)), unk_id_(unk_id) {
  if (pieces_.empty()) throw NlpError::empty_vocabulary();
  if (unk_id_ >= pieces_.size())
    throw NlpError::invalid_parameter("unk_id", "unk_id is out of range of the piece list");
  piece_to_id_.reserve(pieces_.size());
  for (std::size_t i = 0; i < pieces_.size(); ++i) {
    piece_to_id_.insert_or_assign(pieces_[i].first, i);
    longest_piece_ = std::max(longest_piece_, pieces_[i].first.size());
  }
}

namespace {

// Characters (or ids) handled between two questions to the host (Ctrl-C).
constexpr std::size_t kCancelRun = std::size_t{1} << 16;

// n copies of value, written in runs with the host asked between them: the
// tables of a text of tens of millions of characters take gigabytes, and
// their first writing alone takes a good part of a second.
template <class T>
std::vector<T> filled(std::size_t n, const T& value) {
  base::require_elements(n, sizeof(T));
  std::vector<T> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; i += kCancelRun << 4) {
    base::check_cancel();
    out.insert(out.end(), std::min(kCancelRun << 4, n - i), value);
  }
  return out;
}

template <class T>
void release(std::vector<T>& v) {
  std::vector<T>().swap(v);
  base::check_cancel();
}

}  // namespace

// Only substrings no longer than the longest piece are looked up: the others
// cannot match, so the result is that of trying every start, in time linear
// in the text for a fixed piece list.
std::vector<std::uint64_t> UnigramTokenizer::segment(std::string_view text) const {
  if (text.empty()) return {};
  // Reserved for the longest case (one byte a character), so that no
  // growth copies the table in one long step; pages never written cost nothing.
  base::require_elements(text.size() + 1, sizeof(std::size_t));
  std::vector<std::size_t> pos;
  pos.reserve(text.size() + 1);
  for (std::size_t i = 0; i < text.size();) {
    if (pos.size() % kCancelRun == 0) base::check_cancel();
    pos.push_back(i);
    chars::decode(text, i);
  }
  const std::size_t n = pos.size();
  pos.push_back(text.size());
  constexpr double kNone = -std::numeric_limits<double>::infinity();
  std::vector<double> best = filled(n + 1, kNone);
  std::vector<std::pair<std::size_t, std::uint64_t>> back = filled(n + 1, std::pair<std::size_t, std::uint64_t>{0, 0});
  best[0] = 0.0;
  std::size_t first_start = 0;  // the smallest start within reach of e
  base::CancelCounter cancel;
  for (std::size_t e = 1; e <= n; ++e) {
    cancel.add(e - first_start + 1);
    while (pos[e] - pos[first_start] > longest_piece_) ++first_start;
    for (std::size_t s = first_start; s < e; ++s) {
      auto it = piece_to_id_.find(text.substr(pos[s], pos[e] - pos[s]));
      if (it == piece_to_id_.end()) continue;
      const double candidate = best[s] + pieces_[it->second].second;
      if (candidate > best[e]) {
        best[e] = candidate;
        back[e] = {s, it->second};
      }
    }
    if (best[e] == kNone) {
      const double before = best[e - 1] == kNone ? 0.0 : best[e - 1];
      best[e] = before + pieces_[unk_id_].second;
      back[e] = {e - 1, unk_id_};
    }
  }
  // The tables are given back one at a time, with the host asked between
  // them: returning a gigabyte of written pages takes a tenth of a second.
  release(best);
  release(pos);
  std::vector<std::uint64_t> ids;
  ids.reserve(n);  // at most one piece a character
  for (std::size_t e = n;;) {
    if (ids.size() % kCancelRun == 0) base::check_cancel();
    const auto [s, d] = back[e];
    ids.push_back(d);
    if (s == 0) break;
    e = s;
  }
  release(back);
  // Reversed in runs: a long text has tens of millions of pieces.
  const std::size_t m = ids.size();
  for (std::size_t i0 = 0; i0 < m / 2; i0 += kCancelRun << 4) {
    base::check_cancel();
    const std::size_t i1 = std::min(m / 2, i0 + (kCancelRun << 4));
    std::reverse(ids.begin() + i0, ids.begin() + i1);
    std::reverse(ids.end() - i1, ids.end() - i0);
    std::swap_ranges(ids.begin() + i0, ids.begin() + i1, ids.end() - i1);
  }
  return ids;
}

std::vector<std::string> UnigramTokenizer::tokenize_str(std::string_view text) const {
  const std::vector<std::uint64_t> ids = segment(text);
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (std::uint64_t id : ids) {
    if (out.size() % kCancelRun == 0) base::check_cancel();
    out.push_back(pieces_[id].first);
  }
  return out;
}

std::vector<std::uint64_t> UnigramTokenizer::encode(std::string_view text) const {
  const std::vector<std::uint64_t> pieces = segment(text);
  std::vector<std::uint64_t> ids;
  ids.reserve(pieces.size());
  for (std::uint64_t id : pieces) {
    if (ids.size() % kCancelRun == 0) base::check_cancel();
    auto it = piece_to_id_.find(pieces_[id].first);
    ids.push_back(it == piece_to_id_.end() ? unk_id_ : it->second);
  }
  return ids;
}

std::string UnigramTokenizer::decode(const std::vector<std::uint64_t>& ids) const {
  std::string out;
  for (std::uint64_t id : ids) {
    if (id >= pieces_.size()) throw NlpError::invalid_parameter("ids", "piece id out of range");
    out += pieces_[id].first;
  }
  return out;
}

}  // namespace ondrel_nlp::unigram
