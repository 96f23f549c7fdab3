// What Python cannot reach: tensors that are not one-dimensional, ill-formed
// UTF-8 (a Python str always converts to valid UTF-8), vocabularies whose
// tokens share an id, the stemmer's measure and wrapped core errors; word
// vectors read without their Python classes.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ondrel_nlp/embeddings.hpp"
#include "ondrel_nlp/error.hpp"
#include "ondrel_nlp/similarity.hpp"
#include "ondrel_nlp/stem.hpp"
#include "ondrel_nlp/text.hpp"
#include "ondrel_nlp/tokenize.hpp"
#include "ondrel_nlp/unigram.hpp"
#include "ondrel_nlp/subword.hpp"
#include "ondrel_nlp/word2vec.hpp"

using ondrel_nlp::NlpError;
using voveve_zida::Tensor;

namespace {

// Runs f and returns the text of the NlpError it throws, or "no error" if it returns normally. An
// exception of another type passes through and fails the calling test.
template <class F>
std::string failure(F&& f) {
  try {
    f();
  } catch (const NlpError& e) {
    return e.what();
  }
  return "no error";
}

}  // namespace

TEST(NlpSimilarity, CosineChecksDimensionsBeforeLengths) {
  // The pair is wrong in two ways, in dimensions and in length, so the message shows which check
  // comes first. Both argument orders are tried because either operand may be the 2-D one.
  const auto m = Tensor<double>::from_vec({1, 2, 3, 4}, {2, 2});
  const auto v = Tensor<double>::from_vec({1, 2, 3}, {3});
  EXPECT_EQ(failure([&] { ondrel_nlp::similarity::cosine_similarity(m, v); }),
            "invalid parameter `vectors`: expected 1-D tensors");
  EXPECT_EQ(failure([&] { ondrel_nlp::similarity::cosine_similarity(v, m); }),
            "invalid parameter `vectors`: expected 1-D tensors");
}

TEST(NlpError, WrapsCoreErrorsWithTheirText) {
  try {
    // Two values cannot fill a shape of three, which makes the core library throw its own error
    // type.
    Tensor<double>::from_vec({1, 2}, {3});
    FAIL() << "no core error";
  } catch (const voveve_zida::CoreError& c) {
    const NlpError e = NlpError::core(c);
    EXPECT_EQ(e.kind(), NlpError::Kind::CoreError);
    EXPECT_EQ(std::string(e.what()), "core error: " + c.display());
  }
}

// An ill-formed sequence is one character that is neither a letter nor white
// space; nothing reads past the text.
TEST(NlpUtf8, IllFormedSequencesCountAsOneSeparator) {
  // The literal is split after \xFF because e and f are hex digits and would be read as part of
  // the escape. The text holds a two-byte lead followed by a space, a three-byte sequence without
  // its last byte, a byte that UTF-8 never uses, and a four-byte lead at the very end, where
  // trusting the lead byte would run past the text.
  const std::string text = "ab\xC3 cd\xE2\x82 \xFF" "ef\xF0";
  // The words come back as string views, so the text is a named string that outlives them.
  const auto words = ondrel_nlp::tokenize::WordTokenizer{false}.tokenize_borrowed(text);
  EXPECT_EQ(words, (std::vector<std::string_view>{"ab", "cd", "ef"}));
  EXPECT_EQ(ondrel_nlp::tokenize::CharTokenizer{}.tokenize("a\xC3").size(), 2u);
  EXPECT_EQ(ondrel_nlp::text::levenshtein("a\xFF", "a"), 1u);
  // The stray byte and the space after it collapse into a single space.
  EXPECT_EQ(ondrel_nlp::text::normalize("A\xFF b"), "a b");
  const ondrel_nlp::unigram::UnigramTokenizer u({{"?", -1.0}, {"a", -1.0}}, 0);
  // The two bytes of the cut-off sequence give one "?", the entry at index 0, and not one for each
  // byte.
  EXPECT_EQ(u.tokenize_str("a\xE2\x82"), (std::vector<std::string>{"a", "?"}));
}

TEST(NlpStem, MeasureCountsVowelConsonantPairs) {
  struct Case {
    const char* word;
    std::size_t m;
    bool cvc;
  };
  // The measure counts runs of vowels followed by runs of consonants: tr-ou-bl-e gives 1, and the
  // final s of "troubles" closes a second pair. A y after a consonant counts as a vowel, so "by"
  // gives 0; "cyy" also gives 0, so its second y is not taken for a consonant. "snow" and "box"
  // end in consonant, vowel, consonant but are refused for their final w and x, while "hop"
  // passes.
  for (const Case& c : {Case{"", 0, false}, Case{"tr", 0, false}, Case{"tree", 0, false}, Case{"by", 0, false},
                        Case{"trouble", 1, false}, Case{"oats", 1, false}, Case{"ivy", 1, false}, Case{"hop", 1, true},
                        Case{"troubles", 2, true}, Case{"private", 2, false}, Case{"cyy", 0, false},
                        Case{"snow", 1, false}, Case{"box", 1, false}, Case{"t\xC3\xA9t", 0, false}}) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(ondrel_nlp::stem::measure(c.word), c.m);
    EXPECT_EQ(ondrel_nlp::stem::ends_cvc(c.word), c.cvc);
  }
}

TEST(NlpWordPiece, SharedIdsDecodeAsOneOfTheirTokens) {
  ondrel_nlp::subword::WordPieceTokenizer::Vocab vocab;
  vocab.emplace("a", 0);
  vocab.emplace("b", 0);
  vocab.emplace("[UNK]", 1);
  const auto t = ondrel_nlp::subword::WordPieceTokenizer::from_vocab(std::move(vocab));
  const std::string d = t.decode({0});
  // Id 0 belongs to both tokens, so either is a correct answer and the test must not depend on
  // which one is kept.
  EXPECT_TRUE(d == "a" || d == "b") << d;
  // The size counts tokens, not distinct ids, of which there are two.
  EXPECT_EQ(t.vocab_size(), 3u);
  EXPECT_EQ(failure([] { ondrel_nlp::subword::WordPieceTokenizer::from_vocab({}); }), "vocabulary is empty");
}

TEST(WordVectors, SimilarityNamesTheFirstMissingWord) {
  using ondrel_nlp::embeddings::WordEmbeddings;
  const WordEmbeddings e = WordEmbeddings::from_pairs({{"cat", {1.0, 0.0}}, {"dog", {0.6, 0.8}}});
  EXPECT_EQ(e.similarity("cat", "dog"), ondrel_nlp::similarity::cosine_similarity(*e.get("cat"), *e.get("dog")));
  // Both words are missing here, so the message shows that the first argument is looked up first.
  EXPECT_EQ(failure([&] { e.similarity("cow", "emu"); }), "word not found: cow");
  EXPECT_EQ(failure([&] { e.similarity("cat", "emu"); }), "word not found: emu");
}

TEST(WordVectors, UntrainedModelHasNoEmbeddings) {
  using ondrel_nlp::embeddings::WordEmbeddings;
  const std::optional<WordEmbeddings> none;
  EXPECT_EQ(failure([&] { ondrel_nlp::word2vec::trained(none); }), "model not trained");
  const std::optional<WordEmbeddings> some = WordEmbeddings::from_pairs({{"a", {1.0}}});
  // Comparing addresses proves that the stored embeddings themselves are returned, not a copy.
  EXPECT_EQ(&ondrel_nlp::word2vec::trained(some), &*some);
}
