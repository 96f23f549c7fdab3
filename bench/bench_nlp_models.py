"""Word vectors and topic models against their Python peers, single-threaded.

Word2Vec skip-gram and CBOW, one epoch over a Zipf corpus of 10^6 tokens and
10^4 words (dim 100, window 5, 5 negatives) against gensim with sub-sampling
off, a constant learning rate and fixed windows; our vectors are f64 with
every score summed in index order, gensim's f32 with BLAS, so this bounds us.
LDA on 2,000 documents of 100 tokens, K = 20, 100 sweeps, against the lda
package (collapsed Gibbs, same priors; its time includes building the count
matrix it needs). most_similar over 10^5 x 100 vectors against gensim's
KeyedVectors (whose row norms are cached after the first query).
"""
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np
from harness import Case

import dizidoda as od

nlp = od.nlp


def zipf_corpus(rng, tokens, words, sentence_length):
    ranks = np.arange(1, words + 1, dtype=float)
    p = 1.0 / ranks
    ids = rng.choice(words, size=tokens, p=p / p.sum())
    names = [f"w{i}" for i in range(words)]
    flat = [names[i] for i in ids]
    return [flat[i:i + sentence_length] for i in range(0, tokens, sentence_length)]


def cases():
    from gensim.models import KeyedVectors, Word2Vec
    import lda

    rng = np.random.default_rng(1)
    corpus = zipf_corpus(rng, 1_000_000, 10_000, 20)
    for name, sg, model in [("skip-gram", 1, "skipgram"), ("CBOW", 0, "cbow")]:
        yield Case(
            f"Word2Vec {name} 1e6 tokens dim 100",
            lambda model=model: nlp.Word2Vec.train(corpus, embedding_dim=100, window_size=5, min_count=1,
                                                   learning_rate=0.025, epochs=1, negative_samples=5, seed=1,
                                                   model=model),
            lambda sg=sg: Word2Vec(corpus, vector_size=100, window=5, min_count=1, alpha=0.025, min_alpha=0.025,
                                   sg=sg, hs=0, negative=5, sample=0, epochs=1, workers=1, seed=1,
                                   shrink_windows=False),
            "gensim", repeat=1)

    docs = zipf_corpus(rng, 200_000, 5_000, 100)

    def lda_peer():
        vocab = {w: i for i, w in enumerate(dict.fromkeys(w for d in docs for w in d))}
        counts = np.zeros((len(docs), len(vocab)), dtype=np.int64)
        for d, doc in enumerate(docs):
            for w in doc:
                counts[d, vocab[w]] += 1
        lda.LDA(n_topics=20, n_iter=100, alpha=0.1, eta=0.01, random_state=1).fit(counts)

    def lda_ours():
        nlp.LDA(n_topics=20, alpha=0.1, beta=0.01, n_iterations=100, seed=1).fit(docs)

    yield Case("LDA 2000 docs x 100 tokens K 20, 100 sweeps", lda_ours, lda_peer, "lda", repeat=1)

    vectors = rng.standard_normal((100_000, 100))
    names = [f"w{i}" for i in range(len(vectors))]
    ours = nlp.WordEmbeddings([(n, v.tolist()) for n, v in zip(names, vectors)])
    kv = KeyedVectors(100)
    kv.add_vectors(names, vectors.astype(np.float32))
    yield Case("most_similar 1e5 x 100, top 10", lambda: ours.most_similar("w7", 10),
               lambda: kv.most_similar("w7", topn=10), "gensim", repeat=5)
