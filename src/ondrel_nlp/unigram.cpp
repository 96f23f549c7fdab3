#include "ondrel_nlp/unigram.hpp"

#include <algorithm>
#include <limits>

#include "base/cancel.hpp"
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

// Only substrings no longer than the longest piece are looked up: the others
// cannot match, so the result is that of trying every start, in time linear
// in the text for a fixed piece list.
std::vector<std::uint64_t> UnigramTokenizer::segment(std::string_view text) const {
  if (text.empty()) return {};
  std::vector<std::size_t> pos;
  for (std::size_t i = 0; i < text.size();) {
    pos.push_back(i);
    chars::decode(text, i);
  }
  const std::size_t n = pos.size();
  pos.push_back(text.size());
  constexpr double kNone = -std::numeric_limits<double>::infinity();
  std::vector<double> best(n + 1, kNone);
  std::vector<std::pair<std::size_t, std::uint64_t>> back(n + 1, {0, 0});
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
  std::vector<std::uint64_t> ids;
  for (std::size_t e = n;;) {
    const auto [s, d] = back[e];
    ids.push_back(d);
    if (s == 0) break;
    e = s;
  }
  std::reverse(ids.begin(), ids.end());
  return ids;
}

std::vector<std::string> UnigramTokenizer::tokenize_str(std::string_view text) const {
  std::vector<std::string> out;
  for (std::uint64_t id : segment(text)) out.push_back(pieces_[id].first);
  return out;
}

std::vector<std::uint64_t> UnigramTokenizer::encode(std::string_view text) const {
  std::vector<std::uint64_t> ids;
  for (std::uint64_t id : segment(text)) {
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
