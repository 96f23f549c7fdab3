"""Spanning forests, flows, matchings, centralities and communities against
networkx (the peer), with rustworkx, igraph and scipy.sparse.csgraph reported
alongside.

10^5 nodes and 10^6 random weighted edges for the spanning forests, PageRank
(exactly 100 iterations on every side that lets us ask for it), label
propagation and in-degree centrality; betweenness on 2,000 nodes and 10^4
edges; matching on 10^4 + 10^4 nodes and 10^5 pairs; max flow on 200 and 2,000
nodes with ten out-edges each (dense searches on our side: n^2 per search).
Results are converted to Python objects on our side, the peers return their
own containers. The other libraries get the deduplicated edge list (ours.edges()).
"""
import os
import random

os.environ.setdefault("RAYON_NUM_THREADS", "1")

import networkx as nx
import numpy as np
import scipy.sparse as sp
import scipy.sparse.csgraph as csg

from bench_graph import nx_graph, random_edges, rx_graph
from harness import Case

N, M = 100_000, 1_000_000
BC_N, BC_M = 2_000, 10_000
MATCH_SIDE, MATCH_PAIRS = 10_000, 100_000
FLOW_SIZES = (200, 2_000)


def flow_edges(n, seed, out_degree=10):
    rng = random.Random(seed)
    return [(u, rng.randrange(n), float(rng.randint(1, 100))) for u in range(n) for _ in range(out_degree)]


def csr(n, edges, dtype=float):
    a = np.array(edges)
    return sp.csr_matrix((a[:, 2].astype(dtype), (a[:, 0].astype(np.int64), a[:, 1].astype(np.int64))), shape=(n, n))


def nx_pagerank_100(g):
    try:
        return nx.pagerank(g, alpha=0.85, max_iter=100, tol=0.0, weight=None)
    except nx.PowerIterationFailedConvergence:  # what 100 iterations without a stop end in
        return None


def cases():
    from dizidoda import _native

    gr = _native.graph
    try:
        import rustworkx as rx
    except ImportError:
        rx = None
    try:
        import igraph as ig
    except ImportError:
        ig = None

    edges = random_edges(N, M, 1)
    ours, peer = gr.Graph.from_edges(edges), nx_graph(nx.Graph, N, edges)
    dir_edges = random_edges(N, M, 3)
    di, peer_di = gr.DiGraph.from_edges(dir_edges), nx_graph(nx.DiGraph, N, dir_edges)
    bc_edges = random_edges(BC_N, BC_M, 5)
    bc, peer_bc = gr.Graph.from_edges(bc_edges), nx_graph(nx.Graph, BC_N, bc_edges)
    rng = random.Random(6)
    pairs = [(rng.randrange(MATCH_SIDE), rng.randrange(MATCH_SIDE)) for _ in range(MATCH_PAIRS)]
    peer_bip = nx.Graph()
    peer_bip.add_nodes_from(range(2 * MATCH_SIDE))
    peer_bip.add_edges_from((u, MATCH_SIDE + v) for u, v in pairs)
    flows = {n: (gr.DiGraph.from_edges(flow_edges(n, n)), nx_graph(nx.DiGraph, n, flow_edges(n, n)))
             for n in FLOW_SIZES}

    slow = dict(repeat=3, target=10.0, peer_name="networkx")
    yield Case("kruskal 1e5/1e6", lambda: ours.kruskal(),
               lambda: list(nx.minimum_spanning_edges(peer, algorithm="kruskal", data=True)), **slow)
    yield Case("prim 1e5/1e6", lambda: ours.prim(),
               lambda: list(nx.minimum_spanning_edges(peer, algorithm="prim", data=True)), **slow)
    yield Case("pagerank 100 iterations", lambda: di.pagerank(max_iter=100, tol=0.0),
               lambda: nx_pagerank_100(peer_di), **slow)
    yield Case("label_propagation", lambda: ours.label_propagation(),
               lambda: list(nx.community.asyn_lpa_communities(peer, seed=0)), **slow)
    yield Case("in_degree_centrality", lambda: di.in_degree_centrality(),
               lambda: nx.in_degree_centrality(peer_di), **slow)
    yield Case("betweenness 2e3/1e4", lambda: bc.betweenness_centrality(),
               lambda: nx.betweenness_centrality(peer_bc, normalized=True), repeat=1, target=10.0,
               peer_name="networkx")
    yield Case("bipartite_matching 1e4+1e4/1e5", lambda: gr.bipartite_matching(MATCH_SIDE, MATCH_SIDE, pairs),
               lambda: nx.bipartite.hopcroft_karp_matching(peer_bip, range(MATCH_SIDE)), **slow)
    for n, (g, p) in flows.items():
        yield Case(f"max_flow {n} (dense searches)", lambda g=g: g.max_flow(0, n - 1),
                   lambda p=p: nx.maximum_flow(p, 0, n - 1, capacity="weight"), repeat=3, peer_name="networkx")

    if rx is not None:
        r = rx_graph(rx, rx.PyGraph, N, ours.edges())
        r_di = rx_graph(rx, rx.PyDiGraph, N, di.edges())
        r_bc = rx_graph(rx, rx.PyGraph, BC_N, bc.edges())
        report = dict(repeat=3, peer_name="rustworkx")
        yield Case("kruskal 1e5/1e6", lambda: ours.kruskal(),
                   lambda: rx.minimum_spanning_edges(r, weight_fn=float), **report)
        yield Case("pagerank (rustworkx stops at tol 1e-6)", lambda: di.pagerank(),
                   lambda: rx.pagerank(r_di, alpha=0.85, max_iter=100, tol=1e-6), **report)
        yield Case("in_degree_centrality", lambda: di.in_degree_centrality(),
                   lambda: rx.in_degree_centrality(r_di), **report)
        yield Case("betweenness 2e3/1e4", lambda: bc.betweenness_centrality(),
                   lambda: rx.betweenness_centrality(r_bc, normalized=True, parallel_threshold=1 << 30), **report)

    if ig is not None:
        def ig_graph(n, listing, directed):
            g = ig.Graph(n=n, edges=[(u, v) for u, v, _ in listing], directed=directed)
            g.es["weight"] = [w for _, _, w in listing]
            return g

        i_g, i_di, i_bc = ig_graph(N, ours.edges(), False), ig_graph(N, di.edges(), True), ig_graph(BC_N, bc.edges(), False)
        i_bip = ig.Graph.Bipartite([0] * MATCH_SIDE + [1] * MATCH_SIDE,
                                   sorted({(u, MATCH_SIDE + v) for u, v in pairs}))
        report = dict(repeat=3, peer_name="igraph")
        yield Case("kruskal/prim 1e5/1e6 (spanning_tree)", lambda: ours.kruskal(),
                   lambda: i_g.spanning_tree(weights="weight", return_tree=False), **report)
        yield Case("pagerank (igraph: PRPACK, exact)", lambda: di.pagerank(max_iter=100, tol=0.0),
                   lambda: i_di.pagerank(damping=0.85), **report)
        yield Case("label_propagation", lambda: ours.label_propagation(),
                   lambda: i_g.community_label_propagation().membership, **report)
        yield Case("in_degree_centrality", lambda: di.in_degree_centrality(),
                   lambda: [d / (N - 1) for d in i_di.indegree()], **report)
        yield Case("betweenness 2e3/1e4", lambda: bc.betweenness_centrality(),
                   lambda: i_bc.betweenness(directed=False), **report)
        yield Case("bipartite_matching 1e4+1e4/1e5", lambda: gr.bipartite_matching(MATCH_SIDE, MATCH_SIDE, pairs),
                   lambda: i_bip.maximum_bipartite_matching().matching, **report)
        for n, (g, _) in flows.items():
            i_f = ig_graph(n, g.edges(), True)
            yield Case(f"max_flow {n} (dense searches)", lambda g=g: g.max_flow(0, n - 1),
                       lambda i_f=i_f: i_f.maxflow(0, n - 1, capacity="weight").value, **report)

    a = csr(N, ours.edges())
    distinct = np.array(sorted(set(pairs)))
    bip = sp.csr_matrix((np.ones(len(distinct)), (distinct[:, 0], distinct[:, 1])), shape=(MATCH_SIDE, MATCH_SIDE))
    report = dict(repeat=3, peer_name="scipy")
    yield Case("kruskal 1e5/1e6 (minimum_spanning_tree)", lambda: ours.kruskal(),
               lambda: csg.minimum_spanning_tree(a), **report)
    yield Case("bipartite_matching 1e4+1e4/1e5", lambda: gr.bipartite_matching(MATCH_SIDE, MATCH_SIDE, pairs),
               lambda: csg.maximum_bipartite_matching(bip, perm_type="column").tolist(), **report)
    for n, (g, _) in flows.items():
        f = csr(n, g.edges(), dtype=np.int32)
        yield Case(f"max_flow {n} (dense searches)", lambda g=g: g.max_flow(0, n - 1),
                   lambda f=f: csg.maximum_flow(f, 0, n - 1).flow_value, **report)
