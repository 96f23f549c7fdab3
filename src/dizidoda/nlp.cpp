// The `nlp` submodule: tokenizers, text utilities, similarity measures,
// vectorizers, sub-word tokenizers, the stemmer, the sentiment analyzer, the
// part-of-speech tagger, entity recogniser, topic model and word vectors of
// the natural-language library. Texts cross as str and are read in place as
// UTF-8 for the length of the call; results are new Python objects. An
// NlpError reaches Python as ValueError with its display text (errors.cpp).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dizidoda/py.hpp"
#include "dizidoda/tensor.hpp"
#include "ondrel_nlp/embeddings.hpp"
#include "ondrel_nlp/lda.hpp"
#include "ondrel_nlp/ner.hpp"
#include "ondrel_nlp/pos.hpp"
#include "ondrel_nlp/sentiment.hpp"
#include "ondrel_nlp/similarity.hpp"
#include "ondrel_nlp/stem.hpp"
#include "ondrel_nlp/text.hpp"
#include "ondrel_nlp/tokenize.hpp"
#include "ondrel_nlp/unigram.hpp"
#include "ondrel_nlp/vectorize.hpp"
#include "ondrel_nlp/word2vec.hpp"
#include "ondrel_nlp/subword.hpp"

namespace dizidoda::nlp {

namespace on = ondrel_nlp;

// The wrappers in this group are plain aggregates holding the library object by value. That is why
// the make functions can return `{}` or a braced library object, and why a wrapper's state ends
// with the wrapper.
struct PyCountVectorizer {
  on::vectorize::CountVectorizer v;
};
// Its term counts are reached through counts(), which yields a CountVectorizer, so vocabulary_dict
// can serve both vectorizers.
struct PyTfidfVectorizer {
  on::vectorize::TfidfVectorizer v;
};
struct PyWordPieceTokenizer {
  on::subword::WordPieceTokenizer t;
};
struct PyUnigramTokenizer {
  on::unigram::UnigramTokenizer t;
};
struct PyPorterStemmer {
  on::stem::PorterStemmer s;
};
struct PySentimentAnalyzer {
  on::sentiment::SentimentAnalyzer a;
};
// Untrained when made by the constructor, trained when made by `train`.
struct PyWord2Vec {
  // Empty means untrained. Lookups go through trained() rather than reading the optional directly;
  // word2vec_repr is the exception and tests it first.
  std::optional<on::embeddings::WordEmbeddings> e;
};
struct PyHmmPosTagger {
  on::pos::HmmPosTagger t;
};
struct PyRuleBasedNer {
  on::ner::RuleBasedNer r;
};
struct PyLda {
  on::lda::LdaModel m;
};
struct PyWordEmbeddings {
  on::embeddings::WordEmbeddings e;
};

// A str argument read in place: the view lives as long as the argument.
// `ascii`: every character is ASCII, and so is every piece of the text.
struct Text {
  // Points into the UTF-8 buffer that the str object itself owns, so it must not be stored beyond
  // the call.
  std::string_view s;
  // Describes the whole text, so one non-ASCII character anywhere makes it false, even if most
  // tokens are plain ASCII.
  bool ascii = false;
};

// A sequence of str (a str itself is refused), each read in place and held
// for the call.
struct TextList {
  // Owning references to the items. They keep the buffers behind `views` alive even if the
  // caller's sequence is changed meanwhile.
  std::vector<py::Ref> held;
  // Filled in step with `held`, one view for each reference. sentences_of may move this vector
  // away, but the references stay behind and keep the text valid.
  std::vector<std::string_view> views;
};

// A sequence of (str, sequence of float) tuples.
using VectorPairs = std::vector<on::embeddings::WordEmbeddings::Pair>;

// A sequence of (str, float) tuples.
using PieceList = std::vector<on::unigram::UnigramTokenizer::Piece>;

namespace {

// Gives a view of the UTF-8 form that CPython caches inside the str object, so no text is copied
// and nothing has to be freed. The view is valid only while someone holds the object.
std::string_view utf8_of(PyObject* o) {
  if (!PyUnicode_Check(o)) py::conversion_error(o, "str");
  Py_ssize_t n = 0;
  // The length is asked for explicitly, so a text with an embedded NUL is not cut short. It counts
  // bytes, not characters: "é" gives 2.
  const char* s = PyUnicode_AsUTF8AndSize(o, &n);
  // A str with a lone surrogate has no UTF-8 form and fails here. Python has already set the
  // exception, so the throw only has to carry it out.
  if (!s) throw py::Error{};
  return {s, static_cast<std::size_t>(n)};
}

}  // namespace

}  // namespace dizidoda::nlp

namespace dizidoda::py {

// An explicit specialisation must be declared before any use that would instantiate the primary
// template. The uses come in register_module and w2v_train, ahead of the definitions at the end,
// so a new class needs its declaration here too.
template <>
void define_class<nlp::PyCountVectorizer>(ClassBuilder<nlp::PyCountVectorizer>& c);
template <>
void define_class<nlp::PyTfidfVectorizer>(ClassBuilder<nlp::PyTfidfVectorizer>& c);
template <>
void define_class<nlp::PyWordPieceTokenizer>(ClassBuilder<nlp::PyWordPieceTokenizer>& c);
template <>
void define_class<nlp::PyUnigramTokenizer>(ClassBuilder<nlp::PyUnigramTokenizer>& c);
template <>
void define_class<nlp::PyPorterStemmer>(ClassBuilder<nlp::PyPorterStemmer>& c);
template <>
void define_class<nlp::PySentimentAnalyzer>(ClassBuilder<nlp::PySentimentAnalyzer>& c);
template <>
void define_class<nlp::PyHmmPosTagger>(ClassBuilder<nlp::PyHmmPosTagger>& c);
template <>
void define_class<nlp::PyRuleBasedNer>(ClassBuilder<nlp::PyRuleBasedNer>& c);
template <>
void define_class<nlp::PyLda>(ClassBuilder<nlp::PyLda>& c);
template <>
void define_class<nlp::PyWord2Vec>(ClassBuilder<nlp::PyWord2Vec>& c);
template <>
void define_class<nlp::PyWordEmbeddings>(ClassBuilder<nlp::PyWordEmbeddings>& c);

// Turns a Python argument into a Text for every bound function that takes one. The view borrows
// from the argument, so no reference is taken here.
template <>
struct From<nlp::Text> {
  static nlp::Text convert(PyObject* o) {
    const std::string_view s = nlp::utf8_of(o);
    // CPython records this flag in the str object when it is created, so asking costs no scan of
    // the text.
    return {s, PyUnicode_IS_ASCII(o) != 0};
  }
};

// Unlike the single-text conversion, this one takes a reference to each item, because the items
// are owned by a sequence that can change while the call runs.
template <>
struct From<nlp::TextList> {
  static nlp::TextList convert(PyObject* o) {
    nlp::TextList list;
    // The length is used only to reserve space; the loop below decides how many items are really
    // stored.
    const auto n = static_cast<std::size_t>(sequence_length(o));
    list.held.reserve(n);
    list.views.reserve(n);
    for_each_item(o, [&](PyObject* item) {
      // An item that is not a str, or has no UTF-8 form, throws here. The references gathered so
      // far are then released with the local list, so no partial list reaches the caller.
      list.views.push_back(nlp::utf8_of(item));
      list.held.push_back(Ref::borrow(item));
    });
    return list;
  }
};

}  // namespace dizidoda::py

namespace dizidoda::nlp {

namespace {

using Ids = std::vector<std::uint64_t>;

// Tokens are mostly ASCII: their str objects skip the UTF-8 decoder.
using py::ascii_str;
using py::str_of;

// Works for vectors of owned strings and of views alike, since each token is turned into its own
// str object before the vector goes away.
template <class S>
py::Ref str_list(const std::vector<S>& tokens) {
  return py::list_of(tokens.size(), [&](std::size_t i) { return str_of(tokens[i]); });
}

// A list of str streamed from a token visitor: each(f) calls f(token).
// Pieces of ASCII text are ASCII and skip the check.
template <class Each>
py::Ref streamed_list(bool ascii, Each&& each) {
  // The number of tokens is unknown until the visitor has finished, so the list starts empty and
  // grows by appending, rather than being sized up front as in str_list.
  py::Ref list = py::Ref::steal(PyList_New(0));
  if (!list) throw py::Error{};
  // The str is made inside the callback, so a token view needs to be valid only until the callback
  // returns. A failing append throws out through the visitor and ends the tokenizing early.
  each([&](std::string_view token) {
    py::Ref s = ascii ? ascii_str(token) : str_of(token);
    // PyList_Append takes its own reference, so releasing `s` at the end of the callback leaves
    // the list as the owner.
    py::check(PyList_Append(list.get(), s.get()));
  });
  return list;
}

// ---- module functions ----

py::Ref word_tokenize(Text text) {
  // The flag of the whole text is applied to every token. That holds as long as the tokenizer
  // makes only ASCII tokens from ASCII text; a change that could emit other characters would have
  // to pass false here.
  return streamed_list(text.ascii, [&](auto&& f) { on::tokenize::WordTokenizer{true}.for_each_owned(text.s, f); });
}
py::Ref char_tokenize(Text text) { return str_list(on::tokenize::CharTokenizer{}.tokenize(text.s)); }
// The size is passed on without a range check, so the tokenizer settles what zero, or a size
// longer than the text, gives.
py::Ref ngram_tokenize(Text text, std::uint64_t n) {
  return str_list(on::tokenize::NGramTokenizer{static_cast<std::size_t>(n)}.tokenize(text.s));
}
// Does not use streamed_list because this tokenizer reports an ASCII flag for each token. In
// "naïve plan" the first word goes through the decoder while "plan" still takes the short way,
// although the text as a whole is not ASCII.
py::Ref whitespace_tokenize(Text text) {
  py::Ref list = py::Ref::steal(PyList_New(0));
  if (!list) throw py::Error{};
  on::tokenize::WhitespaceTokenizer{}.for_each(text.s, [&](std::string_view token, bool ascii) {
    py::Ref s = ascii ? ascii_str(token) : py::to_py(token);
    py::check(PyList_Append(list.get(), s.get()));
  });
  return list;
}

// Each call builds a fresh list, so a caller may edit the result without touching the shared
// STOPWORDS table.
py::Ref stopwords() {
  const auto& words = on::text::STOPWORDS;
  return py::list_of(words.size(), [&](std::size_t i) { return py::to_py(words[i]); });
}
bool is_stopword(Text word) { return on::text::is_stopword(word.s); }
// `tokens` is held by value until str_list has made the new objects, so the result may consist of
// views into the arguments.
py::Ref remove_stopwords(TextList tokens) { return str_list(on::text::remove_stopwords(tokens.views)); }
// The result is nested: the outer list has one entry for each group and each entry is itself a
// list. With n = 2, the tokens a, b, c give [[a, b], [b, c]].
py::Ref ngrams(TextList tokens, std::uint64_t n) {
  const auto groups = on::text::ngrams(tokens.views, static_cast<std::size_t>(n));
  return py::list_of(groups.size(), [&](std::size_t i) { return str_list(groups[i]); });
}
std::uint64_t edit_distance(Text a, Text b) { return on::text::levenshtein(a.s, b.s); }
std::string normalize(Text text) { return on::text::normalize(text.s); }
// The sequences arrive as copied numbers, not as views, so the caller's lists are neither changed
// nor needed after the conversion.
py::Ref pad_sequences(std::vector<Ids> sequences, std::uint64_t max_len, std::uint64_t pad_value) {
  return py::to_py(on::text::pad_sequences(sequences, static_cast<std::size_t>(max_len), pad_value));
}
double cosine_sim(std::vector<double> a, std::vector<double> b) {
  using voveve_zida::Tensor;
  // Both sizes are read before the vectors are moved from. Calling size() next to std::move in the
  // same call could see a vector that is already emptied. A vector of three numbers becomes a
  // tensor of shape {3}.
  const std::size_t na = a.size(), nb = b.size();
  const auto ta = Tensor<double>::from_vec(std::move(a), {na});
  const auto tb = Tensor<double>::from_vec(std::move(b), {nb});
  return on::similarity::cosine_similarity(ta, tb);
}
double jaccard(TextList a, TextList b) { return on::similarity::jaccard_similarity(a.views, b.views); }
double edit_distance_norm(Text a, Text b) { return on::similarity::edit_distance_normalized(a.s, b.s); }

// ---- vectorizers ----

// word -> column, in column order.
py::Ref vocabulary_dict(const on::vectorize::CountVectorizer& v) {
  // Shared by both vectorizers. Builds a new dict, so changes made to it in Python do not reach
  // the fitted vocabulary.
  py::Ref d = py::Ref::steal(PyDict_New());
  const auto& words = v.words();
  // The position of a word in words() is its column in the transformed matrix, so the loop index
  // is the value. Words cat, dog give {"cat": 0, "dog": 1}, and a Python dict keeps that insertion
  // order.
  for (std::size_t j = 0; j < words.size(); ++j) {
    py::Ref key = py::to_py(words[j]), value = py::to_py(j);
    // PyDict_SetItem takes its own references to the key and the value, so both locals may be
    // released at the end of each round.
    py::check(PyDict_SetItem(d.get(), key.get(), value.get()));
  }
  return d;
}

PyCountVectorizer make_count() { return {}; }
// Takes the wrapper by non-const reference because fitting changes it, while the transform
// functions take it const and only read what was learned.
void count_fit(PyCountVectorizer& s, TextList documents) { s.v.fit(documents.views); }
py::Ref count_transform(const PyCountVectorizer& s, TextList documents) {
  return tensor::wrap(s.v.transform(documents.views));
}
// The order matters: transform counts against the vocabulary that fit has just built. Both passes
// read the same views, which `documents` keeps valid until the end of the call.
py::Ref count_fit_transform(PyCountVectorizer& s, TextList documents) {
  s.v.fit(documents.views);
  return tensor::wrap(s.v.transform(documents.views));
}
py::Ref count_vocabulary(const PyCountVectorizer& s) { return vocabulary_dict(s.v); }
bool count_is_fitted(const PyCountVectorizer& s) { return s.v.fitted(); }

std::string count_repr(const PyCountVectorizer& s) {
  // The flag is written in lower case, so a fitted vectorizer of 12 words prints as
  // CountVectorizer(fitted=true, vocab_size=12), not with Python's True.
  return "CountVectorizer(fitted=" + std::string(s.v.fitted() ? "true" : "false") +
         ", vocab_size=" + std::to_string(s.v.vocabulary_size()) + ")";
}

PyTfidfVectorizer make_tfidf() { return {}; }
void tfidf_fit(PyTfidfVectorizer& s, TextList documents) { s.v.fit(documents.views); }
py::Ref tfidf_transform(const PyTfidfVectorizer& s, TextList documents) {
  return tensor::wrap(s.v.transform(documents.views));
}
py::Ref tfidf_fit_transform(PyTfidfVectorizer& s, TextList documents) {
  // Fitting comes first so that the weights used by transform stem from these same documents
  // rather than from an earlier fit.
  s.v.fit(documents.views);
  return tensor::wrap(s.v.transform(documents.views));
}
py::Ref tfidf_vocabulary(const PyTfidfVectorizer& s) { return vocabulary_dict(s.v.counts()); }

// Has no fitted flag, unlike the count vectorizer's text, and takes the size from the inner term
// counts.
std::string tfidf_repr(const PyTfidfVectorizer& s) {
  return "TfidfVectorizer(vocab_size=" + std::to_string(s.v.counts().vocabulary_size()) + ")";
}

// ---- WordPiece ----

PyWordPieceTokenizer make_wordpiece(TextList vocab) {
  // The views last only until the call returns, so whatever the tokenizer keeps of the vocabulary
  // has to be its own copy.
  return {on::subword::WordPieceTokenizer::from_vocab_list(vocab.views)};
}
py::Ref wp_tokenize(const PyWordPieceTokenizer& s, Text text) { return str_list(s.t.tokenize_to_pieces(text.s)); }
py::Ref wp_encode(const PyWordPieceTokenizer& s, Text text) { return py::to_py(s.t.encode(text.s)); }
// The ids come in as a copied vector of unsigned 64-bit numbers. Whether an id belongs to the
// vocabulary is left to the tokenizer.
std::string wp_decode(const PyWordPieceTokenizer& s, Ids ids) { return s.t.decode(ids); }

std::string wordpiece_repr(const PyWordPieceTokenizer& s) {
  return "WordPieceTokenizer(vocab_size=" + std::to_string(s.t.vocab_size()) + ")";
}

// ---- Unigram ----

PyUnigramTokenizer make_unigram(PieceList pieces, std::uint64_t unk_id) {
  // The piece list is taken by value and moved on, so a large vocabulary is not copied a second
  // time. `unk_id` is not compared with the number of pieces here.
  return {on::unigram::UnigramTokenizer(std::move(pieces), unk_id)};
}
py::Ref ug_tokenize(const PyUnigramTokenizer& s, Text text) { return py::to_py(s.t.tokenize_str(text.s)); }
py::Ref ug_encode(const PyUnigramTokenizer& s, Text text) { return py::to_py(s.t.encode(text.s)); }
std::string ug_decode(const PyUnigramTokenizer& s, Ids ids) { return s.t.decode(ids); }
std::uint64_t ug_vocab_size(const PyUnigramTokenizer& s) { return s.t.vocab_size(); }

std::string unigram_repr(const PyUnigramTokenizer& s) {
  return "UnigramTokenizer(vocab_size=" + std::to_string(s.t.vocab_size()) + ")";
}

// ---- Porter ----

PyPorterStemmer make_porter() { return {}; }
std::string porter_stem(const PyPorterStemmer& s, Text word) { return s.s.stem(word.s); }
// The result has one stem for each input word, in the same order, duplicates included. Each stem
// is a temporary that is turned into a str within the same expression.
py::Ref porter_stem_many(const PyPorterStemmer& s, TextList words) {
  const auto& w = words.views;
  return py::list_of(w.size(), [&](std::size_t i) { return str_of(s.s.stem(w[i])); });
}

// ---- sentiment ----

PySentimentAnalyzer make_sentiment() { return {}; }
py::Ref analyze(const PySentimentAnalyzer& s, Text text) {
  const auto score = s.a.analyze(text.s);
  // The keys are part of the Python interface and are named in the doc text of `analyze`, so a
  // renamed key has to be changed in both places.
  return py::to_py(py::Dict().set("polarity", score.polarity).set("positive", score.positive).set("negative", score.negative));
}

// ---- word embeddings ----

py::Ref row_list(const std::optional<voveve_zida::Tensor<double>>& row) {
  if (!row) return py::Ref::borrow(Py_None);
  return py::to_py(row->data());
}

// Gives a list of (str, float) tuples in the order received, without sorting. The embedding
// lookups and the topic model share it, so a change of shape here shows up in all of them.
py::Ref scored_list(const std::vector<on::embeddings::WordEmbeddings::Scored>& scored) {
  return py::list_of(scored.size(), [&](std::size_t i) {
    py::Ref word = str_of(scored[i].first), score = py::to_py(scored[i].second);
    // PyTuple_Pack takes its own references to both items, so `word` and `score` are still
    // released normally. The tuple itself is a new reference, which the Ref below takes over.
    PyObject* pair = PyTuple_Pack(2, word.get(), score.get());
    if (!pair) throw py::Error{};
    return py::Ref::steal(pair);
  });
}

// The views of each list; the strings stay held by `lists` for the call.
std::vector<std::vector<std::string_view>> sentences_of(std::vector<TextList>& lists) {
  // Takes a non-const reference because it empties the lists of their views. A temporary cannot
  // bind to it, which stops a caller from passing lists that would die before the result is used.
  std::vector<std::vector<std::string_view>> out;
  out.reserve(lists.size());
  // Moving a vector of views moves only pointers and lengths; the characters stay in the str
  // objects. Three lists give three inner vectors in the same order, and an empty list gives an
  // empty one.
  for (auto& list : lists) out.push_back(std::move(list.views));
  return out;
}

// The numbers are checked for their types and then not kept: an untrained
// model only answers that it is untrained.
PyWord2Vec make_word2vec(std::uint64_t, std::uint64_t, std::uint64_t, double, std::uint64_t, std::uint64_t,
                         std::uint64_t, Text model) {
  // The parsed value is dropped: the call is made only so that a bad model name is reported on
  // construction.
  on::word2vec::parse_model_with_hint(model.s);
  // Leaves the optional empty. Calling `train` on the class does not fill such an object but
  // returns a new one.
  return {};
}

py::Ref w2v_train(std::vector<TextList> corpus, std::uint64_t embedding_dim, std::uint64_t window_size,
                  std::uint64_t min_count, double learning_rate, std::uint64_t epochs, std::uint64_t negative_samples,
                  std::uint64_t seed, Text model) {
  // The name is parsed before any training starts, so a misspelt one does not cost a full run. The
  // constructor uses a different parser function, so the two may word their errors differently.
  const auto m = on::word2vec::parse_model(model.s);
  // The views inside `sentences` depend on `corpus`, which therefore has to stay alive until
  // train() has returned.
  const auto sentences = sentences_of(corpus);
  // The settings are filled by position and most have the same integer type, so an exchange such
  // as window_size with min_count would compile and train with the wrong values.
  on::word2vec::Word2VecTrainer trainer(
      {embedding_dim, window_size, min_count, learning_rate, epochs, negative_samples, seed, m});
  // As a static method has no instance to fill, the trained result is put into a new wrapper and
  // turned into a Python object here.
  return py::wrap(PyWord2Vec{trainer.train(sentences)});
}

// The gate for lookups on a Word2Vec object. An untrained model gets its error here, so the
// functions below need no test of their own. The reference points into `s` and must not outlive
// it.
const on::embeddings::WordEmbeddings& trained(const PyWord2Vec& s) { return on::word2vec::trained(s.e); }
py::Ref w2v_get(const PyWord2Vec& s, Text word) { return row_list(trained(s).get(word.s)); }
py::Ref w2v_most_similar(const PyWord2Vec& s, Text word, std::uint64_t top_k) {
  return scored_list(trained(s).most_similar(word.s, top_k));
}
py::Ref w2v_analogy(const PyWord2Vec& s, Text a, Text b, Text c, std::uint64_t top_k) {
  return scored_list(trained(s).analogy(a.s, b.s, c.s, top_k));
}
// Asks through trained() as well, so an untrained model raises an error instead of reporting a
// size of zero.
std::uint64_t w2v_vocab_size(const PyWord2Vec& s) { return trained(s).vocab_size(); }
std::uint64_t w2v_embedding_dim(const PyWord2Vec& s) { return trained(s).embedding_dim(); }

std::string word2vec_repr(const PyWord2Vec& s) {
  // Tests the optional itself instead of calling trained(), because printing an object should work
  // before training too.
  if (!s.e) return "Word2Vec(not trained)";
  return "Word2Vec(vocab_size=" + std::to_string(s.e->vocab_size()) + ", dim=" + std::to_string(s.e->embedding_dim()) +
         ")";
}

// There is no untrained state here: the embeddings are complete once the constructor returns, so
// the functions below read them directly.
PyWordEmbeddings make_embeddings(VectorPairs pairs) { return {on::embeddings::WordEmbeddings::from_pairs(pairs)}; }
py::Ref we_get(const PyWordEmbeddings& s, Text word) { return row_list(s.e.get(word.s)); }
py::Ref we_most_similar(const PyWordEmbeddings& s, Text word, std::uint64_t top_k) {
  return scored_list(s.e.most_similar(word.s, top_k));
}
// The order of the three words carries the question, "a is to b as c is to ?", so it must not be
// changed on the way.
py::Ref we_analogy(const PyWordEmbeddings& s, Text a, Text b, Text c, std::uint64_t top_k) {
  return scored_list(s.e.analogy(a.s, b.s, c.s, top_k));
}
// Returns a plain number, so a missing word cannot be answered with None as in we_get; that case
// is left to the library.
double we_similarity(const PyWordEmbeddings& s, Text a, Text b) { return s.e.similarity(a.s, b.s); }
std::uint64_t we_vocab_size(const PyWordEmbeddings& s) { return s.e.vocab_size(); }
std::uint64_t we_embedding_dim(const PyWordEmbeddings& s) { return s.e.embedding_dim(); }

std::string embeddings_repr(const PyWordEmbeddings& s) {
  return "WordEmbeddings(vocab_size=" + std::to_string(s.e.vocab_size()) + ", dim=" + std::to_string(s.e.embedding_dim()) +
         ")";
}

// ---- part-of-speech tagger ----

py::Ref tagged_list(const std::vector<on::pos::HmmPosTagger::Tagged>& tagged) {
  // Makes (word, tag) tuples in text order. The tag is an internal value, and display() turns it
  // into the text Python sees, so Python code depends on that wording.
  return py::list_of(tagged.size(), [&](std::size_t i) {
    py::Ref word = str_of(tagged[i].first), tag = py::to_py(on::pos::display(tagged[i].second));
    PyObject* pair = PyTuple_Pack(2, word.get(), tag.get());
    if (!pair) throw py::Error{};
    return py::Ref::steal(pair);
  });
}

PyHmmPosTagger make_tagger() { return {}; }
// Hands over the raw text and leaves the splitting to the tagger, whereas pos_tag_tokens keeps the
// caller's tokens as they are. The two can differ on the same sentence if the caller splits it
// otherwise.
py::Ref pos_tag(const PyHmmPosTagger& s, Text text) { return tagged_list(s.t.tag_str(text.s)); }
py::Ref pos_tag_tokens(const PyHmmPosTagger& s, TextList tokens) { return tagged_list(s.t.tag(tokens.views)); }

// ---- named entities ----

PyRuleBasedNer make_ner() { return {}; }
void ner_add_entity(PyRuleBasedNer& s, Text entity_type, Text name) {
  // The type text is parsed as an argument, hence before add_entity runs. A type name that is
  // refused leaves the recogniser as it was.
  s.r.add_entity(on::ner::parse_entity_type(entity_type.s), name.s);
}
// Common end of both recognise functions, so they return dicts with the same four keys whatever
// the source of the tokens.
py::Ref entity_dicts(const PyRuleBasedNer& s, const std::vector<std::string_view>& tokens) {
  // Kept in a local because the lambda below refers to its elements while the Python list is being
  // built.
  const auto entities = s.r.recognize(tokens);
  return py::list_of(entities.size(), [&](std::size_t i) {
    const auto& e = entities[i];
    return py::to_py(py::Dict()
                         .set("text", str_of(e.text))
                         .set("type", on::ner::display(e.entity_type))
                         .set("start", e.start)
                         .set("end", e.end));
  });
}
py::Ref ner_recognize(const PyRuleBasedNer& s, TextList tokens) { return entity_dicts(s, tokens.views); }
py::Ref ner_recognize_text(const PyRuleBasedNer& s, Text text) {
  // The temporary token vector lives until the whole expression is done, which covers the call.
  // Splitting is on whitespace only, so in "Paris, today" the first token keeps its comma.
  return entity_dicts(s, on::tokenize::WhitespaceTokenizer{}.tokenize(text.s));
}

// ---- topic model ----

PyLda make_lda(std::uint64_t n_topics, double alpha, double beta, std::uint64_t n_iterations, std::uint64_t seed) {
  // Filled by position in the order of the Python signature. Nothing is learned yet; the topics
  // come from lda_fit.
  return {on::lda::LdaModel({n_topics, alpha, beta, n_iterations, seed})};
}
// `documents` is a named parameter on purpose: sentences_of takes the views out of it, while it
// goes on holding the strings until fit() has returned.
void lda_fit(PyLda& s, std::vector<TextList> documents) { s.m.fit(sentences_of(documents)); }
py::Ref lda_top_words(const PyLda& s, std::uint64_t topic, std::uint64_t n) {
  return scored_list(s.m.top_words(topic, n));
}
// Returns (word, weight) tuples through the same helper as lda_top_words, but takes no limit on
// their number.
py::Ref lda_topic_words(const PyLda& s, std::uint64_t topic) { return scored_list(s.m.topic_word_distribution(topic)); }
// Gives bare numbers rather than pairs, so a topic is identified by its position in the list.
py::Ref lda_document_topics(const PyLda& s, std::uint64_t doc_idx) {
  return py::to_py(s.m.document_topic_distribution(doc_idx));
}
std::uint64_t lda_n_topics(const PyLda& s) { return s.m.n_topics(); }

std::string lda_repr(const PyLda& s) { return "LDA(n_topics=" + std::to_string(s.m.n_topics()) + ")"; }

}  // namespace

// Fills the submodule completely before attaching it. If a registration throws, the parent never
// receives a half-filled `nlp`.
void register_module(py::Module& parent) {
  auto m = py::Module::submodule("nlp");
  // The C++ function is a template argument, so its parameter types choose the conversions at
  // compile time. Names are not part of a function's type, so the signature text must be kept in
  // step by hand.
  m.add_function<&word_tokenize>(
      "word_tokenize", "(text)",
      "Tokenize text into lowercase words, splitting on whitespace and punctuation.\n\nReturns a list of word tokens.");
  m.add_function<&char_tokenize>("char_tokenize", "(text)",
                                 "Tokenize text into individual characters.\n\nReturns a list of single-character strings.");
  m.add_function<&ngram_tokenize>("ngram_tokenize", "(text, n)",
                                  "Tokenize text into character-level n-grams of the given size.\n\nParameters: `text` "
                                  "\xE2\x80\x94 input string, `n` \xE2\x80\x94 n-gram size.\nReturns a list of n-gram strings.");
  m.add_function<&whitespace_tokenize>(
      "whitespace_tokenize", "(text)",
      "Tokenize text by splitting on whitespace only.\n\nReturns a list of whitespace-delimited tokens.");
  m.add_class<PyWordPieceTokenizer>();
  m.add_class<PyUnigramTokenizer>();
  m.add_class<PyPorterStemmer>();
  m.add_function<&stopwords>("stopwords", "()", "Return the default list of English stopwords.");
  m.add_function<&is_stopword>("is_stopword", "(word)", "Check whether a word is in the default English stopword list.");
  m.add_function<&remove_stopwords>("remove_stopwords", "(tokens)", "Remove English stopwords from a list of tokens.");
  m.add_function<&ngrams>("ngrams", "(tokens, n)",
                          "Generate word-level n-grams from a list of tokens.\n\nParameters: `tokens` \xE2\x80\x94 input "
                          "token list, `n` \xE2\x80\x94 n-gram size.\nReturns a list of n-gram groups (each a list of "
                          "strings).");
  m.add_function<&edit_distance>("edit_distance", "(a, b)", "Compute the Levenshtein edit distance between two strings.");
  m.add_function<&normalize>("normalize", "(text)",
                             "Normalize text by lowercasing, stripping extra whitespace, and removing punctuation.");
  m.add_function<&pad_sequences>(
      "pad_sequences", "(sequences, max_len, pad_value)",
      "Pad or truncate integer sequences to a uniform length.\n\nParameters: `sequences` \xE2\x80\x94 list of token-ID "
      "sequences, `max_len` \xE2\x80\x94 target length,\n`pad_value` \xE2\x80\x94 value used for padding shorter sequences.");
  m.add_function<&cosine_sim>("cosine_sim", "(a, b)",
                              "Compute cosine similarity between two f64 vectors. Returns a value in [-1, 1].");
  m.add_function<&jaccard>("jaccard", "(a, b)",
                           "Compute Jaccard similarity between two sets of strings. Returns a value in [0, 1].");
  m.add_function<&edit_distance_norm>("edit_distance_norm", "(a, b)",
                                      "Compute normalized edit distance between two strings. Returns a value in [0, 1].");
  m.add_class<PyCountVectorizer>();
  m.add_class<PyTfidfVectorizer>();
  m.add_class<PyWord2Vec>();
  m.add_class<PyWordEmbeddings>();
  m.add_class<PySentimentAnalyzer>();
  m.add_class<PyHmmPosTagger>();
  m.add_class<PyRuleBasedNer>();
  m.add_class<PyLda>();
  // Has to stay last, as `m` is moved from here and must not receive further functions or classes.
  parent.attach(std::move(m));
}

}  // namespace dizidoda::nlp

namespace dnlp = dizidoda::nlp;

template <>
void dizidoda::py::define_class<dnlp::PyCountVectorizer>(ClassBuilder<dnlp::PyCountVectorizer>& c) {
  c.name("CountVectorizer");
  c.doc("()", "");
  c.constructor<&dnlp::make_count>();
  // The `$self` in the text stands for the wrapper that the bound function takes as its first
  // parameter; the names after it match the remaining parameters.
  c.method<&dnlp::count_fit>("fit", "($self, documents)", "Build the vocabulary from a list of documents.");
  c.method<&dnlp::count_transform>(
      "transform", "($self, documents)",
      "Transform documents into a term-count matrix using the fitted vocabulary.\nReturns a Tensor of shape "
      "(n_documents, vocab_size).");
  c.method<&dnlp::count_fit_transform>(
      "fit_transform", "($self, documents)",
      "Fit the vocabulary and transform documents in a single step.\nReturns a Tensor of shape (n_documents, "
      "vocab_size).");
  // Registered without a signature text, as are the other methods that take nothing besides the
  // instance.
  c.method<&dnlp::count_vocabulary>("vocabulary", "Return the vocabulary mapping (word -> index).");
  c.method<&dnlp::count_is_fitted>("is_fitted", "Return whether the vectorizer has been fitted.");
  c.repr<&dnlp::count_repr>();
}

template <>
void dizidoda::py::define_class<dnlp::PyTfidfVectorizer>(ClassBuilder<dnlp::PyTfidfVectorizer>& c) {
  c.name("TfidfVectorizer");
  c.doc("()", "");
  c.constructor<&dnlp::make_tfidf>();
  c.method<&dnlp::tfidf_fit>("fit", "($self, documents)", "Build the vocabulary and IDF weights from a list of documents.");
  c.method<&dnlp::tfidf_transform>(
      "transform", "($self, documents)",
      "Transform documents into a TF-IDF weighted matrix.\nReturns a Tensor of shape (n_documents, vocab_size).");
  c.method<&dnlp::tfidf_fit_transform>(
      "fit_transform", "($self, documents)",
      "Fit the vocabulary/IDF and transform documents in a single step.\nReturns a Tensor of shape (n_documents, "
      "vocab_size).");
  // Returns the same kind of mapping as CountVectorizer, because both go through vocabulary_dict.
  c.method<&dnlp::tfidf_vocabulary>("vocabulary", "Return the vocabulary mapping (word -> index).");
  c.repr<&dnlp::tfidf_repr>();
}

template <>
void dizidoda::py::define_class<dnlp::PyWordPieceTokenizer>(ClassBuilder<dnlp::PyWordPieceTokenizer>& c) {
  c.name("WordPieceTokenizer");
  c.doc("(vocab)", "");
  c.constructor<&dnlp::make_wordpiece>();
  c.method<&dnlp::wp_tokenize>("tokenize", "($self, text)", "Tokenize text into WordPiece sub-word tokens.");
  c.method<&dnlp::wp_encode>("encode", "($self, text)", "Encode text into a list of vocabulary token IDs.");
  c.method<&dnlp::wp_decode>("decode", "($self, ids)", "Decode a list of token IDs back into a string.");
  c.repr<&dnlp::wordpiece_repr>();
}

template <>
void dizidoda::py::define_class<dnlp::PyUnigramTokenizer>(ClassBuilder<dnlp::PyUnigramTokenizer>& c) {
  c.name("UnigramTokenizer");
  c.doc("(pieces, unk_id)", "");
  c.constructor<&dnlp::make_unigram>();
  c.method<&dnlp::ug_tokenize>("tokenize", "($self, text)", "Tokenize text into sub-word string pieces.");
  c.method<&dnlp::ug_encode>("encode", "($self, text)", "Encode text into a list of piece IDs.");
  c.method<&dnlp::ug_decode>("decode", "($self, ids)", "Decode a list of piece IDs back into a string.");
  c.method<&dnlp::ug_vocab_size>("vocab_size", "Return the vocabulary size.");
  c.repr<&dnlp::unigram_repr>();
}

template <>
void dizidoda::py::define_class<dnlp::PyPorterStemmer>(ClassBuilder<dnlp::PyPorterStemmer>& c) {
  c.name("PorterStemmer");
  c.doc("()", "");
  c.constructor<&dnlp::make_porter>();
  c.method<&dnlp::porter_stem>("stem", "($self, word)", "Stem a single word using the Porter stemming algorithm.");
  c.method<&dnlp::porter_stem_many>("stem_many", "($self, words)", "Stem a list of words, returning their stemmed forms.");
  // The text is constant, so printing needs no function and does not look at the object. The other
  // classes with a fixed text do the same.
  c.repr("PorterStemmer()", ReprBorrow::none);
}

template <>
void dizidoda::py::define_class<dnlp::PySentimentAnalyzer>(ClassBuilder<dnlp::PySentimentAnalyzer>& c) {
  c.name("SentimentAnalyzer");
  c.doc("()", "");
  c.constructor<&dnlp::make_sentiment>();
  c.method<&dnlp::analyze>("analyze", "($self, text)",
                         "Analyze the sentiment of the given text.\nReturns a dict with keys \"polarity\", "
                         "\"positive\", and \"negative\".");
  c.repr("SentimentAnalyzer()", ReprBorrow::none);
}

template <>
void dizidoda::py::define_class<dnlp::PyWordEmbeddings>(ClassBuilder<dnlp::PyWordEmbeddings>& c) {
  c.name("WordEmbeddings");
  c.doc("(pairs)", "");
  c.constructor<&dnlp::make_embeddings>();
  c.method<&dnlp::we_get>("get", "($self, word)", "Get the embedding vector for a word, or None if not in vocabulary.");
  c.method<&dnlp::we_most_similar>("most_similar", "($self, word, top_k)",
                                 "Find the `top_k` most similar words by cosine similarity.");
  c.method<&dnlp::we_analogy>("analogy", "($self, a, b, c, top_k)",
                            "Solve word analogy \"a is to b as c is to ?\". Returns `top_k` results.");
  // Offered only by this class; Word2Vec has no bound counterpart, although its other lookups have
  // the same names.
  c.method<&dnlp::we_similarity>("similarity", "($self, a, b)",
                               "Compute cosine similarity between two words in the embedding space.");
  c.method<&dnlp::we_vocab_size>("vocab_size", "Return the number of words in the vocabulary.");
  c.method<&dnlp::we_embedding_dim>("embedding_dim", "Return the dimensionality of the embedding vectors.");
  c.repr<&dnlp::embeddings_repr>();
}

template <>
void dizidoda::py::define_class<dnlp::PyWord2Vec>(ClassBuilder<dnlp::PyWord2Vec>& c) {
  c.name("Word2Vec");
  // make_word2vec leaves its seven numbers unnamed, so this text is the only place that tells
  // which is which. The defaults also appear in the text of `train` and have to be changed in
  // both.
  c.doc(
      "(embedding_dim=50, window_size=5, min_count=1, learning_rate=0.025, epochs=5, negative_samples=5, seed=42, "
      "model=\"skipgram\")",
      "");
  c.constructor<&dnlp::make_word2vec>();
  // Bound as a static method, hence no `$self`: it is called on the class and returns a new
  // trained object.
  c.static_method<&dnlp::w2v_train>(
      "train",
      "(corpus, embedding_dim=50, window_size=5, min_count=1, learning_rate=0.025, epochs=5, negative_samples=5, "
      "seed=42, model=\"skipgram\")",
      "Train on a corpus of sentences (list of lists of words).");
  c.method<&dnlp::w2v_get>("get", "($self, word)", "Get the embedding vector for a word, or None if not in vocabulary.");
  c.method<&dnlp::w2v_most_similar>("most_similar", "($self, word, top_k)",
                                  "Find the `top_k` most similar words by cosine similarity.");
  c.method<&dnlp::w2v_analogy>("analogy", "($self, a, b, c, top_k)",
                             "Solve word analogy \"a is to b as c is to ?\". Returns `top_k` results.");
  c.method<&dnlp::w2v_vocab_size>("vocab_size", "Return the number of words in the vocabulary.");
  c.method<&dnlp::w2v_embedding_dim>("embedding_dim", "Return the dimensionality of the embedding vectors.");
  c.repr<&dnlp::word2vec_repr>();
}

template <>
void dizidoda::py::define_class<dnlp::PyHmmPosTagger>(ClassBuilder<dnlp::PyHmmPosTagger>& c) {
  c.name("HmmPosTagger");
  c.doc("()", "");
  c.constructor<&dnlp::make_tagger>();
  c.method<&dnlp::pos_tag>("tag", "($self, text)", "Tag a raw text string. Returns a list of (word, tag) pairs.");
  c.method<&dnlp::pos_tag_tokens>("tag_tokens", "($self, tokens)",
                                "Tag pre-tokenized words. Returns a list of (word, tag) pairs.");
  c.repr("HmmPosTagger()", ReprBorrow::none);
}

template <>
void dizidoda::py::define_class<dnlp::PyLda>(ClassBuilder<dnlp::PyLda>& c) {
  c.name("LDA");
  // The names follow the parameters of make_lda, which pass by position into the model settings. A
  // new setting therefore has to be placed consistently in all three.
  c.doc("(n_topics=10, alpha=0.1, beta=0.01, n_iterations=100, seed=42)", "");
  c.constructor<&dnlp::make_lda>();
  c.method<&dnlp::lda_fit>("fit", "($self, documents)", "Fit the LDA model on a corpus of tokenized documents.");
  c.method<&dnlp::lda_top_words>("top_words", "($self, topic, n)",
                               "Return the top `n` words for a given topic, with their weights.");
  c.method<&dnlp::lda_topic_words>("topic_word_distribution", "($self, topic)",
                                 "Return the full word probability distribution for a topic.");
  c.method<&dnlp::lda_document_topics>("document_topic_distribution", "($self, doc_idx)",
                                     "Return the topic distribution for a document by its index.");
  c.method<&dnlp::lda_n_topics>("n_topics", "Return the number of topics in the model.");
  c.repr<&dnlp::lda_repr>();
}

template <>
void dizidoda::py::define_class<dnlp::PyRuleBasedNer>(ClassBuilder<dnlp::PyRuleBasedNer>& c) {
  c.name("RuleBasedNer");
  c.doc("()", "");
  c.constructor<&dnlp::make_ner>();
  // The listed type names are only documentation; the accepted ones are decided by
  // parse_entity_type, so a change there needs this text updated.
  c.method<&dnlp::ner_add_entity>(
      "add_entity", "($self, entity_type, name)",
      "Register a named entity. `entity_type` is one of: person, organization, location, date, number, other.");
  c.method<&dnlp::ner_recognize>("recognize", "($self, tokens)",
                               "Recognize named entities in a list of tokens.\nReturns a list of dicts with keys: "
                               "text, type, start, end.");
  // Differs from `recognize` only in where the tokens come from; the result has the same form.
  c.method<&dnlp::ner_recognize_text>("recognize_text", "($self, text)",
                                    "Recognize named entities in raw text (whitespace-tokenized internally).");
  c.repr("RuleBasedNer()", ReprBorrow::none);
}
