/*
 * Fits a topic model by Gibbs sampling: every token occurrence holds one topic, which each sweep
 * redraws from the counts of the other tokens. fit numbers the words, assigns random topics, runs
 * the sweeps and then moves its tables into the members. The query methods turn those counts into
 * smoothed probabilities. The count tables are flat with K topics to a row, so word w and topic z
 * meet at w * K + z.
 */
#include "ondrel_nlp/lda.hpp"

#include <new>
#include <string>

#include "base/cancel.hpp"
#include "base/memory.hpp"
#include "base/sort.hpp"
#include "ondrel_nlp/error.hpp"

namespace ondrel_nlp::lda {

namespace {

// Throws when the product overflows or exceeds what a vector can hold; a wrapped size would give a
// small table that later indexing overruns. cols is compared with SIZE_MAX before the cast so that
// no bits are lost.
std::size_t table_size(std::size_t rows, std::uint64_t cols) {
  std::size_t n = 0;
  if (cols > SIZE_MAX || __builtin_mul_overflow(rows, static_cast<std::size_t>(cols), &n) ||
      n > std::vector<std::uint64_t>().max_size())
    throw std::bad_alloc();
  return n;
}

}  // namespace

void LdaModel::fit(const Documents& documents) {
  if (documents.empty()) throw NlpError::empty_input();
  if (config_.n_topics == 0) throw NlpError::invalid_parameter("n_topics", "must be at least 1");
  const std::uint64_t K64 = config_.n_topics;

  // Built aside and moved in at the end, so that a failed allocation leaves
  // the vocabulary and the tables of the last fit consistent.
  std::vector<std::string> vocab;
  internal::StringMap<std::size_t> word_to_id;
  std::vector<std::vector<std::size_t>> ids(documents.size());
  for (std::size_t d = 0; d < documents.size(); ++d) {
    ids[d].reserve(documents[d].size());
    for (std::string_view token : documents[d]) {
      // Ids follow first appearance: the documents (a, b) and (b, c) become (0, 1) and (1, 2).
      auto it = word_to_id.find(token);
      if (it == word_to_id.end()) {
        vocab.emplace_back(token);
        it = word_to_id.emplace(vocab.back(), vocab.size() - 1).first;
      }
      ids[d].push_back(it->second);
    }
  }
  const std::size_t V = vocab.size();
  // Happens when every document is empty, as a single token is enough to create a word.
  if (V == 0) {
    // The earlier tables stay; with no vocabulary the topic queries report
    // that the model is not fitted.
    vocab_.clear();
    word_to_id_.clear();
    throw NlpError::empty_vocabulary();
  }

  const std::size_t D = documents.size();
  // The word-topic and document-topic counts, the topic totals and the
  // sampling weights, asked for together before any is allocated.
  const std::uint64_t cells = base::bytes_plus(base::bytes_plus(base::bytes_for(V, K64), base::bytes_for(D, K64)),
                                               base::bytes_for(K64, 2));
  // For 1000 words, 50 documents and 10 topics this is 10000 + 500 + 20 cells of 8 bytes; the 20
  // are topic_counts and p.
  base::require_memory(base::bytes_for(cells, sizeof(std::uint64_t)),
                       "topic tables of " + std::to_string(K64) + " topics over " + std::to_string(V) + " words and " +
                           std::to_string(D) + " documents");
  std::vector<std::uint64_t> topic_word(table_size(V, K64));
  // Lossless, because table_size has already thrown if K64 does not fit.
  const auto K = static_cast<std::size_t>(K64);
  std::vector<std::uint64_t> topic_counts(K), doc_topic(table_size(D, K64));
  std::vector<std::vector<std::uint64_t>> assignments(D);
  std::vector<double> p(K);

  // All draws come from this one generator, so reordering the loops below changes the result for a
  // given seed.
  XorShift64 rng(config_.seed);
  for (std::size_t d = 0; d < D; ++d) {
    assignments[d].reserve(ids[d].size());
    for (std::size_t w : ids[d]) {
      // From here on each token is counted once in each of the three tables, under its assigned
      // topic. The sweeps depend on this.
      const auto z = static_cast<std::size_t>(rng.next() % K64);
      assignments[d].push_back(z);
      ++topic_word[w * K + z];
      ++topic_counts[z];
      ++doc_topic[d * K + z];
    }
  }

  const double alpha = config_.alpha, beta = config_.beta;
  const double v_beta = static_cast<double>(V) * beta;
  base::CancelCounter cancel;
  for (std::uint64_t sweep = 0; sweep < config_.n_iterations; ++sweep)
    for (std::size_t d = 0; d < D; ++d) {
      std::uint64_t* doc_row = doc_topic.data() + d * K;
      for (std::size_t i = 0; i < ids[d].size(); ++i) {
        cancel.add(K);
        const std::size_t w = ids[d][i];
        const std::size_t z = assignments[d][i];
        // Takes the token out of the counts so that its new topic is weighed against the other
        // tokens only. None of the three can drop below zero, since the token was counted under z.
        --topic_word[w * K + z];
        --topic_counts[z];
        --doc_row[z];
        const std::uint64_t* word_row = topic_word.data() + w * K;
        double total = 0.0;
        for (std::size_t k = 0; k < K; ++k) {
          // With 2 tokens of the document and 3 of the word in topic k, 10 tokens in the topic,
          // alpha 0.1, beta 0.01 and 100 words, the weight is 2.1 * 3.01 / 11, about 0.575. The
          // weights need not sum to 1, as the draw is scaled by total.
          p[k] = (static_cast<double>(doc_row[k]) + alpha) * (static_cast<double>(word_row[k]) + beta) /
                 (static_cast<double>(topic_counts[k]) + v_beta);
          total += p[k];
        }
        double r = rng.next_f64() * total;
        // Stays the last topic if rounding or a NaN weight keeps r from reaching zero. Otherwise,
        // for weights (1, 2, 1) and r = 2.5, r falls to 1.5 and then to -0.5, which picks topic 1.
        std::size_t chosen = K - 1;
        for (std::size_t k = 0; k < K; ++k) {
          r -= p[k];
          if (r <= 0.0) {
            chosen = k;
            break;
          }
        }
        // Counts the token again under its new topic, restoring the tables before the next token
        // is taken out.
        assignments[d][i] = chosen;
        ++topic_word[w * K + chosen];
        ++topic_counts[chosen];
        ++doc_row[chosen];
      }
    }

  // Until this point a fit with a non-empty vocabulary has changed no table, so the members are
  // replaced together.
  vocab_ = std::move(vocab);
  word_to_id_ = std::move(word_to_id);
  topic_word_counts_ = std::move(topic_word);
  topic_counts_ = std::move(topic_counts);
  doc_topic_counts_ = std::move(doc_topic);
  assignments_ = std::move(assignments);
  documents_ = D;
}

std::vector<LdaModel::Weighted> LdaModel::topic_word_distribution(std::uint64_t topic) const {
  if (topic >= config_.n_topics) throw NlpError::invalid_parameter("topic", "topic index out of range");
  const std::size_t V = vocab_.size();
  if (V == 0) throw NlpError::not_fitted();
  const auto t = static_cast<std::size_t>(topic);
  const auto K = static_cast<std::size_t>(config_.n_topics);
  const double beta = config_.beta;
  // Equals the sum of the numerators over all words, so the probabilities add up to 1 apart from
  // rounding.
  const double denominator = beta * static_cast<double>(V) + static_cast<double>(topic_counts_[t]);
  // Sorts word ids instead of strings, so each word is copied once, in its final place. Equal
  // probabilities keep id order.
  std::vector<std::pair<std::size_t, double>> order(V);
  for (std::size_t w = 0; w < V; ++w)
    order[w] = {w, (static_cast<double>(topic_word_counts_[w * K + t]) + beta) / denominator};
  // Descending; a NaN probability ties with everything.
  base::sort::stable_merge_sort(order, [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<Weighted> out;
  out.reserve(V);
  for (const auto& [w, prob] : order) out.emplace_back(vocab_[w], prob);
  return out;
}

std::vector<LdaModel::Weighted> LdaModel::top_words(std::uint64_t topic, std::uint64_t n) const {
  auto all = topic_word_distribution(topic);
  // An n beyond the vocabulary returns the whole list.
  if (n < all.size()) all.resize(static_cast<std::size_t>(n));
  return all;
}

std::vector<double> LdaModel::document_topic_distribution(std::uint64_t doc_idx) const {
  if (doc_idx >= documents_) throw NlpError::invalid_parameter("doc_idx", "document index out of range");
  const auto K = static_cast<std::size_t>(config_.n_topics);
  const std::uint64_t* row = doc_topic_counts_.data() + static_cast<std::size_t>(doc_idx) * K;
  // Each token adds one to a single topic, so the row sum is the document's length.
  std::uint64_t length = 0;
  for (std::size_t k = 0; k < K; ++k) length += row[k];
  const double alpha = config_.alpha;
  // Counts (3, 1) with alpha 0.5 give 3.5 / 5 = 0.7 and 1.5 / 5 = 0.3. An empty document with a
  // positive alpha gives every topic 1 / K.
  const double denominator = alpha * static_cast<double>(K) + static_cast<double>(length);
  std::vector<double> out(K);
  for (std::size_t k = 0; k < K; ++k) out[k] = (static_cast<double>(row[k]) + alpha) / denominator;
  return out;
}

}  // namespace ondrel_nlp::lda
