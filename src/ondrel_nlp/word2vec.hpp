#pragma once
// Word vectors learned with negative sampling, in skip-gram or CBOW mode, with
// a constant learning rate and no sub-sampling: deterministic for a corpus,
// configuration and seed.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ondrel_nlp/embeddings.hpp"
#include "ondrel_nlp/internal/string_map.hpp"
#include "voveve_zida/random/rng.hpp"

namespace ondrel_nlp::word2vec {

enum class Word2VecModel : std::uint8_t { SkipGram = 0, Cbow = 1 };

// "cbow", or "skipgram", "skip_gram", "skip-gram", in any letter case;
// refused as "unknown model: <name>" for another name.
Word2VecModel parse_model(std::string_view name);
// The same for the model named to the constructor, whose refusal ends with
// the names to use.
Word2VecModel parse_model_with_hint(std::string_view name);

// The embeddings of a model that training gave them; NotTrained for a model
// without them yet.
const embeddings::WordEmbeddings& trained(const std::optional<embeddings::WordEmbeddings>& model);

struct Word2VecConfig {
  std::uint64_t embedding_dim = 50;
  std::uint64_t window_size = 5;
  std::uint64_t min_count = 1;
  double learning_rate = 0.025;
  std::uint64_t epochs = 5;
  std::uint64_t negative_samples = 5;
  std::uint64_t seed = 42;
  Word2VecModel model = Word2VecModel::SkipGram;
};

class Word2VecTrainer {
 public:
  static constexpr std::size_t kTableSize = 1'000'000;

  explicit Word2VecTrainer(Word2VecConfig config);

  // Throws EmptyInput for no sentences, EmptyVocabulary when no word reaches
  // min_count; a table too large for memory throws std::bad_alloc.
  embeddings::WordEmbeddings train(const std::vector<std::vector<std::string_view>>& corpus);
  embeddings::WordEmbeddings to_embeddings() const;

  const std::vector<std::string>& words() const noexcept { return words_; }
  const std::vector<std::size_t>& negative_table() const noexcept { return negative_table_; }

 private:
  void build_vocabulary(const std::vector<std::vector<std::string_view>>& corpus);
  void cbow_step(const std::vector<std::size_t>& s, std::size_t p, std::size_t start, std::size_t end,
                 std::vector<double>& h, std::vector<double>& e);
  void skipgram_step(const std::vector<std::size_t>& s, std::size_t p, std::size_t start, std::size_t end,
                     std::vector<double>& e);
  void train_target(const double* h, std::size_t target, bool positive, double* e);
  void update_target(const double* h, std::size_t target, bool positive, double score, double* e);
  // The positive target and its negatives for one input vector h.
  void train_pair(const double* h, std::size_t positive, double* e);
  std::size_t draw_negative();

  Word2VecConfig config_;
  internal::StringMap<std::size_t> word_to_index_;
  std::vector<std::string> words_;
  std::vector<double> input_vectors_, output_vectors_;
  std::vector<std::size_t> negative_table_;
  std::size_t vocab_size_ = 0;
  std::vector<std::size_t> targets_;  // scratch of train_pair
  std::vector<double> scores_;
  voveve_zida::random::Rng rng_;
};

}  // namespace ondrel_nlp::word2vec
