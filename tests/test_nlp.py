"""The nlp submodule: tokenizers, text utilities, similarities, vectorizers,
WordPiece, Unigram, the Porter stemmer and the sentiment analyzer, checked
against Python's own Unicode handling, scikit-learn, nltk, Levenshtein,
tokenizers and scipy where they compute the same thing."""
import math
import random
import re
import unicodedata

import numpy as np
import pytest
from conftest import raises

from dizidoda import _native
from helpers import SeededRng

nlp = _native.nlp

FUNCTIONS_THEN_CLASSES = [
    "word_tokenize", "char_tokenize", "ngram_tokenize", "whitespace_tokenize",
    "WordPieceTokenizer", "UnigramTokenizer", "PorterStemmer",
    "stopwords", "is_stopword", "remove_stopwords", "ngrams", "edit_distance", "normalize", "pad_sequences",
    "cosine_sim", "jaccard", "edit_distance_norm",
    "CountVectorizer", "TfidfVectorizer", "Word2Vec", "WordEmbeddings", "SentimentAnalyzer", "HmmPosTagger",
    "RuleBasedNer", "LDA",
]
LATER = set()

# Characters to build texts from: ASCII and other letters and numbers (no
# combining marks, no capital sigma, whose lower case depends on context),
# separators of every kind, Unicode white space. No "_": \w counts it as a letter.
LETTERS = list("abcXYZ019") + ["é", "Ä", "ß", "İ", "ﬁ", "日", "本", "½", "Ⅻ", "٣", "Ω"]
SEPARATORS = list(" ,.!?'-:;()\t\n") + ["\u00a0", "\u3000", "\u2028", "—", "€", "😀"]


def random_text(rng, n, letters=LETTERS, separators=SEPARATORS):
    pool = letters * 3 + separators
    return "".join(rng.choice(pool) for _ in range(n))


def is_word_char(c):
    if c.isascii():
        return c.isalnum()
    return c.isalpha() or unicodedata.category(c) in ("Nd", "Nl", "No")


def words_of(text):
    """The word rule written out: maximal runs of letters and digits."""
    words, current = [], ""
    for c in text:
        if is_word_char(c):
            current += c
        elif current:
            words.append(current)
            current = ""
    return words + ([current] if current else [])


def test_register_order():
    names = list(nlp.__all__)
    assert set(FUNCTIONS_THEN_CLASSES) - LATER <= set(names)
    assert names == [n for n in FUNCTIONS_THEN_CLASSES if n in names]


# ---- tokenizers ----


@pytest.mark.parametrize(
    "fn, args, expected",
    [
        (nlp.word_tokenize, ("Don't STOP-believing!",), ["don", "t", "stop", "believing"]),
        (nlp.word_tokenize, ("snake_case x2 3.14",), ["snake", "case", "x2", "3", "14"]),
        (nlp.word_tokenize, ("Ünïcödé ½",), ["ünïcödé", "½"]),
        (nlp.word_tokenize, ("Hello, World! It's 2024.",), ["hello", "world", "it", "s", "2024"]),
        (nlp.word_tokenize, ("  ...!!! ",), []),
        (nlp.word_tokenize, ("",), []),
        (nlp.char_tokenize, ("a b",), ["a", " ", "b"]),
        (nlp.char_tokenize, ("日本",), ["日", "本"]),
        (nlp.ngram_tokenize, ("hello", 2), ["he", "el", "ll", "lo"]),
        (nlp.ngram_tokenize, ("日本語", 3), ["日本語"]),
        (nlp.ngram_tokenize, ("hi", 3), []),
        (nlp.ngram_tokenize, ("abc", 0), []),
        (nlp.ngram_tokenize, ("abc", 5), []),
        (nlp.whitespace_tokenize, ("  a\tb\n\nc ",), ["a", "b", "c"]),
        (nlp.whitespace_tokenize, ("a,b",), ["a,b"]),
        (nlp.whitespace_tokenize, ("a\u00a0b",), ["a", "b"]),
    ],
)
def test_tokenizer_examples(fn, args, expected):
    assert fn(*args) == expected


@pytest.mark.parametrize("seed", range(4))
def test_tokenizers_match_python_on_mixed_text(seed):
    text = random_text(random.Random(seed), 400)
    assert nlp.word_tokenize(text) == [w.lower() for w in words_of(text)]
    assert nlp.whitespace_tokenize(text) == text.split()
    assert nlp.char_tokenize(text) == list(text)
    assert nlp.ngram_tokenize(text, 3) == [text[i:i + 3] for i in range(len(text) - 2)]


def test_word_lower_case_is_full_and_per_word():
    # Final sigma at the end of a word; a dotted capital I becomes two characters.
    text = "ΟΔΟΣ ΣΑΣ İstanbul ΣΟΦΟΣ-ΣΟΦΟΣ"
    assert nlp.word_tokenize(text) == [w.lower() for w in words_of(text)]
    assert nlp.word_tokenize("ΟΔΟΣ")[0].endswith("\u03c2")


@pytest.mark.parametrize(
    "call, exc, text",
    [
        (lambda: nlp.ngram_tokenize("abc", -1), OverflowError, None),
        (lambda: nlp.word_tokenize(3), TypeError, "argument 'text': "),
        (lambda: nlp.remove_stopwords("the cat"), TypeError, "argument 'tokens': Can't extract `str` to `Vec`"),
        (lambda: nlp.ngrams(["a", 1], 1), TypeError, "argument 'tokens': "),
        (lambda: nlp.pad_sequences([[1, -2]], 3, 0), OverflowError, None),
        (lambda: nlp.pad_sequences([[1]], -3, 0), OverflowError, None),
        (lambda: nlp.cosine_sim([1.0, 2.0], [1.0, 2.0, 3.0]), ValueError,
         "invalid parameter `vectors`: vectors must have the same length"),
        (lambda: nlp.edit_distance("a"), TypeError, None),
    ],
)
def test_argument_and_library_errors(call, exc, text):
    with raises(exc, text, whole=exc is ValueError):
        call()


# ---- text utilities ----


def test_stopwords_list():
    words = nlp.stopwords()
    assert len(words) == 183 == len(set(words))
    assert (words[0], words[148], words[149], words[-1]) == ("a", "yourselves", "also", "work")
    assert words[:149] == sorted(words[:149])
    assert sum("'" in w for w in words) == 19
    words.clear()
    assert len(nlp.stopwords()) == 183


@pytest.mark.parametrize("word, expected", [("THE", True), ("The", True), ("Theory", False), ("dont", False),
                                            ("don't", True), ("don\u2019t", False), ("WORK", True), ("", False)])
def test_is_stopword(word, expected):
    assert nlp.is_stopword(word) is expected


def test_remove_stopwords_keeps_order_and_case():
    assert nlp.remove_stopwords(["The", "cat", "IS", "here"]) == ["cat"]
    assert nlp.remove_stopwords(("Cat", "of", "Dog", "Mouse")) == ["Cat", "Dog", "Mouse"]


@pytest.mark.parametrize(
    "text, expected",
    [("A  b!", "a  b"), ("Hello,  World!", "hello  world"), ("a\tb", "a b"), ("ΣΑΣ", "σασ"),
     ("İx", "ix"), (" ¡Ñ! ", " ñ "), ("", "")],
)
def test_normalize(text, expected):
    assert nlp.normalize(text) == expected


@pytest.mark.parametrize("n, expected", [(2, [["a", "b"], ["b", "c"]]), (3, [["a", "b", "c"]]), (4, []), (0, [])])
def test_ngrams(n, expected):
    assert nlp.ngrams(["a", "b", "c"], n) == expected


@pytest.mark.parametrize(
    "max_len, pad, expected",
    [(3, 0, [[1, 2, 0], [3, 4, 5]]), (0, 0, [[], []]), (5, 2**64 - 1, [[1, 2] + [2**64 - 1] * 3, [3, 4, 5, 6, 2**64 - 1]])],
)
def test_pad_sequences(max_len, pad, expected):
    assert nlp.pad_sequences([[1, 2], [3, 4, 5, 6]], max_len, pad) == expected
    assert nlp.pad_sequences([], max_len, pad) == []


@pytest.mark.parametrize(
    "a, b, d", [("flaw", "lawn", 2), ("", "abc", 3), ("abc", "", 3), ("日本", "日", 1), ("", "", 0), ("kitten", "sitting", 3)]
)
def test_edit_distance_examples(a, b, d):
    assert nlp.edit_distance(a, b) == d


@pytest.mark.parametrize("lengths", [(1, 10), (10, 63), (64, 64), (65, 200), (300, 1000), (1000, 999)])
def test_edit_distance_matches_levenshtein(lengths):
    import Levenshtein

    rng = random.Random(sum(lengths))
    alphabet = "abcdé日"
    for _ in range(5):
        a = "".join(rng.choice(alphabet) for _ in range(lengths[0]))
        b = "".join(rng.choice(alphabet) for _ in range(lengths[1]))
        if rng.random() < 0.5:  # related texts: few edits apart
            b = a[: len(a) // 2] + b[:3] + a[len(a) // 2:]
        assert nlp.edit_distance(a, b) == Levenshtein.distance(a, b)
        assert nlp.edit_distance(b, a) == Levenshtein.distance(a, b)
        longer = max(len(a), len(b))
        assert nlp.edit_distance_norm(a, b) == 1.0 - Levenshtein.distance(a, b) / longer


@pytest.mark.parametrize("a, b, s", [("", "", 1.0), ("abc", "abc", 1.0), ("abc", "xyz", 0.0), ("flaw", "lawn", 0.5)])
def test_edit_distance_norm_examples(a, b, s):
    assert nlp.edit_distance_norm(a, b) == s


@pytest.mark.parametrize(
    "a, b, s", [([], [], 1.0), (["a", "a", "b"], ["b", "c"], 1 / 3), (["A"], ["a"], 0.0), ([], ["a"], 0.0),
                (["x", "y"], ("y", "x", "x"), 1.0)]
)
def test_jaccard(a, b, s):
    assert nlp.jaccard(a, b) == s


@pytest.mark.parametrize(
    "a, b", [([1, 0], [0, 1]), ([1, 2], [2, 4]), ([0, 0], [1, 2]), ([], []), ([1.5, -2.0, 3.0], [-0.5, 4.0, 2.0])]
)
def test_cosine_sim(a, b):
    from scipy.spatial.distance import cosine

    got = nlp.cosine_sim(a, b)
    if not any(a) or not any(b):
        assert got == 0.0
    else:
        assert got == pytest.approx(1.0 - cosine(a, b), abs=1e-15)


def test_cosine_sim_propagates_nan():
    assert math.isnan(nlp.cosine_sim([math.nan, 1.0], [1.0, 1.0]))


@pytest.mark.parametrize("a, b, want", [
    ([1e-200, 1e-200], [1e-200, 1e-200], 1.0), ([1e200, 1e200], [1e200, 1e200], 1.0),
    ([1e200, -1e200], [1e-200, -1e-200], 1.0), ([3e-310, 4e-310], [4.0, -3.0], 0.0),
    ([1e300, 1e-300, 2e300], [-2e-300, 0.0, -4e-300], -1.0), ([0.0, 0.0], [1e200, 1e200], 0.0),
    ([5e-324, 0.0], [5e-324, 5e-324], math.sqrt(0.5)),
])
def test_cosine_sim_at_the_ends_of_the_double_range(a, b, want):
    # The squares of these entries over- or underflow; the angle does not depend on the scale.
    assert nlp.cosine_sim(a, b) == pytest.approx(want, rel=1e-15, abs=1e-15)
    assert nlp.cosine_sim(a, b) == nlp.cosine_sim(b, a)


def test_cosine_sim_of_scaled_vectors_is_the_angle_of_the_originals():
    rng = np.random.default_rng(4)
    for _ in range(20):
        a, b = rng.standard_normal(7), rng.standard_normal(7)
        plain = nlp.cosine_sim(list(a), list(b))
        for ka, kb in [(-700, 0), (600, -600), (500, 500), (-1000, 3)]:
            got = nlp.cosine_sim(list(a * 2.0 ** ka), list(b * 2.0 ** kb))
            assert got == pytest.approx(plain, rel=1e-14, abs=1e-15)


# ---- vectorizers ----

WORDS = ["cat", "Dog", "sat", "mat", "über", "naïve", "x2", "2024", "日本", "Ärger", "café", "b"]


def random_documents(rng, n):
    seps = [" ", ", ", "! ", "'", "-", "\n"]
    return ["".join(rng.choice(WORDS) + rng.choice(seps) for _ in range(rng.randrange(0, 12))) for _ in range(n)]


def first_appearance(documents):
    order = {}
    for d in documents:
        for w in words_of(d):
            order.setdefault(w.lower(), len(order))
    return list(order)


@pytest.mark.parametrize("kind", ["count", "tfidf"])
def test_vectorizers_match_scikit_learn(kind):
    from sklearn.feature_extraction.text import CountVectorizer, TfidfVectorizer

    rng = random.Random(7)
    train, test = random_documents(rng, 40), random_documents(rng, 15)
    pattern = r"(?u)\b\w+\b"
    if kind == "count":
        ours, peer = nlp.CountVectorizer(), CountVectorizer(token_pattern=pattern)
    else:
        ours, peer = nlp.TfidfVectorizer(), TfidfVectorizer(norm=None, smooth_idf=True, token_pattern=pattern)
    got = np.array(ours.fit_transform(train).tolist())
    vocab = ours.vocabulary()
    assert list(vocab) == first_appearance(train)
    assert list(vocab.values()) == list(range(len(vocab)))
    expected = peer.fit_transform(train).toarray()
    columns = [peer.vocabulary_[w] for w in vocab]
    np.testing.assert_allclose(got, expected[:, columns], rtol=1e-15, atol=0)
    np.testing.assert_allclose(np.array(ours.transform(test).tolist()), peer.transform(test).toarray()[:, columns],
                               rtol=1e-15, atol=0)


def test_count_vectorizer_life_cycle():
    v = nlp.CountVectorizer()
    assert (repr(v), v.is_fitted(), v.vocabulary()) == ("CountVectorizer(fitted=false, vocab_size=0)", False, {})
    with raises(ValueError, "model has not been fitted", whole=True):
        v.transform(["a"])
    t = v.fit_transform(["a b", "B c"])
    assert t.shape() == [2, 3] and t.tolist() == [[1, 1, 0], [0, 1, 1]]
    assert v.vocabulary() == {"a": 0, "b": 1, "c": 2}
    assert repr(v) == "CountVectorizer(fitted=true, vocab_size=3)"
    v.fit(["The cat sat", "the dog"])
    assert v.vocabulary() == {"the": 0, "cat": 1, "sat": 2, "dog": 3}
    assert v.transform(["Cat cat bird"]).tolist() == [[0, 2, 0, 0]]
    assert v.transform([]).shape() == [0, 4]
    with raises(ValueError, "input is empty", whole=True):
        v.fit([])
    assert v.vocabulary() == {"the": 0, "cat": 1, "sat": 2, "dog": 3}
    # No words: the vocabulary empties, the vectorizer stays fitted.
    with raises(ValueError, "vocabulary is empty", whole=True):
        v.fit(["", "!!!"])
    assert v.is_fitted() and v.vocabulary() == {}
    assert v.transform(["a", "b"]).shape() == [2, 0]
    with raises(TypeError, "argument 'documents': Can't extract `str` to `Vec`", whole=True):
        v.fit("a b")


def test_tfidf_vectorizer_life_cycle():
    v = nlp.TfidfVectorizer()
    assert repr(v) == "TfidfVectorizer(vocab_size=0)" and v.vocabulary() == {}
    assert v.fit_transform(["a b", "a"]).tolist() == [[1.0, math.log(1.5) + 1.0], [1.0, 0.0]]
    assert v.transform(["a a b"]).tolist() == [[2.0, math.log(1.5) + 1.0]]
    assert repr(v) == "TfidfVectorizer(vocab_size=2)"
    # A word repeated in one document counts once for its document frequency.
    assert v.fit_transform(["a a a", "b"]).tolist() == [[3 * (math.log(1.5) + 1.0), 0.0], [0.0, math.log(1.5) + 1.0]]
    # A fit without words leaves no weights for a vocabulary that is gone.
    with raises(ValueError, "vocabulary is empty", whole=True):
        v.fit(["..."])
    with raises(ValueError, "model has not been fitted", whole=True):
        v.transform(["a b"])
    with raises(ValueError, "input is empty", whole=True):
        nlp.TfidfVectorizer().fit([])


# ---- WordPiece ----

WP_VOCAB = ["[UNK]", "un", "##aff", "##able", "hello", "##,", "world"]


@pytest.mark.parametrize(
    "text, pieces",
    [("Unaffable", ["un", "##aff", "##able"]), ("hello, world", ["hello", "##,", "world"]), ("unaffx", ["[UNK]"]),
     ("hello unaffx world", ["hello", "[UNK]", "world"]), ("HELLO", ["hello"]), ("", []), (" \t\n", [])],
)
def test_wordpiece_pieces(text, pieces):
    tok = nlp.WordPieceTokenizer(WP_VOCAB)
    assert tok.tokenize(text) == pieces
    assert tok.encode(text) == [WP_VOCAB.index(p) for p in pieces]


@pytest.mark.parametrize(
    "ids, text",
    [([1, 2, 3], "unaffable"), ([4, 5, 6], "hello, world"), ([3, 4], "able hello"), ([99], "[UNK]"),
     ([0, 0], "[UNK] [UNK]"), ([], ""), ([2**64 - 1], "[UNK]")],
)
def test_wordpiece_decode(ids, text):
    assert nlp.WordPieceTokenizer(WP_VOCAB).decode(ids) == text


def test_wordpiece_limits_and_vocabularies():
    tok = nlp.WordPieceTokenizer(["[UNK]", "a", "##a", "é", "##é", "##", "b"])
    assert tok.tokenize("a" * 101) == ["[UNK]"]
    assert tok.tokenize("a" * 100) == ["a"] + ["##a"] * 99
    assert tok.tokenize("é" * 100) == ["é"] + ["##é"] * 99
    assert tok.decode([6, 5]) == "b"  # "##" adds nothing
    assert nlp.WordPieceTokenizer(["Hello", "hello"]).tokenize("Hello") == ["hello"]
    repeated = nlp.WordPieceTokenizer(["x", "y", "x"])
    assert repr(repeated) == "WordPieceTokenizer(vocab_size=2)"
    assert (repeated.encode("x"), repeated.decode([0])) == ([2], "[UNK]")
    no_unk = nlp.WordPieceTokenizer(["a"])
    assert no_unk.tokenize("ab") == ["[UNK]"]
    with raises(ValueError, "unknown token: [UNK]", whole=True):
        no_unk.encode("a ab")
    with raises(ValueError, "vocabulary is empty", whole=True):
        nlp.WordPieceTokenizer([])
    with raises(TypeError, "argument 'vocab': "):
        nlp.WordPieceTokenizer("abc")
    with raises(OverflowError):
        tok.decode([-1])


def test_wordpiece_matches_tokenizers():
    from tokenizers import Tokenizer, models, normalizers, pre_tokenizers

    rng = random.Random(3)
    letters = list("abcdeé日")
    vocab = ["[UNK]"] + sorted({"".join(rng.choice(letters) for _ in range(rng.randint(1, 4))) for _ in range(60)})
    vocab += sorted({"##" + "".join(rng.choice(letters) for _ in range(rng.randint(1, 3))) for _ in range(40)})
    peer = Tokenizer(models.WordPiece({t: i for i, t in enumerate(vocab)}, unk_token="[UNK]",
                                      max_input_chars_per_word=100))
    peer.normalizer = normalizers.Lowercase()
    peer.pre_tokenizer = pre_tokenizers.WhitespaceSplit()
    ours = nlp.WordPieceTokenizer(vocab)
    for _ in range(20):
        text = random_text(rng, 200, letters=letters + ["A", "B", "É"], separators=[" ", "\t", "\u3000", ","])
        expected = peer.encode(text)
        assert ours.tokenize(text) == expected.tokens
        assert ours.encode(text) == expected.ids


# ---- Unigram ----

ABC = [("<unk>", -10.0), ("a", -1.0), ("b", -1.0), ("ab", -1.5)]


def viterbi(pieces, unk_id, text):
    """The segmentation written out: every substring, best total, ties to the longest last piece."""
    ids = {p: i for i, (p, _) in enumerate(pieces)}
    n = len(text)
    best, back = [-math.inf] * (n + 1), [(0, 0)] * (n + 1)
    best[0] = 0.0
    for e in range(1, n + 1):
        for s in range(e):
            d = ids.get(text[s:e])
            if d is not None and text[s:e]:
                c = best[s] + pieces[d][1]
                if c > best[e]:
                    best[e], back[e] = c, (s, d)
        if best[e] == -math.inf:
            best[e] = (0.0 if best[e - 1] == -math.inf else best[e - 1]) + pieces[unk_id][1]
            back[e] = (e - 1, unk_id)
    out, e = [], n
    while n:  # an empty text has no pieces
        s, d = back[e]
        out.append(pieces[d][0])
        if s == 0:
            break
        e = s
    return out[::-1]


@pytest.mark.parametrize(
    "pieces, text, expected",
    [
        (ABC, "ab", ["ab"]),
        (ABC[:3] + [("ab", -2.0)], "ab", ["ab"]),
        (ABC, "abc", ["ab", "<unk>"]),
        (ABC, "a b", ["a", "<unk>", "b"]),
        (ABC, "AB", ["<unk>", "<unk>"]),
        (ABC, "", []),
        ([("<unk>", -10.0)] + [(p, -1.0) for p in ("a", "b", "c", "ab", "bc")], "abc", ["a", "bc"]),
        ([("<unk>", -10.0), ("a", -1.0), ("b", -1.0), ("ab", -3.0), ("a", -5.0)], "ab", ["ab"]),
        ([("<unk>", -math.inf), ("a", -1.0)], "xa", ["<unk>", "<unk>"]),
    ],
)
def test_unigram_examples(pieces, text, expected):
    tok = nlp.UnigramTokenizer(pieces, 0)
    assert tok.tokenize(text) == expected == viterbi(pieces, 0, text)


def test_unigram_ids_and_errors():
    tok = nlp.UnigramTokenizer(ABC, 0)
    assert (tok.encode("ab"), tok.encode("abc"), tok.decode([3, 0]), tok.encode(""), tok.decode([])) == (
        [3], [3, 0], "ab<unk>", [], "")
    assert (tok.vocab_size(), repr(tok)) == (4, "UnigramTokenizer(vocab_size=4)")
    assert nlp.UnigramTokenizer([("a", 0.0), ("a", 0.0)], 1).vocab_size() == 2
    for call, exc, text in [
        (lambda: tok.decode([4]), ValueError, "invalid parameter `ids`: piece id out of range"),
        (lambda: nlp.UnigramTokenizer(ABC, 4), ValueError,
         "invalid parameter `unk_id`: unk_id is out of range of the piece list"),
        (lambda: nlp.UnigramTokenizer([], 0), ValueError, "vocabulary is empty"),
        (lambda: nlp.UnigramTokenizer([], 9), ValueError, "vocabulary is empty"),
        (lambda: nlp.UnigramTokenizer(ABC, -1), OverflowError, None),
        (lambda: nlp.UnigramTokenizer([["a", 1.0]], 0), TypeError, "argument 'pieces': "),
    ]:
        with raises(exc, text, whole=exc is ValueError):
            call()


def test_unigram_matches_the_written_out_search():
    rng = random.Random(11)
    alphabet = "ab cé日"
    for _ in range(10):
        pieces = [("<unk>", rng.choice([-10.0, -math.inf, 0.5]))]
        pieces += [("".join(rng.choice(alphabet) for _ in range(rng.randint(1, 4))), -rng.choice([0.5, 1.0, 1.5, 2.0]))
                   for _ in range(25)]
        tok = nlp.UnigramTokenizer(pieces, 0)
        text = "".join(rng.choice(alphabet + "x") for _ in range(60))
        assert tok.tokenize(text) == viterbi(pieces, 0, text)


def test_unigram_long_text_round_trips():
    pieces = [("<unk>", -10.0)] + [(c, -2.0) for c in "abcdefgh "] + [("abc", -3.0), ("de f", -2.5)]
    rng = random.Random(5)
    text = "".join(rng.choice("abcdefgh ") for _ in range(20_000))
    tok = nlp.UnigramTokenizer(pieces, 0)
    assert tok.decode(tok.encode(text)) == text


# ---- Porter stemmer ----

PORTER_EXAMPLES = {
    "caresses": "caress", "ponies": "poni", "ties": "ti", "caress": "caress", "cats": "cat", "feed": "feed",
    "agreed": "agre", "plastered": "plaster", "bled": "bled", "motoring": "motor", "sing": "sing",
    "hopping": "hop", "tanned": "tan", "falling": "fall", "hissing": "hiss", "fizzed": "fizz", "filing": "file",
    "sized": "size", "happy": "happi", "sky": "sky", "relational": "relat", "conditional": "condit",
    "rational": "ration", "generalizations": "gener", "oscillators": "oscil", "CONNECTIONS": "connect",
    "connected": "connect", "connecting": "connect", "controlling": "control", "rolling": "roll",
    "hopeful": "hope", "goodness": "good", "adjustable": "adjust", "replacement": "replac", "adoption": "adopt",
    "is": "is", "as": "as", "2024s": "2024", "": "", "Running": "run", "Hello-World": "hello-world",
    "don't": "don't", "syye": "syye",
}


@pytest.mark.parametrize("word, stem", PORTER_EXAMPLES.items())
def test_porter_examples(word, stem):
    assert nlp.PorterStemmer().stem(word) == stem


STEMS = ["connect", "relat", "hop", "gener", "fil", "adjust", "rat", "control", "happ", "sens", "troubl", "activ",
         "format", "electr", "depend", "argu", "hope", "good", "bak", "plan", "digit", "nation", "critic", "feas"]
SUFFIXES = ["", "s", "es", "ies", "sses", "ed", "eed", "ing", "y", "ational", "tional", "enci", "anci", "izer",
            "abli", "alli", "entli", "eli", "ousli", "ization", "ation", "ator", "alism", "iveness", "fulness",
            "ousness", "aliti", "iviti", "biliti", "icate", "ative", "alize", "iciti", "ical", "ful", "ness", "al",
            "ance", "ence", "er", "ic", "able", "ible", "ant", "ement", "ment", "ent", "ion", "sion", "tion", "ou",
            "ism", "ate", "iti", "ous", "ive", "ize", "e", "ll", "ings", "ations", "ers"]


def test_porter_matches_nltk_original_algorithm():
    from nltk.stem.porter import PorterStemmer

    peer = PorterStemmer(mode=PorterStemmer.ORIGINAL_ALGORITHM)
    words = [s + x for s in STEMS for x in SUFFIXES]
    assert nlp.PorterStemmer().stem_many(words) == [peer.stem(w) for w in words]


def test_porter_keeps_multibyte_endings_whole():
    # U+2082 ends in two equal bytes: it is not a doubled letter, and the
    # short-stem rule then adds "e" as after any consonant.
    stemmer = nlp.PorterStemmer()
    assert stemmer.stem("ba\u2082ing") == stemmer.stem("baking").replace("k", "\u2082")
    assert stemmer.stem_many([]) == []
    assert repr(stemmer) == "PorterStemmer()"


# ---- sentiment ----


@pytest.mark.parametrize(
    "text, positive, negative",
    [("", 0, 0), ("nothing listed here", 0, 0), ("good good bad", 2, 1), ("This is NOT good", 1, 0),
     ("Terrible!!!", 0, 1), ("goodness", 0, 0), ("don't hate", 0, 1), ("win-win", 2, 0), ("Awful, SAD, lost.", 0, 3)],
)
def test_sentiment(text, positive, negative):
    result = nlp.SentimentAnalyzer().analyze(text)
    total = positive + negative
    polarity = 0.0 if total == 0 else (positive - negative) / total
    assert list(result.items()) == [("polarity", polarity), ("positive", positive), ("negative", negative)]
    assert type(result["polarity"]) is float


# ---- word embeddings ----


def cosine_ranking(vectors, words, query, excluded, top_k):
    """Rows by descending cosine with the query (0 against a zero vector), ties in row order."""
    norms = np.sqrt((vectors * vectors).sum(axis=1)) * math.sqrt(float(query @ query))
    with np.errstate(invalid="ignore", divide="ignore"):
        scores = np.where(norms == 0.0, 0.0, (vectors @ query) / norms)
    rows = [i for i in range(len(words)) if i not in excluded]
    rows.sort(key=lambda i: -scores[i])
    return [(words[i], scores[i]) for i in rows[:top_k]]


def test_embeddings_examples():
    e = nlp.WordEmbeddings([("x", [1.0, 0.0]), ("y", [0.0, 1.0]), ("z", [1.0, 1.0])])
    assert repr(e) == "WordEmbeddings(vocab_size=3, dim=2)"
    assert (e.vocab_size(), e.embedding_dim()) == (3, 2)
    assert e.most_similar("x", 2) == [("z", pytest.approx(math.sqrt(0.5))), ("y", 0.0)]
    assert e.analogy("x", "y", "z", 5) == []
    assert e.get("z") == [1.0, 1.0]
    assert e.get("w") is None
    assert e.similarity("x", "y") == 0.0
    pair = nlp.WordEmbeddings([("a", [1.0, 0.0]), ("b", [0.0, 1.0])])
    assert pair.most_similar("a", 5) == [("b", 0.0)]


@pytest.mark.parametrize("seed", [0, 1])
def test_embeddings_rank_like_numpy(seed):
    rng = np.random.default_rng(seed)
    # Rounded values make equal scores, whose order must stay the row order.
    vectors = rng.integers(-2, 3, size=(60, 3)).astype(float)
    words = [f"w{i}" for i in range(len(vectors))]
    e = nlp.WordEmbeddings([(w, list(v)) for w, v in zip(words, vectors)])
    for top_k in (0, 7, 100):
        assert e.most_similar("w5", top_k) == cosine_ranking(vectors, words, vectors[5], {5}, top_k)
        target = (vectors[2] - vectors[1]) + vectors[3]
        assert e.analogy("w1", "w2", "w3", top_k) == cosine_ranking(vectors, words, target, {1, 2, 3}, top_k)
    assert e.similarity("w4", "w9") == nlp.cosine_sim(list(vectors[4]), list(vectors[9]))


def test_embeddings_scores_equal_cosine_sim_bit_for_bit():
    rng = np.random.default_rng(9)
    vectors = rng.standard_normal((29, 37))
    e = nlp.WordEmbeddings([(f"w{i}", list(v)) for i, v in enumerate(vectors)])
    for word, score in e.most_similar("w3", 28):
        assert score == nlp.cosine_sim(list(vectors[3]), list(vectors[int(word[1:])]))


def test_embeddings_repeated_word_is_found_at_its_last_row():
    e = nlp.WordEmbeddings([("a", [1.0, 0.0]), ("b", [0.0, 1.0]), ("a", [1.0, 1.0])])
    assert e.vocab_size() == 3
    assert e.get("a") == [1.0, 1.0]
    # Only the last row of "a" is left out: its first row ranks like any word.
    assert [w for w, _ in e.most_similar("a", 5)] == ["a", "b"]


def test_embeddings_one_word_and_nan_scores():
    assert nlp.WordEmbeddings([("solo", [1.0])]).most_similar("solo", 3) == []
    e = nlp.WordEmbeddings([("q", [1.0]), ("n", [math.nan]), ("p", [2.0]), ("m", [-1.0])])
    # A NaN score ties with every other, so it keeps its row among the rest.
    ranked = e.most_similar("q", 3)
    assert [w for w, _ in ranked] == ["n", "p", "m"]
    assert math.isnan(ranked[0][1])


def embeddings_of(vectors):
    return nlp.WordEmbeddings([(f"w{i}", list(v)) for i, v in enumerate(vectors)])


# 21 rows: groups of eight and a tail; row 6 is zeros.
SCALE_VECTORS = np.random.default_rng(12).standard_normal((21, 5))
SCALE_VECTORS[6] = 0.0


@pytest.mark.parametrize("k", [-700, -300, 0, 300, 600])
def test_embeddings_scores_do_not_depend_on_the_scale(k):
    # Scaling by 2^k is exact, and so is every step of a cosine or of the
    # analogy's target (b - a) + c, wherever the squares leave the double range.
    plain, scaled = embeddings_of(SCALE_VECTORS), embeddings_of(SCALE_VECTORS * 2.0**k)
    for word in ("w0", "w6", "w17"):
        assert scaled.most_similar(word, 20) == plain.most_similar(word, 20)
    assert scaled.analogy("w1", "w2", "w3", 18) == plain.analogy("w1", "w2", "w3", 18)
    assert scaled.analogy("w6", "w20", "w6", 20) == plain.analogy("w6", "w20", "w6", 20)
    assert ("w6", 0.0) in scaled.most_similar("w0", 20)


def exact_cosine_ranking(vectors, query, excluded):
    import mpmath

    with mpmath.workprec(300):
        q = [mpmath.mpf(float(x)) for x in query]
        scores = []
        for i, v in enumerate(vectors):
            if i in excluded:
                continue
            r = [mpmath.mpf(float(x)) for x in v]
            qq, rr = mpmath.fsum(x * x for x in q), mpmath.fsum(x * x for x in r)
            dot = mpmath.fsum(x * y for x, y in zip(q, r))
            scores.append((f"w{i}", 0.0 if qq * rr == 0 else float(dot / mpmath.sqrt(qq * rr))))
    return sorted(scores, key=lambda ws: -ws[1])


def test_embeddings_rows_of_very_different_magnitudes():
    scales = 2.0 ** np.array([-1000, -600, -300, 0, 500, 900, 1000])
    mixed = SCALE_VECTORS * np.resize(scales, len(SCALE_VECTORS))[:, None]
    plain, e = embeddings_of(SCALE_VECTORS), embeddings_of(mixed)
    # Each row's own scale leaves its cosines with the query unchanged.
    for word in ("w0", "w5", "w9", "w13"):
        assert e.most_similar(word, 20) == plain.most_similar(word, 20)
    # The analogy's target mixes the scales: (b - a) + c is then mostly the
    # largest of the three, and the rows rank by their cosine with it.
    for a, b, c in [(0, 4, 7), (5, 3, 1), (2, 1, 2), (8, 9, 10)]:
        target = (mixed[b] - mixed[a]) + mixed[c]
        got = e.analogy(f"w{a}", f"w{b}", f"w{c}", 20)
        want = exact_cosine_ranking(mixed, target, {a, b, c})
        assert [w for w, _ in got] == [w for w, _ in want]
        assert [s for _, s in got] == pytest.approx([s for _, s in want], rel=1e-14, abs=1e-15)


def test_embeddings_zero_rows_and_nan_at_the_ends_of_the_range():
    e = nlp.WordEmbeddings([("q", [1e300, 1e300]), ("n", [math.nan, 1.0]), ("z", [0.0, 0.0]),
                            ("t", [1e-300, 1e-300]), ("h", [-1e200, -1e200])])
    ranked = e.most_similar("q", 4)
    assert [w for w, _ in ranked] == ["n", "t", "z", "h"]
    assert math.isnan(ranked[0][1])
    assert [s for _, s in ranked[1:]] == [pytest.approx(1.0, rel=1e-15), 0.0, pytest.approx(-1.0, rel=1e-15)]


@pytest.mark.parametrize(
    "call, exc, text",
    [
        (lambda: nlp.WordEmbeddings([]), ValueError, "vocabulary is empty"),
        (lambda: nlp.WordEmbeddings([("a", []), ("b", [1.0, 2.0])]), ValueError,
         "invalid parameter `pairs`: embedding dimension must be > 0"),
        (lambda: nlp.WordEmbeddings([("a", [1.0, 2.0]), ("b", [1.0, 2.0, 3.0])]), ValueError,
         "invalid parameter `pairs`: all vectors must have the same dimension"),
        (lambda: nlp.WordEmbeddings([["a", [1.0]]]), TypeError, "argument 'pairs': "),
        (lambda: nlp.WordEmbeddings("ab"), TypeError, "argument 'pairs': "),
        (lambda: EMB.most_similar("nope", 1), ValueError, "unknown token: nope"),
        (lambda: EMB.most_similar("a", -1), OverflowError, None),
        (lambda: EMB.analogy("a", "b", "nope", 1), ValueError, "unknown token: nope"),
        (lambda: EMB.analogy("x1", "b", "x3", 1), ValueError, "unknown token: x1"),
        (lambda: EMB.similarity("x1", "x2"), ValueError, "word not found: x1"),
        (lambda: EMB.similarity("a", "x2"), ValueError, "word not found: x2"),
        (lambda: EMB.similarity("x\0y", "a"), ValueError, "word not found: x\0y"),
        (lambda: EMB.most_similar("n\0pe", 1), ValueError, "unknown token: n\0pe"),
        (lambda: EMB.get(3), TypeError, "argument 'word': "),
    ],
)
def test_embeddings_errors(call, exc, text):
    with raises(exc, text, whole=text is not None and not text.endswith(": ")):
        call()


EMB = nlp.WordEmbeddings([("a", [1.0, 0.0]), ("b", [0.0, 1.0]), ("c", [1.0, 1.0])])


# ---- Word2Vec ----

MASK = (1 << 64) - 1


TABLE = 1_000_000


def reference_word2vec(corpus, dim, window, min_count, lr, epochs, negatives, seed, cbow):
    """Word2Vec with negative sampling written out step by step: (words, rows)."""
    counts = {}
    for sentence in corpus:
        for w in sentence:
            counts[w] = counts.get(w, 0) + 1
    words = sorted((w for w, c in counts.items() if c >= min_count), key=lambda w: w.encode())
    index = {w: j for j, w in enumerate(words)}
    weight = np.array([float(counts[w]) ** 0.75 for w in words])
    total = 0.0
    for x in weight:
        total += x
    cumulative = np.add.accumulate(weight / total)
    targets = (np.arange(TABLE, dtype=float) + 0.5) / TABLE
    table = np.searchsorted(cumulative[:-1], targets, side="left")
    rng = SeededRng(seed)
    scale = 0.5 / dim
    inp = [[(rng.next_f64() - 0.5) * scale for _ in range(dim)] for _ in words]
    out = [[0.0] * dim for _ in words]

    def train_target(h, t, positive, e):
        s = 0.0
        for k in range(dim):
            s += h[k] * out[t][k]
        if s > 6:
            g = 0.0 if positive else 1.0
        elif s < -6:
            g = -1.0 if positive else 0.0
        else:
            g = 1.0 / (1.0 + math.exp(-s)) - (1.0 if positive else 0.0)
        for k in range(dim):
            e[k] += out[t][k] * g
            out[t][k] -= h[k] * (lr * g)

    def negatives_for(positive, h, e):
        for _ in range(negatives):
            t = int(table[min(int(rng.next_f64() * TABLE), TABLE - 1)])
            if t != positive:
                train_target(h, t, False, e)

    encoded = [[index[w] for w in s if w in index] for s in corpus]
    for _ in range(epochs):
        for s in encoded:
            for p, z in enumerate(s):
                context = [s[q] for q in range(max(0, p - window), min(len(s), p + window + 1)) if q != p]
                if cbow:
                    if not context:
                        continue
                    h = [0.0] * dim
                    for c in context:
                        for k in range(dim):
                            h[k] += inp[c][k]
                    h = [x / len(context) for x in h]
                    e = [0.0] * dim
                    train_target(h, z, True, e)
                    negatives_for(z, h, e)
                    for c in context:
                        for k in range(dim):
                            inp[c][k] -= (e[k] * lr) / len(context)
                else:
                    for x in context:
                        e = [0.0] * dim
                        train_target(inp[z], x, True, e)
                        negatives_for(x, inp[z], e)
                        for k in range(dim):
                            inp[z][k] -= e[k] * lr
    return words, inp


W2V_CORPUS = [
    ["the", "cat", "sat", "on", "the", "mat"],
    ["the", "dog", "sat", "on", "the", "log"],
    ["a", "cat", "and", "a", "dog"],
    ["Cat"],
    [],
]


@pytest.mark.parametrize(
    "dim, window, min_count, epochs, negatives, seed, model",
    [
        (4, 2, 1, 2, 3, 7, "skipgram"),
        (3, 1, 2, 1, 2, 0, "cbow"),
        (5, 0, 1, 1, 5, 42, "skipgram"),
        (4, 3, 1, 0, 5, 11, "CBOW"),
        (2, 2**64 - 1, 1, 1, 2, 3, "Skip-Gram"),
    ],
)
def test_word2vec_matches_step_by_step_reference(dim, window, min_count, epochs, negatives, seed, model):
    cbow = model.lower() == "cbow"
    words, rows = reference_word2vec(W2V_CORPUS, dim, window, min_count, 0.05, epochs, negatives, seed, cbow)
    m = nlp.Word2Vec.train(W2V_CORPUS, embedding_dim=dim, window_size=window, min_count=min_count,
                           learning_rate=0.05, epochs=epochs, negative_samples=negatives, seed=seed, model=model)
    assert (m.vocab_size(), m.embedding_dim()) == (len(words), dim)
    assert repr(m) == f"Word2Vec(vocab_size={len(words)}, dim={dim})"
    for w, row in zip(words, rows):
        assert m.get(w) == row
    assert m.get("absent") is None


def test_word2vec_vocabulary_order_and_min_count():
    m = nlp.Word2Vec.train([["b", "a", "b"], ["C"]], embedding_dim=2, epochs=0)
    # Vectors are drawn row by row in byte order of the words: C, a, b.
    rng = SeededRng(42)
    rows = {w: [(rng.next_f64() - 0.5) * 0.25 for _ in range(2)] for w in ["C", "a", "b"]}
    assert {w: m.get(w) for w in rows} == rows
    assert nlp.Word2Vec.train([["b", "a", "b"], ["C"]], min_count=2).vocab_size() == 1


def test_word2vec_groups_words_that_share_contexts():
    rng = random.Random(5)
    animals, tools = ["cat", "dog", "cow", "pig"], ["saw", "axe", "drill", "hammer"]
    corpus = []
    for _ in range(300):
        group, verb = (animals, "eats") if rng.random() < 0.5 else (tools, "cuts")
        corpus.append([rng.choice(group), verb, rng.choice(group), verb])
    m = nlp.Word2Vec.train(corpus, embedding_dim=16, window_size=2, epochs=5, seed=1)
    for word, group in [("cat", animals), ("saw", tools)]:
        near = [w for w, _ in m.most_similar(word, 3)]
        assert set(near) == set(group) - {word}


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda: nlp.Word2Vec().vocab_size(), "model not trained"),
        (lambda: nlp.Word2Vec().most_similar("a", 1), "model not trained"),
        (lambda: nlp.Word2Vec(model="glove"), "unknown model: glove (use skipgram/cbow)"),
        (lambda: nlp.Word2Vec.train([["a"]], model="glove"), "unknown model: glove"),
        (lambda: nlp.Word2Vec.train([]), "input is empty"),
        (lambda: nlp.Word2Vec.train([[]]), "vocabulary is empty"),
        (lambda: nlp.Word2Vec.train([["a", "b"]], min_count=3), "vocabulary is empty"),
        (lambda: nlp.Word2Vec.train([["a", "b"]]).most_similar("c", 1), "unknown token: c"),
    ],
)
def test_word2vec_value_errors(call, text):
    with raises(ValueError, text, whole=True):
        call()


@pytest.mark.parametrize(
    "call, exc",
    [
        (lambda: nlp.Word2Vec().get(3), TypeError),
        (lambda: nlp.Word2Vec.train(["ab"]), TypeError),
        (lambda: nlp.Word2Vec.train([["a"]], epochs=-1), OverflowError),
        (lambda: nlp.Word2Vec.train([["a"]], embedding_dim=2**62), MemoryError),
    ],
)
def test_word2vec_argument_errors(call, exc):
    with raises(exc):
        call()


def test_word2vec_untrained_repr_and_model_names():
    assert repr(nlp.Word2Vec()) == "Word2Vec(not trained)"
    for name in ["cbow", "CBOW", "skip_gram", "SKIP-GRAM", "SkipGram"]:
        assert repr(nlp.Word2Vec(model=name)) == "Word2Vec(not trained)"


# ---- part-of-speech tagger ----

TAGS = ["Noun", "Verb", "Adjective", "Adverb", "Pronoun", "Preposition", "Conjunction", "Determiner",
        "Interjection", "Punctuation", "Other"]
START = dict(Determiner=0.25, Pronoun=0.2, Noun=0.15, Verb=0.1, Adjective=0.08, Adverb=0.06, Preposition=0.05,
             Interjection=0.04, Conjunction=0.03, Punctuation=0.02, Other=0.02)
TRANSITIONS = {
    "Noun": dict(Verb=0.4, Preposition=0.2, Conjunction=0.1, Noun=0.1, Punctuation=0.08, Adverb=0.05,
                 Determiner=0.04, Other=0.03),
    "Verb": dict(Determiner=0.25, Adjective=0.18, Noun=0.15, Adverb=0.12, Preposition=0.1, Pronoun=0.08, Other=0.07,
                 Verb=0.05),
    "Adjective": dict(Noun=0.6, Adjective=0.1, Conjunction=0.08, Other=0.07, Verb=0.05, Preposition=0.05, Adverb=0.05),
    "Adverb": dict(Verb=0.4, Adjective=0.3, Other=0.15, Adverb=0.1, Noun=0.05),
    "Pronoun": dict(Verb=0.6, Other=0.2, Adverb=0.1, Noun=0.05, Adjective=0.05),
    "Preposition": dict(Determiner=0.4, Noun=0.3, Other=0.12, Pronoun=0.1, Adjective=0.08),
    "Conjunction": dict(Noun=0.25, Determiner=0.2, Pronoun=0.15, Verb=0.15, Adjective=0.1, Other=0.1, Adverb=0.05),
    "Determiner": dict(Noun=0.5, Adjective=0.35, Other=0.08, Adverb=0.05, Verb=0.02),
    "Interjection": dict(Punctuation=0.4, Other=0.25, Pronoun=0.2, Determiner=0.15),
    "Punctuation": dict(Other=0.3, Determiner=0.25, Pronoun=0.2, Noun=0.15, Conjunction=0.1),
    "Other": dict(Other=0.35, Noun=0.2, Verb=0.2, Determiner=0.15, Preposition=0.1),
}
DETERMINERS = "the a an this that these those".split()
VERBS = ("is are was were has have do does did can will would could should run runs go goes make makes see take come "
         "know get give say said").split()
LEXICON = [
    ("Determiner", 0.9, DETERMINERS), ("Pronoun", 0.05, DETERMINERS), ("Verb", 0.85, VERBS), ("Noun", 0.05, VERBS),
    ("Pronoun", 0.92, "he she it they we you i me him her us them".split()),
    ("Preposition", 0.88, "in on at to for with from by of about into".split()),
    ("Conjunction", 0.9, "and or but nor yet so".split()),
    ("Adverb", 0.85, "quickly slowly very really often never always just also".split()),
    ("Adjective", 0.82, "good bad big small new old great long little high large young important few right".split()),
    ("Noun", 0.88, "dog cat man woman house car time day world life people work water food city".split()),
    ("Punctuation", 0.95, list('.,!?;:-()"')),
    ("Interjection", 0.8, "oh wow hey ouch hello yes no".split()),
]
DEFAULT_EMISSION = [0.1, 0.03, 0.03, 0.01, 0.005, 0.005, 0.005, 0.005, 0.005, 0.001, 0.02]


def tagger_viterbi(words):
    """Tags by Viterbi over the tables with numpy, the lowest index winning ties."""
    if not words:
        return []
    emission = {}
    for tag, p, group in LEXICON:
        for w in group:
            emission.setdefault(w, list(DEFAULT_EMISSION))[TAGS.index(tag)] = p
    trans = np.full((11, 11), 0.001)
    for a, row in TRANSITIONS.items():
        for b, p in row.items():
            trans[TAGS.index(a), TAGS.index(b)] = p
    log_e = np.log([emission.get(w.lower(), DEFAULT_EMISSION) for w in words])
    score = np.log([START[t] for t in TAGS]) + log_e[0]
    back = []
    for t in range(1, len(words)):
        candidates = score[:, None] + np.log(trans)  # [previous, next]
        back.append(np.argmax(candidates, axis=0))  # first maximum: the lowest index
        score = log_e[t] + candidates.max(axis=0)
    path = [int(np.argmax(score))]
    for b in reversed(back):
        path.append(int(b[path[-1]]))
    return [(w, TAGS[j]) for w, j in zip(words, reversed(path))]


def test_lexicon_has_its_155_entries():
    assert sum(len(group) for _, _, group in LEXICON) == 155


@pytest.mark.parametrize(
    "text, tags",
    [
        ("The dog runs quickly .", ["Determiner", "Noun", "Verb", "Adverb", "Verb"]),
        ("the dog runs quickly.", ["Determiner", "Noun", "Verb", "Noun"]),
        ("I see the big house", ["Pronoun", "Verb", "Determiner", "Adjective", "Noun"]),
        ("zebra", ["Noun"]),
        ("can", ["Verb"]),
        ("THE Dog", ["Determiner", "Noun"]),
        ("", []),
        (" \t\u3000", []),
    ],
)
def test_tagger_examples(text, tags):
    tagged = nlp.HmmPosTagger().tag(text)
    assert tagged == list(zip(text.split(), tags))
    assert tagged == tagger_viterbi(text.split())


@pytest.mark.parametrize("seed", range(4))
def test_tagger_matches_numpy_viterbi(seed):
    rng = random.Random(seed)
    pool = [w for _, _, group in LEXICON for w in group] + ["zebra", "Ünïcode", "42", "x.", "The", "RUNS"]
    tagger = nlp.HmmPosTagger()
    for n in (1, 2, 7, 30):
        words = [rng.choice(pool) for _ in range(n)]
        assert tagger.tag_tokens(words) == tagger_viterbi(words)


def test_tagger_repr_and_argument_errors():
    tagger = nlp.HmmPosTagger()
    assert repr(tagger) == "HmmPosTagger()"
    assert tagger.tag_tokens([]) == []
    with raises(TypeError, "argument 'tokens': "):
        tagger.tag_tokens("the dog")
    with raises(TypeError, "argument 'text': "):
        tagger.tag(["the"])


# ---- LDA ----


class XorShift:
    def __init__(self, seed):
        self.x = seed or 1

    def next(self):
        x = self.x
        x ^= (x << 13) & MASK
        x ^= x >> 7
        x ^= (x << 17) & MASK
        self.x = x
        return x


def reference_lda(documents, K, alpha, beta, sweeps, seed):
    """Collapsed Gibbs sampling written out: (vocabulary, topic-word, topic, document-topic counts)."""
    vocab = list(dict.fromkeys(w for doc in documents for w in doc))
    ids = {w: i for i, w in enumerate(vocab)}
    V = len(vocab)
    tw = [[0] * V for _ in range(K)]
    tc = [0] * K
    dt = [[0] * K for _ in documents]
    rng = XorShift(seed)
    z = []
    for d, doc in enumerate(documents):
        z.append([])
        for w in doc:
            k = rng.next() % K
            z[d].append(k)
            tw[k][ids[w]] += 1
            tc[k] += 1
            dt[d][k] += 1
    for _ in range(sweeps):
        for d, doc in enumerate(documents):
            for i, word in enumerate(doc):
                w, old = ids[word], z[d][i]
                tw[old][w] -= 1
                tc[old] -= 1
                dt[d][old] -= 1
                p = [(dt[d][k] + alpha) * (tw[k][w] + beta) / (tc[k] + V * beta) for k in range(K)]
                total = 0.0
                for x in p:
                    total += x
                r = (rng.next() >> 11) * 2.0**-53 * total
                new = K - 1
                for k in range(K):
                    r -= p[k]
                    if r <= 0:
                        new = k
                        break
                z[d][i] = new
                tw[new][w] += 1
                tc[new] += 1
                dt[d][new] += 1
    return vocab, tw, tc, dt


def test_lda_generator_states():
    g = XorShift(42)
    assert [g.next(), g.next()] == [45454805674, 11532217803599905471]
    assert XorShift(0).next() == 1082269761
    # With K = 10 the first token starts in topic 4: seen with no sweep.
    m = nlp.LDA(n_topics=10, n_iterations=0)
    m.fit([["only"]])
    assert m.document_topic_distribution(0)[4] == max(m.document_topic_distribution(0))


LDA_DOCS = [
    "apple banana apple fruit banana".split(),
    "goal match goal team".split(),
    [],
    "fruit apple team Apple".split(),
    "match team banana".split(),
]


@pytest.mark.parametrize("K, alpha, beta, sweeps, seed", [(3, 0.1, 0.01, 4, 42), (2, 0.5, 0.1, 0, 0), (5, 0.1, 0.01, 9, 7)])
def test_lda_matches_written_out_sampler(K, alpha, beta, sweeps, seed):
    vocab, tw, tc, dt = reference_lda(LDA_DOCS, K, alpha, beta, sweeps, seed)
    m = nlp.LDA(n_topics=K, alpha=alpha, beta=beta, n_iterations=sweeps, seed=seed)
    m.fit(LDA_DOCS)
    V = len(vocab)
    for k in range(K):
        expected = [(vocab[w], (tw[k][w] + beta) / (beta * V + tc[k])) for w in range(V)]
        expected.sort(key=lambda pair: -pair[1])  # stable: ties keep vocabulary order
        assert m.topic_word_distribution(k) == expected
        assert m.top_words(k, 3) == expected[:3]
        assert math.isclose(sum(p for _, p in expected), 1.0)
    for d in range(len(LDA_DOCS)):
        n = sum(dt[d])
        assert m.document_topic_distribution(d) == [(c + alpha) / (alpha * K + n) for c in dt[d]]


def test_lda_single_topic_and_limits():
    m = nlp.LDA(n_topics=1)
    assert (repr(m), m.n_topics()) == ("LDA(n_topics=1)", 1)
    m.fit([["a", "b", "a"]])
    assert m.topic_word_distribution(0) == [("a", 2.01 / 3.02), ("b", 1.01 / 3.02)]
    assert m.document_topic_distribution(0) == [1.0]
    assert m.top_words(0, 0) == []
    assert m.top_words(0, 99) == m.topic_word_distribution(0)
    assert repr(nlp.LDA()) == "LDA(n_topics=10)"


def test_lda_failed_refit_keeps_document_tables():
    m = nlp.LDA(n_topics=2)
    m.fit([["a", "b"], ["c"]])
    before = m.document_topic_distribution(1)
    with raises(ValueError, "vocabulary is empty", whole=True):
        m.fit([[], []])
    with raises(ValueError, "model has not been fitted", whole=True):
        m.topic_word_distribution(0)
    assert m.document_topic_distribution(1) == before


@pytest.mark.parametrize(
    "call, exc, text",
    [
        (lambda: nlp.LDA().fit([]), ValueError, "input is empty"),
        (lambda: nlp.LDA(n_topics=0).fit([]), ValueError, "input is empty"),
        (lambda: nlp.LDA(n_topics=0).fit([["a"]]), ValueError, "invalid parameter `n_topics`: must be at least 1"),
        (lambda: nlp.LDA().fit([[], []]), ValueError, "vocabulary is empty"),
        (lambda: nlp.LDA().topic_word_distribution(0), ValueError, "model has not been fitted"),
        (lambda: nlp.LDA().topic_word_distribution(10), ValueError,
         "invalid parameter `topic`: topic index out of range"),
        (lambda: nlp.LDA().document_topic_distribution(0), ValueError,
         "invalid parameter `doc_idx`: document index out of range"),
        (lambda: nlp.LDA(n_topics=2**60).fit([["a", "b"]]), MemoryError, None),
        (lambda: nlp.LDA(n_topics=-1), OverflowError, None),
        (lambda: nlp.LDA().fit(["ab"]), TypeError, "argument 'documents': "),
    ],
)
def test_lda_errors(call, exc, text):
    with raises(exc, text, whole=text is not None and not text.endswith(": ")):
        call()


# ---- named entities ----

NUMBER = re.compile(r"[+-]?(?:(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?|inf|infinity|nan)", re.ASCII | re.IGNORECASE)


def entity(text, kind, start):
    return {"text": text, "type": kind, "start": start, "end": start + 1}


def test_ner_sentence_with_an_added_place():
    r = nlp.RuleBasedNer()
    r.add_entity("location", "Avalon")
    found = r.recognize("We met Alice in Avalon on May 3, 2024.".split())
    assert found == [entity("Alice", "Other", 2), entity("Avalon", "Location", 4), entity("May", "Date", 6),
                     entity("3", "Number", 7), entity("2024", "Number", 8)]
    assert list(found[0]) == ["text", "type", "start", "end"]
    assert r.recognize_text("We met Alice in\tAvalon on May 3, 2024.") == found


@pytest.mark.parametrize(
    "tokens, expected",
    [
        ([], []),
        (["...", "!?", ""], []),
        (["Hello.", "Bob", "is", "here!"], []),
        (["the", "may", "x"], [entity("may", "Date", 1)]),
        (["x", "3.5%", "1,000", "NaN", "inf", "Infinity"],
         [entity("3.5", "Number", 1), entity("NaN", "Number", 3), entity("inf", "Number", 4),
          entity("Infinity", "Number", 5)]),
        (["x", "B", "Bo", "Émile", "ok"], [entity("Bo", "Other", 2), entity("Émile", "Other", 3)]),
        (["x", "Avalon's"], [entity("Avalon's", "Other", 1)]),
        (['said."', "Then"], [entity("Then", "Other", 1)]),
        (["Then", "x"], []),
        (["x", "January,", "DECEMBER"], [entity("January", "Date", 1), entity("DECEMBER", "Date", 2)]),
        (["x", "0x1F", "1_000", "5.", ".5", "1e5", "1e", "-.5E-3", "+nan", "."],
         [entity("5", "Number", 3), entity(".5", "Number", 4), entity("1e5", "Number", 5),
          entity("-.5E-3", "Number", 7), entity("+nan", "Number", 8)]),
    ],
)
def test_ner_rules(tokens, expected):
    assert nlp.RuleBasedNer().recognize(tokens) == expected


def test_ner_number_grammar_matches_regular_expression():
    rng = random.Random(3)
    alphabet = list("0123456789+-.eE") + ["inf", "nan", "x", " ", "_"]
    r = nlp.RuleBasedNer()
    for _ in range(2000):
        token = "".join(rng.choice(alphabet) for _ in range(rng.randint(1, 6)))
        clean = token.rstrip("!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~")
        found = r.recognize(["x", token])
        is_number = bool(clean) and NUMBER.fullmatch(clean) is not None
        assert (found == [entity(clean, "Number", 1)]) == is_number, token


@pytest.mark.parametrize(
    "kind, name, shown",
    [("person", "Alice", "Person"), ("ORG", "Acme", "Organization"), ("Organization", "Acme", "Organization"),
     ("loc", "Avalon", "Location"), ("Location", "Avalon", "Location")],
)
def test_ner_added_names(kind, name, shown):
    r = nlp.RuleBasedNer()
    assert r.recognize(["x", name.lower()]) == []
    r.add_entity(kind, name)
    assert r.recognize([name + ".", "x"]) == [entity(name, shown, 0)]


def test_ner_names_outside_the_matched_sets_never_match():
    r = nlp.RuleBasedNer()
    for kind in ["date", "number", "other"]:
        r.add_entity(kind, "zork")
    r.add_entity("person", "bob!")
    r.add_entity("person", "Ann Lee")
    assert r.recognize(["zork", "bob!", "x"]) == []
    assert r.recognize(["Ann Lee"]) == [entity("Ann Lee", "Person", 0)]
    assert repr(r) == "RuleBasedNer()"


@pytest.mark.parametrize(
    "call, exc, text",
    [
        (lambda: nlp.RuleBasedNer().add_entity("company", "Acme"), ValueError, "unknown entity type: company"),
        (lambda: nlp.RuleBasedNer().add_entity("Place", "X"), ValueError, "unknown entity type: Place"),
        (lambda: nlp.RuleBasedNer().recognize("We met"), TypeError, "argument 'tokens': "),
        (lambda: nlp.RuleBasedNer().recognize_text(["x"]), TypeError, "argument 'text': "),
    ],
)
def test_ner_errors(call, exc, text):
    with raises(exc, text, whole=not text.endswith(": ")):
        call()


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda: nlp.Word2Vec.train([["a"]], embedding_dim=2**62), "word vectors of 1 x 4611686018427387904 needs "),
        (lambda: nlp.LDA(n_topics=2**60).fit([["a", "b"]]),
         "topic tables of 1152921504606846976 topics over 2 words and 1 documents needs more than 2^64 bytes"),
        (lambda: nlp.pad_sequences([[1]] * 2000, 10**12, 0), "2000 padded sequences of 1000000000000 ids needs "),
        (lambda: nlp.pad_sequences([[1]], 2**63 - 1, 0),
         "1 padded sequences of 9223372036854775807 ids needs more than 2^64 bytes"),
    ],
)
def test_sizes_beyond_memory_are_refused_with_their_size(call, text):
    with raises(MemoryError, text):
        call()
