// Similarity of two words of a vector table and the untrained word2vec model.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ondrel_nlp/embeddings.hpp"
#include "ondrel_nlp/error.hpp"
#include "ondrel_nlp/similarity.hpp"
#include "ondrel_nlp/word2vec.hpp"

namespace {

namespace on = ondrel_nlp;
using on::NlpError;
using on::embeddings::WordEmbeddings;

// Turns a thrown NlpError into its text so that a test can compare messages; other exception types
// are not caught.
template <class F>
std::string failure(F&& f) {
  try {
    f();
  } catch (const NlpError& e) {
    return e.what();
  }
  return "no error";
}

TEST(WordVectors, SimilarityNamesTheFirstMissingWord) {
  const WordEmbeddings e = WordEmbeddings::from_pairs({{"cat", {1.0, 0.0}}, {"dog", {0.6, 0.8}}});
  // Both vectors have length 1, so the cosine is about 0.6. Exact equality requires the lookup by
  // word to give the very result of the direct call.
  EXPECT_EQ(e.similarity("cat", "dog"), on::similarity::cosine_similarity(*e.get("cat"), *e.get("dog")));
  // Neither word is in the table, and the first one is reported.
  EXPECT_EQ(failure([&] { e.similarity("cow", "emu"); }), "word not found: cow");
  EXPECT_EQ(failure([&] { e.similarity("cat", "emu"); }), "word not found: emu");
}

TEST(WordVectors, UntrainedModelHasNoEmbeddings) {
  const std::optional<WordEmbeddings> none;
  EXPECT_EQ(failure([&] { on::word2vec::trained(none); }), "model not trained");
  const std::optional<WordEmbeddings> some = WordEmbeddings::from_pairs({{"a", {1.0}}});
  // The same address means that no copy is made.
  EXPECT_EQ(&on::word2vec::trained(some), &*some);
}

}  // namespace
