"""Natural-language processing against its Python peers, single-threaded.

Tokenizing 10 MB of mostly-ASCII text against the re module and str.split;
count and TF-IDF matrices of 10^4 documents over about 5,000 words against
scikit-learn with the sparse result made dense (our result is dense); edit
distances of 10 to 1,000 characters against the Levenshtein package; stemming
10^5 words against nltk's Porter stemmer (original algorithm); WordPiece
encoding of 1 MB against the tokenizers WordPiece model on the same
vocabulary (lower-casing, white-space split), reported without a target.
"""
import os

os.environ.setdefault("RAYON_NUM_THREADS", "1")
os.environ.setdefault("TOKENIZERS_PARALLELISM", "false")

import random
import re

from harness import Case, per_call

import dizidoda as od

nlp = od.nlp

LETTERS = "etaoinshrdlucmfwypvbgkqjxz"


def vocabulary(rng, n):
    words = set()
    while len(words) < n:
        words.add("".join(rng.choice(LETTERS) for _ in range(rng.randint(2, 10))))
    return sorted(words)


def text_of(rng, words, size):
    """About `size` characters of words, capitals, punctuation and a few non-ASCII words."""
    seps = [" "] * 12 + [", ", ". ", "\n", "; ", "'", "-"]
    extra = ["Über", "naïve", "café", "日本語", "½"]
    parts, total = [], 0
    while total < size:
        w = rng.choice(words) if rng.random() > 0.01 else rng.choice(extra)
        if rng.random() < 0.1:
            w = w.capitalize()
        s = rng.choice(seps)
        parts.append(w + s)
        total += len(w) + len(s)
    return "".join(parts)


def documents(rng, words, n, length=50):
    weights = [1.0 / (i + 1) ** 0.6 for i in range(len(words))]
    return [" ".join(rng.choices(words, weights, k=length)) for _ in range(n)]


def cases():
    from Levenshtein import distance
    from nltk.stem.porter import PorterStemmer
    from sklearn.feature_extraction.text import CountVectorizer, TfidfVectorizer
    from tokenizers import Tokenizer, models, normalizers, pre_tokenizers

    rng = random.Random(1)
    words = vocabulary(rng, 5000)
    big = text_of(rng, words, 10_000_000)
    pattern = re.compile(r"\w+")
    yield Case("word_tokenize 10 MB", lambda: nlp.word_tokenize(big), lambda: pattern.findall(big.lower()),
               "re", repeat=5, target=1.0)
    yield Case("whitespace_tokenize 10 MB", lambda: nlp.whitespace_tokenize(big), lambda: big.split(),
               "str.split", repeat=5, target=1.0)

    docs = documents(rng, words, 10_000)
    token_pattern = r"(?u)\b\w+\b"
    yield Case("CountVectorizer.fit_transform 1e4 docs", lambda: nlp.CountVectorizer().fit_transform(docs),
               lambda: CountVectorizer(token_pattern=token_pattern).fit_transform(docs).toarray(),
               "sklearn", repeat=3, target=1.0)
    yield Case("TfidfVectorizer.fit_transform 1e4 docs", lambda: nlp.TfidfVectorizer().fit_transform(docs),
               lambda: TfidfVectorizer(norm=None, smooth_idf=True, token_pattern=token_pattern)
               .fit_transform(docs).toarray(), "sklearn", repeat=3, target=1.0)

    for n, calls in [(10, 100_000), (100, 20_000), (1000, 500)]:
        a = "".join(rng.choice(LETTERS[:8]) for _ in range(n))
        b = "".join(rng.choice(LETTERS[:8]) for _ in range(n))
        yield Case(f"edit_distance {n} chars", per_call(lambda: nlp.edit_distance(a, b), calls),
                   per_call(lambda: distance(a, b), calls), "Levensh.", target=1.0)

    suffixes = ["", "s", "ing", "ed", "ational", "ness", "ful", "ization", "ly", "ement"]
    stem_words = [rng.choice(words) + rng.choice(suffixes) for _ in range(100_000)]
    stemmer, peer_stemmer = nlp.PorterStemmer(), PorterStemmer(mode=PorterStemmer.ORIGINAL_ALGORITHM)
    yield Case("PorterStemmer.stem_many 1e5 words", lambda: stemmer.stem_many(stem_words),
               lambda: [peer_stemmer.stem(w) for w in stem_words], "nltk", repeat=3, target=1.0)

    pieces = ["[UNK]"] + sorted({w[:k] for w in words for k in (2, 3, 4)})
    pieces += sorted({"##" + w[k:k + 3] for w in words for k in (2, 3, 4) if w[k:k + 3]})
    wp = nlp.WordPieceTokenizer(pieces)
    peer = Tokenizer(models.WordPiece({t: i for i, t in enumerate(pieces)}, unk_token="[UNK]"))
    peer.normalizer = normalizers.Lowercase()
    peer.pre_tokenizer = pre_tokenizers.WhitespaceSplit()
    mb = big[:1_000_000]
    yield Case("WordPiece encode 1 MB", lambda: wp.encode(mb), lambda: peer.encode(mb).ids, "tokenizr", repeat=5)
