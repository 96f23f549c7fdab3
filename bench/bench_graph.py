"""Graphs against networkx (the peer), with rustworkx and scipy.sparse.csgraph
reported alongside.

10^5 nodes and 10^6 random weighted edges, called from Python with the results
converted to Python objects on every side (lists of ints and floats for us, the
peers' own containers for them). networkx gets the same nodes and edges in the
same order; topological sort runs on a DAG (every edge from a smaller to a
larger id); Floyd-Warshall on 500 nodes.
"""
import os
import random

# rustworkx runs some algorithms on a thread pool; the comparison is single-threaded.
os.environ.setdefault("RAYON_NUM_THREADS", "1")

import networkx as nx
import numpy as np
import scipy.sparse as sp
import scipy.sparse.csgraph as csg

from harness import Case

N, M = 100_000, 1_000_000
FW_N, FW_M = 500, 5_000


def random_edges(n, m, seed, dag=False):
    rng = random.Random(seed)
    edges = []
    for _ in range(m):
        u, v = rng.randrange(n), rng.randrange(n)
        if dag:
            u, v = min(u, v), max(u, v)
            if u == v:  # no self loops in a DAG
                u, v = (u, u + 1) if u + 1 < n else (u - 1, u)
        edges.append((u, v, float(rng.randint(1, 100))))
    return edges


def nx_graph(cls, n, edges):
    g = cls()
    g.add_nodes_from(range(n))
    g.add_weighted_edges_from(edges)
    return g


def rx_graph(rx, cls, n, edges):
    g = cls(multigraph=False)
    g.add_nodes_from(range(n))
    g.extend_from_weighted_edge_list(edges)
    return g


def csr(n, edges):
    a = np.array(edges)
    u, v = a[:, 0].astype(np.int64), a[:, 1].astype(np.int64)
    return sp.csr_matrix((a[:, 2], (u, v)), shape=(n, n))


def cases():
    from dizidoda import _native

    gr = _native.graph
    try:
        import rustworkx as rx
    except ImportError:
        rx = None

    edges = random_edges(N, M, 1)
    ours, peer = gr.Graph.from_edges(edges), nx_graph(nx.Graph, N, edges)
    dag_edges = random_edges(N, M, 2, dag=True)
    dag, peer_dag = gr.DiGraph.from_edges(dag_edges), nx_graph(nx.DiGraph, N, dag_edges)
    dir_edges = random_edges(N, M, 3)
    di, peer_di = gr.DiGraph.from_edges(dir_edges), nx_graph(nx.DiGraph, N, dir_edges)
    fw_edges = random_edges(FW_N, FW_M, 4)
    fw, peer_fw = gr.Graph.from_edges(fw_edges), nx_graph(nx.Graph, FW_N, fw_edges)

    slow = dict(repeat=3, target=10.0, peer_name="networkx")
    yield Case("from_edges 1e5/1e6", lambda: gr.Graph.from_edges(edges), lambda: nx_graph(nx.Graph, N, edges), **slow)
    yield Case("bfs", lambda: ours.bfs(0), lambda: [0] + [v for _, v in nx.bfs_edges(peer, 0)], **slow)
    yield Case("dfs", lambda: ours.dfs(0), lambda: list(nx.dfs_preorder_nodes(peer, 0)), **slow)
    yield Case("dijkstra", lambda: ours.dijkstra(0), lambda: nx.dijkstra_predecessor_and_distance(peer, 0), **slow)
    yield Case("bellman_ford", lambda: ours.bellman_ford(0),
               lambda: nx.bellman_ford_predecessor_and_distance(peer, 0), **slow)
    yield Case("connected_components", lambda: ours.connected_components(),
               lambda: list(nx.connected_components(peer)), **slow)
    yield Case("strongly_connected_components", lambda: di.strongly_connected_components(),
               lambda: list(nx.strongly_connected_components(peer_di)), **slow)
    yield Case("topological_sort (DAG)", lambda: dag.topological_sort(),
               lambda: list(nx.topological_sort(peer_dag)), **slow)
    yield Case("floyd_warshall 500", lambda: fw.floyd_warshall(), lambda: nx.floyd_warshall_numpy(peer_fw),
               repeat=5, target=1.0, peer_name="networkx")

    if rx is not None:
        r, r_di, r_dag = (rx_graph(rx, c, N, e) for c, e in ((rx.PyGraph, edges), (rx.PyDiGraph, dir_edges),
                                                               (rx.PyDiGraph, dag_edges)))
        r_fw = rx_graph(rx, rx.PyGraph, FW_N, fw_edges)
        report = dict(repeat=5, peer_name="rustworkx")
        yield Case("from_edges 1e5/1e6", lambda: gr.Graph.from_edges(edges),
                   lambda: rx_graph(rx, rx.PyGraph, N, edges), **report)
        yield Case("bfs", lambda: ours.bfs(0), lambda: [v for layer in rx.bfs_layers(r, [0]) for v in layer], **report)
        yield Case("dfs", lambda: ours.dfs(0), lambda: rx.dfs_edges(r, 0), **report)
        yield Case("dijkstra", lambda: ours.dijkstra(0),
                   lambda: dict(rx.graph_dijkstra_shortest_path_lengths(r, 0, float)), **report)
        yield Case("bellman_ford", lambda: ours.bellman_ford(0),
                   lambda: dict(rx.graph_bellman_ford_shortest_path_lengths(r, 0, float)), **report)
        yield Case("connected_components", lambda: ours.connected_components(),
                   lambda: rx.connected_components(r), **report)
        yield Case("strongly_connected_components", lambda: di.strongly_connected_components(),
                   lambda: rx.strongly_connected_components(r_di), **report)
        yield Case("topological_sort (DAG)", lambda: dag.topological_sort(),
                   lambda: list(rx.topological_sort(r_dag)), **report)
        yield Case("floyd_warshall 500", lambda: fw.floyd_warshall(),
                   lambda: rx.graph_floyd_warshall_numpy(r_fw, float), **report)

    a, a_di, a_fw = csr(N, edges), csr(N, dir_edges), csr(FW_N, fw_edges)
    report = dict(repeat=5, peer_name="scipy")
    yield Case("from_edges 1e5/1e6 (to CSR)", lambda: gr.Graph.from_edges(edges), lambda: csr(N, edges), **report)
    yield Case("bfs", lambda: ours.bfs(0),
               lambda: csg.breadth_first_order(a, 0, directed=False, return_predecessors=False).tolist(), **report)
    yield Case("dfs", lambda: ours.dfs(0),
               lambda: csg.depth_first_order(a, 0, directed=False, return_predecessors=False).tolist(), **report)
    yield Case("dijkstra", lambda: ours.dijkstra(0),
               lambda: [x.tolist() for x in csg.dijkstra(a, directed=False, indices=0, return_predecessors=True)],
               **report)
    yield Case("connected_components", lambda: ours.connected_components(),
               lambda: csg.connected_components(a, directed=False)[1].tolist(), **report)
    yield Case("strongly_connected_components", lambda: di.strongly_connected_components(),
               lambda: csg.connected_components(a_di, directed=True, connection="strong")[1].tolist(), **report)
    yield Case("floyd_warshall 500", lambda: fw.floyd_warshall(),
               lambda: csg.floyd_warshall(a_fw, directed=False).tolist(), **report)
