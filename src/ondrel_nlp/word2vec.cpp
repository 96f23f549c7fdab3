#include "ondrel_nlp/word2vec.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <utility>

#include "base/cancel.hpp"
#include "base/memory.hpp"
#include "base/unicode.hpp"
#include "ondrel_nlp/error.hpp"
#include "voveve_zida/error/error.hpp"

namespace ondrel_nlp::word2vec {

namespace {

// Beyond this score the logistic is taken as exactly 0 or 1.
constexpr double kMaxScore = 6.0;

std::size_t matrix_size(std::size_t rows, std::uint64_t cols) {
  std::size_t n = 0;
  if (cols > SIZE_MAX || __builtin_mul_overflow(rows, static_cast<std::size_t>(cols), &n) ||
      n > std::vector<double>().max_size())
    throw std::bad_alloc();
  return n;
}

}  // namespace

namespace {

std::optional<Word2VecModel> model_named(std::string_view name) {
  std::string lower;
  base::unicode::CaseMapper().append_lower(lower, name);
  if (lower == "cbow") return Word2VecModel::Cbow;
  if (lower == "skipgram" || lower == "skip_gram" || lower == "skip-gram") return Word2VecModel::SkipGram;
  return std::nullopt;
}

Word2VecModel parse_model(std::string_view name, std::string_view hint) {
  if (auto model = model_named(name)) return *model;
  std::string text = "unknown model: ";
  text += name;
  text += hint;
  throw NlpError::refused(std::move(text));
}

}  // namespace

Word2VecModel parse_model(std::string_view name) { return parse_model(name, ""); }
Word2VecModel parse_model_with_hint(std::string_view name) { return parse_model(name, " (use skipgram/cbow)"); }

Word2VecTrainer::Word2VecTrainer(Word2VecConfig config) : config_(config), rng_(config.seed) {}

void Word2VecTrainer::build_vocabulary(const std::vector<std::vector<std::string_view>>& corpus) {
  internal::StringMap<std::uint64_t> counts;
  base::CancelCounter cancel;
  for (const auto& sentence : corpus)
    for (std::string_view word : sentence) {
      cancel.add(word.size() + 1);
      auto it = counts.find(word);
      if (it == counts.end()) it = counts.emplace(std::string(word), 0).first;
      ++it->second;
    }
  std::vector<std::pair<std::string_view, std::uint64_t>> kept;
  for (const auto& [word, count] : counts)
    if (count >= config_.min_count) kept.emplace_back(word, count);
  // std::string_view compares as unsigned bytes, a prefix first.
  std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  word_to_index_.clear();
  words_.clear();
  words_.reserve(kept.size());
  for (std::size_t j = 0; j < kept.size(); ++j) {
    words_.emplace_back(kept[j].first);
    word_to_index_.emplace(words_.back(), j);
  }
  vocab_size_ = words_.size();

  std::vector<double> weight(vocab_size_);
  double total = 0.0;
  for (std::size_t j = 0; j < vocab_size_; ++j) {
    weight[j] = std::pow(static_cast<double>(kept[j].second), 0.75);
    total += weight[j];
  }
  negative_table_.assign(kTableSize, 0);
  std::size_t c = 0;
  double below = 0.0;  // the summed shares of the words before c
  for (std::size_t i = 0; i < kTableSize && vocab_size_ > 0; ++i) {
    const double target = (static_cast<double>(i) + 0.5) / static_cast<double>(kTableSize);
    while (c + 1 < vocab_size_) {
      const double x = below + weight[c] / total;
      if (!(x < target)) break;
      below = x;
      ++c;
    }
    negative_table_[i] = c;
  }
}

std::size_t Word2VecTrainer::draw_negative() {
  const double u = rng_.next_f64();
  auto slot = static_cast<std::size_t>(u * static_cast<double>(kTableSize));
  if (slot >= kTableSize) slot = kTableSize - 1;
  return negative_table_[slot];
}

// One (h, target) pair: the score, the gradient coefficient, the error
// accumulated from the target's old row, then the target's row moved.
// h, e and the output row never overlap (input row or scratch, scratch,
// output matrix), which lets the update loop vectorise.
void Word2VecTrainer::update_target(const double* __restrict h, std::size_t target, bool positive, double s,
                                    double* __restrict e) {
  const std::size_t d = static_cast<std::size_t>(config_.embedding_dim);
  double* __restrict out = output_vectors_.data() + target * d;
  double g;
  if (s > kMaxScore)
    g = positive ? 0.0 : 1.0;
  else if (s < -kMaxScore)
    g = positive ? -1.0 : 0.0;
  else
    g = 1.0 / (1.0 + std::exp(-s)) - (positive ? 1.0 : 0.0);
  const double step = config_.learning_rate * g;
  for (std::size_t k = 0; k < d; ++k) {
    e[k] += out[k] * g;
    out[k] -= h[k] * step;
  }
}

void Word2VecTrainer::train_target(const double* h, std::size_t target, bool positive, double* e) {
  const std::size_t d = static_cast<std::size_t>(config_.embedding_dim);
  const double* out = output_vectors_.data() + target * d;
  double s = 0.0;
  for (std::size_t k = 0; k < d; ++k) s += h[k] * out[k];
  update_target(h, target, positive, s, e);
}

namespace {

// M dot products of h with M rows, each summed in increasing k: the chains
// are independent, so running them side by side hides the add latency
// without changing any sum.
template <std::size_t M>
void interleaved_scores(const double* h, const double* const* rows, std::size_t d, double* scores) {
  double acc[M] = {};
  for (std::size_t k = 0; k < d; ++k)
    for (std::size_t j = 0; j < M; ++j) acc[j] += h[k] * rows[j][k];
  for (std::size_t j = 0; j < M; ++j) scores[j] = acc[j];
}

}  // namespace

void Word2VecTrainer::train_pair(const double* h, std::size_t positive, double* e) {
  // The draws come first: nothing else draws between them, so the stream of
  // the generator is the same as drawing each one before its update.
  targets_.clear();
  targets_.push_back(positive);
  // Many negative draws make one pair long: its own loops check too.
  base::CancelCounter cancel;
  for (std::uint64_t n = 0; n < config_.negative_samples; ++n) {
    cancel.add(1);
    const std::size_t t = draw_negative();
    if (t != positive) targets_.push_back(t);
  }
  // A score reads its target's row before that row's update; with distinct
  // targets no other update touches it, so all scores can be taken first.
  bool distinct = true;
  for (std::size_t a = 0; a < targets_.size() && distinct; ++a) {
    cancel.add(targets_.size() - a);
    for (std::size_t b = a + 1; b < targets_.size(); ++b) distinct &= targets_[a] != targets_[b];
  }
  if (!distinct) {
    for (std::size_t j = 0; j < targets_.size(); ++j) {
      cancel.add(config_.embedding_dim + 1);
      train_target(h, targets_[j], j == 0, e);
    }
    return;
  }
  const std::size_t d = static_cast<std::size_t>(config_.embedding_dim);
  const std::size_t n = targets_.size();
  scores_.resize(n);
  constexpr std::size_t kGroup = 8;
  const double* rows[kGroup];
  for (std::size_t j0 = 0; j0 < n; j0 += kGroup) {
    cancel.add(kGroup * (d + 1));
    const std::size_t m = n - j0 < kGroup ? n - j0 : kGroup;
    for (std::size_t j = 0; j < m; ++j) rows[j] = output_vectors_.data() + targets_[j0 + j] * d;
    switch (m) {
      case 8: interleaved_scores<8>(h, rows, d, scores_.data() + j0); break;
      case 7: interleaved_scores<7>(h, rows, d, scores_.data() + j0); break;
      case 6: interleaved_scores<6>(h, rows, d, scores_.data() + j0); break;
      case 5: interleaved_scores<5>(h, rows, d, scores_.data() + j0); break;
      case 4: interleaved_scores<4>(h, rows, d, scores_.data() + j0); break;
      case 3: interleaved_scores<3>(h, rows, d, scores_.data() + j0); break;
      case 2: interleaved_scores<2>(h, rows, d, scores_.data() + j0); break;
      default: interleaved_scores<1>(h, rows, d, scores_.data() + j0); break;
    }
  }
  for (std::size_t j = 0; j < n; ++j) update_target(h, targets_[j], j == 0, scores_[j], e);
}

void Word2VecTrainer::cbow_step(const std::vector<std::size_t>& s, std::size_t p, std::size_t start, std::size_t end,
                                std::vector<double>& h, std::vector<double>& e) {
  const std::size_t d = static_cast<std::size_t>(config_.embedding_dim);
  const std::size_t count = end - start - 1;
  if (count == 0) return;
  const double K = static_cast<double>(count);
  std::fill(h.begin(), h.end(), 0.0);
  for (std::size_t q = start; q < end; ++q) {
    if (q == p) continue;
    const double* in = input_vectors_.data() + s[q] * d;
    for (std::size_t k = 0; k < d; ++k) h[k] += in[k];
  }
  for (std::size_t k = 0; k < d; ++k) h[k] /= K;
  std::fill(e.begin(), e.end(), 0.0);
  train_pair(h.data(), s[p], e.data());
  const double lr = config_.learning_rate;
  for (std::size_t q = start; q < end; ++q) {
    if (q == p) continue;
    double* in = input_vectors_.data() + s[q] * d;
    for (std::size_t k = 0; k < d; ++k) in[k] -= (e[k] * lr) / K;
  }
}

void Word2VecTrainer::skipgram_step(const std::vector<std::size_t>& s, std::size_t p, std::size_t start,
                                    std::size_t end, std::vector<double>& e) {
  const std::size_t d = static_cast<std::size_t>(config_.embedding_dim);
  double* h = input_vectors_.data() + s[p] * d;
  const double lr = config_.learning_rate;
  for (std::size_t q = start; q < end; ++q) {
    if (q == p) continue;
    const std::size_t x = s[q];
    std::fill(e.begin(), e.end(), 0.0);
    train_pair(h, x, e.data());
    for (std::size_t k = 0; k < d; ++k) h[k] -= e[k] * lr;
  }
}

embeddings::WordEmbeddings Word2VecTrainer::train(const std::vector<std::vector<std::string_view>>& corpus) {
  if (corpus.empty()) throw NlpError::empty_input();
  // One pair's targets and scores: a count no memory can hold is refused
  // before the vocabulary is built, not after seconds of drawing.
  base::require_memory(base::bytes_for(base::bytes_plus(config_.negative_samples, 1), sizeof(std::size_t) + sizeof(double)),
                       "negative_samples = " + std::to_string(config_.negative_samples));
  build_vocabulary(corpus);
  if (vocab_size_ == 0) throw NlpError::empty_vocabulary();

  std::size_t cells = 0;
  try {
    base::require_memory(base::bytes_for(base::bytes_for(vocab_size_, config_.embedding_dim), 2 * sizeof(double)),
                         "word vectors of " + std::to_string(vocab_size_) + " x " +
                             std::to_string(config_.embedding_dim));
    cells = matrix_size(vocab_size_, config_.embedding_dim);
  } catch (...) {
    // The old matrices no longer match the vocabulary: leave none behind.
    word_to_index_.clear();
    words_.clear();
    vocab_size_ = 0;
    throw;
  }
  const std::size_t d = static_cast<std::size_t>(config_.embedding_dim);
  std::vector<double> input, output;
  try {
    input.resize(cells);
    output.assign(cells, 0.0);
  } catch (const std::bad_alloc&) {
    word_to_index_.clear();
    words_.clear();
    vocab_size_ = 0;
    throw;
  }
  if (cells > 0) {
    const double scale = 0.5 / static_cast<double>(config_.embedding_dim);
    for (double& v : input) v = (rng_.next_f64() - 0.5) * scale;
  }
  input_vectors_ = std::move(input);
  output_vectors_ = std::move(output);

  std::vector<std::vector<std::size_t>> encoded(corpus.size());
  base::CancelCounter cancel;
  for (std::size_t i = 0; i < corpus.size(); ++i)
    for (std::string_view word : corpus[i]) {
      cancel.add(word.size() + 1);
      const auto it = word_to_index_.find(word);
      if (it != word_to_index_.end()) encoded[i].push_back(it->second);
    }

  std::vector<double> h(d), e(d);
  const std::uint64_t w = config_.window_size;
  for (std::uint64_t epoch = 0; epoch < config_.epochs; ++epoch)
    for (const auto& s : encoded) {
      const std::size_t len = s.size();
      for (std::size_t p = 0; p < len; ++p) {
        const std::size_t start = p < w ? 0 : p - static_cast<std::size_t>(w);
        // A window wider than the sentence stops at its end (no wrap-around).
        const std::size_t end = w >= len - p ? len : p + static_cast<std::size_t>(w) + 1;
        // A position trains its window's pairs, each a pass over d values
        // for its word and each negative draw.
        cancel.add(base::bytes_for(end - start, base::bytes_for(d + 1, base::bytes_plus(config_.negative_samples, 1))));
        if (config_.model == Word2VecModel::Cbow)
          cbow_step(s, p, start, end, h, e);
        else
          skipgram_step(s, p, start, end, e);
      }
    }
  return to_embeddings();
}

embeddings::WordEmbeddings Word2VecTrainer::to_embeddings() const {
  if (vocab_size_ == 0) throw NlpError::empty_vocabulary();
  const std::size_t d = static_cast<std::size_t>(config_.embedding_dim);
  std::vector<double> data(input_vectors_.begin(), input_vectors_.begin() + static_cast<std::ptrdiff_t>(vocab_size_ * d));
  return base::error::rewrap<NlpError>([&] {
    auto t = voveve_zida::Tensor<double>::from_vec(std::move(data), {vocab_size_, d});
    return embeddings::WordEmbeddings(words_, std::move(t));
  });
}

const embeddings::WordEmbeddings& trained(const std::optional<embeddings::WordEmbeddings>& model) {
  if (!model) throw NlpError::not_trained();
  return *model;
}

}  // namespace ondrel_nlp::word2vec
