"""The graph submodule: Graph and DiGraph over dense ids with dead slots, their
traversals, shortest paths, components, spanning forests, flows, matchings,
centralities and communities, checked against networkx on the same edges in
the same insertion order."""
import math
import os
import random

import networkx as nx
import pytest
from conftest import raises

from dizidoda import _native

gr = _native.graph
INF = math.inf


def random_edges(seed, n=30, m=90, low=1, high=9):
    """Edges with repeats (weight replaced in place) and self loops, integer
    weights so that every sum is exact whatever its order."""
    rng = random.Random(seed)
    edges = [(rng.randrange(n), rng.randrange(n), float(rng.randint(low, high))) for _ in range(m)]
    edges += [edges[i][:2] + (float(rng.randint(low, high)),) for i in range(0, m, 7)]
    edges.append((n - 1, n - 1, 3.0))
    return edges


def build_pair(edges, directed=False, removed=()):
    """Ours and the networkx graph on the same edges, nodes 0 to the largest id."""
    ours = (gr.DiGraph if directed else gr.Graph).from_edges(edges)
    peer = nx.DiGraph() if directed else nx.Graph()
    peer.add_nodes_from(range(max(max(u, v) for u, v, _ in edges) + 1))
    peer.add_weighted_edges_from(edges)
    for x in removed:
        ours.remove_node(x)
        peer.remove_node(x)
    return ours, peer


def slots_of(ours):
    ids = ours.node_ids()
    return max(ids) + 1 if ids else 0


def canonical(components):
    return sorted(sorted(c) for c in components)


CASES = [(seed, directed, removed) for seed in range(4) for directed in (False, True) for removed in ((), (3, 17))]


# ---- building and changing graphs ----

@pytest.mark.parametrize("cls", [gr.Graph, gr.DiGraph])
def test_from_edges_creates_every_slot_up_to_the_largest_id(cls):
    empty = cls.from_edges([])
    assert (empty.node_ids(), empty.edge_count) == ([0], 0)
    g = cls.from_edges([(0, 5, 1.0)])
    assert (g.node_ids(), g.edge_count) == (list(range(6)), 1)
    assert g.neighbors(3) == []


@pytest.mark.parametrize("cls", [gr.Graph, gr.DiGraph])
def test_repeated_edge_replaces_its_weight_in_place(cls):
    g = cls.from_edges([(0, 1, 1.0), (0, 2, 2.0), (0, 3, 3.0)])
    g.add_edge(0, 2, 9.0)
    assert g.neighbors(0) == [(1, 1.0), (2, 9.0), (3, 3.0)]
    assert g.edge_count == 3
    other_side = g.neighbors(2) if cls is gr.Graph else g.in_neighbors(2)
    assert other_side == [(0, 9.0)]
    # the same in bulk: position of the first appearance, weight of the last
    bulk = cls.from_edges([(0, 1, 1.0), (0, 2, 2.0), (0, 3, 3.0), (0, 2, 9.0)])
    assert bulk.edges() == g.edges() and bulk.edge_count == 3


@pytest.mark.parametrize("seed, directed, removed", CASES)
def test_lists_and_counts_match_networkx(seed, directed, removed):
    ours, peer = build_pair(random_edges(seed), directed, removed)
    assert (ours.node_count, ours.edge_count) == (peer.number_of_nodes(), peer.number_of_edges())
    assert ours.node_ids() == sorted(peer.nodes)
    weighted = lambda adj: [(v, d["weight"]) for v, d in adj.items()]  # noqa: E731
    for u in ours.node_ids():
        assert ours.neighbors(u) == weighted(peer.adj[u])
        if directed:
            assert ours.in_neighbors(u) == weighted(peer.pred[u])
    expected = [(u, v, d["weight"]) for u in sorted(peer.nodes) for v, d in peer.adj[u].items()
                if directed or v >= u]
    assert ours.edges() == expected


def test_undirected_self_loop_and_edge_listing():
    g = gr.Graph.from_edges([(2, 1, 4.0), (3, 3, 5.0), (0, 3, 1.0)])
    assert g.degree(3) == 2 and g.neighbors(3) == [(3, 5.0), (0, 1.0)]
    assert g.edges() == [(0, 3, 1.0), (1, 2, 4.0), (3, 3, 5.0)]
    assert g.edge_count == 3
    g.remove_node(3)
    assert g.edge_count == 1 and g.neighbors(0) == []


def test_directed_self_loop_in_and_out_edge_lose_three_edges_with_their_node():
    g = gr.DiGraph.from_edges([(1, 1, 1.0), (0, 1, 2.0), (1, 2, 3.0), (2, 0, 4.0)])
    assert g.edge_count == 4 and g.in_degree(1) == 2 and g.out_degree(1) == 2
    g.remove_node(1)
    assert g.edge_count == 1 and g.edges() == [(2, 0, 4.0)]
    assert g.neighbors(0) == [] and g.in_neighbors(2) == []


def test_directed_edges_each_way_are_two_edges():
    g = gr.DiGraph.from_edges([(0, 1, 1.0), (1, 0, 2.0)])
    assert (g.node_count, g.edge_count) == (2, 2)
    assert (g.get_weight(0, 1), g.get_weight(1, 0)) == (1.0, 2.0)
    assert g.neighbors(0) == [(1, 1.0)] and g.in_neighbors(0) == [(1, 2.0)]
    h = gr.DiGraph.from_edges([(2, 1, 1.0)])
    assert not h.has_edge(1, 2) and h.in_degree(1) == 1 and h.out_degree(1) == 0


@pytest.mark.parametrize("cls", [gr.Graph, gr.DiGraph])
def test_removed_slot_stays_dead(cls):
    g = cls.from_edges([(0, 1, 1.0), (1, 2, 1.0), (2, 3, 1.0), (3, 4, 1.0)])
    g.remove_node(2)
    assert g.add_node() == 5
    assert g.node_ids() == [0, 1, 3, 4, 5] and g.node_count == 5 and g.edge_count == 2
    with raises(ValueError, "node 2 not found", whole=True):
        g.neighbors(2)
    with raises(ValueError, "node 2 not found", whole=True):
        g.add_edge(0, 2, 1.0)


@pytest.mark.parametrize("cls", [gr.Graph, gr.DiGraph])
@pytest.mark.parametrize("call, text", [
    (lambda g: g.remove_edge(0, 4), "edge (0, 4) not found"),
    (lambda g: g.remove_edge(4, 0), "edge (4, 0) not found"),
    (lambda g: g.get_weight(0, 2), "edge (0, 2) not found"),
    (lambda g: g.has_edge(0, 9), "node 9 not found"),
    (lambda g: g.get_weight(7, 9), "node 7 not found"),
    (lambda g: g.add_edge(8, 6, 1.0), "node 8 not found"),
    (lambda g: g.remove_edge(1, 5), "node 5 not found"),
    (lambda g: g.remove_node(5), "node 5 not found"),
    (lambda g: g.bfs(5), "node 5 not found"),
    (lambda g: g.dfs(6), "node 6 not found"),
    (lambda g: g.dijkstra(7), "node 7 not found"),
    (lambda g: g.bellman_ford(8), "node 8 not found"),
    (lambda g: g.shortest_path(9, 0), "node 9 not found"),
])
def test_failures_name_the_first_invalid_id_and_change_nothing(cls, call, text):
    g = cls.from_edges([(0, 1, 1.0), (1, 2, 1.0), (3, 4, 1.0)])
    before = (g.edges(), g.node_ids(), g.edge_count)
    with raises(ValueError, text, whole=True):
        call(g)
    assert (g.edges(), g.node_ids(), g.edge_count) == before


def test_new_graphs_and_reprs():
    g = gr.Graph()
    assert (g.add_node(), g.add_node()) == (0, 1)
    assert repr(g) == "Graph(nodes=2, edges=0)"
    assert repr(gr.Graph.from_edges([])) == "Graph(nodes=1, edges=0)"
    d = gr.DiGraph.from_edges([(0, 1, 1.0), (1, 0, 1.0)])
    assert repr(d) == "DiGraph(nodes=2, edges=2)"
    assert repr(gr.DiGraph()) == "DiGraph(nodes=0, edges=0)"


@pytest.mark.parametrize("cls", [gr.Graph, gr.DiGraph])
@pytest.mark.parametrize("name", ["node_count", "edge_count"])
def test_counts_are_read_only(cls, name):
    with pytest.raises(AttributeError):
        setattr(cls(), name, 3)


# ---- arguments ----

class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Seq:
    """A sequence that is neither a list nor a tuple."""

    def __init__(self, items):
        self.items = items

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]


@pytest.mark.parametrize("cls", [gr.Graph, gr.DiGraph])
@pytest.mark.parametrize("edges", [
    [(0, 1, 2)],
    ((0, 1, 2.0),),
    Seq([(0, 1, 2.0)]),
    [(False, True, 2.0)],
    [(Index(0), Index(1), Index(2))],
])
def test_edge_lists_take_any_sequence_of_triples(cls, edges):
    g = cls.from_edges(edges)
    assert g.edges() == [(0, 1, 2.0)]
    assert type(g.get_weight(0, 1)) is float


@pytest.mark.parametrize("cls", [gr.Graph, gr.DiGraph])
@pytest.mark.parametrize("edges, exc, text", [
    ([[0, 1, 1.0]], TypeError, "argument 'edges': "),
    ("012", TypeError, "argument 'edges': "),
    (iter([(0, 1, 1.0)]), TypeError, "argument 'edges': "),
    (None, TypeError, "argument 'edges': "),
    ([(0, 1.5, 1.0)], TypeError, "argument 'edges': "),
    ([(0, 1, "w")], TypeError, "argument 'edges': "),
    ([(0, 1, 1.0), (0, 1)], ValueError, "expected tuple of length 3, but got tuple of length 2"),
    ([(0, 1, 1.0, 2.0)], ValueError, "expected tuple of length 3, but got tuple of length 4"),
    ([(0, -1, 1.0)], OverflowError, None),
    ([(0, 2 ** 64, 1.0)], OverflowError, None),
])
def test_edge_list_conversion_failures(cls, edges, exc, text):
    with raises(exc, text, whole=exc is ValueError):
        cls.from_edges(edges)


@pytest.mark.parametrize("call, exc, text", [
    (lambda g: g.degree(-1), OverflowError, None),
    (lambda g: g.degree(2 ** 64), OverflowError, None),
    (lambda g: g.degree(1.0), TypeError, "argument 'u': "),
    (lambda g: g.has_edge(0, None), TypeError, "argument 'v': "),
    (lambda g: g.add_edge(0, 1, "1"), TypeError, "argument 'weight': "),
    (lambda g: g.bfs("0"), TypeError, "argument 'start': "),
    (lambda g: g.shortest_path(0, 1.0), TypeError, "argument 'target': "),
    (lambda g: g.dijkstra(), TypeError, None),
])
def test_argument_conversion_failures(call, exc, text):
    g = gr.Graph.from_edges([(0, 1, 1.0)])
    with raises(exc, text):
        call(g)
    assert g.edges() == [(0, 1, 1.0)]


def test_ids_by_index_protocol_and_keyword():
    g = gr.Graph.from_edges([(0, 1, 1.0)])
    g.add_edge(u=Index(1), v=True, weight=Index(5))
    assert g.neighbors(1) == [(0, 1.0), (1, 5.0)]
    assert g.degree(u=1) == 2


def test_changing_methods_hold_the_graph_exclusively():
    g = gr.Graph.from_edges([(0, 1, 1.0)])

    class Peek:
        def __index__(self):
            return g.node_count - 1  # reads the graph while the call holds it

    assert g.degree(Peek()) == 1  # reading while reading is fine
    with raises(RuntimeError):
        g.add_edge(Peek(), 0, 1.0)
    assert g.edges() == [(0, 1, 1.0)]


# ---- traversals ----

def test_traversal_orders_on_the_diamond():
    g = gr.Graph.from_edges([(0, 1, 1.0), (0, 2, 1.0), (1, 3, 1.0), (2, 3, 1.0)])
    assert g.bfs(0) == [0, 1, 2, 3]
    assert g.dfs(0) == [0, 1, 3, 2]
    g.add_node()
    assert g.bfs(4) == [4] and g.dfs(4) == [4]
    d = gr.DiGraph.from_edges([(0, 1, 1.0), (2, 1, 1.0)])
    assert d.bfs(1) == [1] and d.dfs(1) == [1] and d.bfs(2) == [2, 1]


@pytest.mark.parametrize("seed, directed, removed", CASES)
def test_traversals_match_networkx(seed, directed, removed):
    ours, peer = build_pair(random_edges(seed), directed, removed)
    for start in ours.node_ids()[:6]:
        assert ours.bfs(start) == [start] + [v for _, v in nx.bfs_edges(peer, start)]
        assert ours.dfs(start) == list(nx.dfs_preorder_nodes(peer, start))


def test_topological_sort_examples():
    assert gr.DiGraph.from_edges([(2, 0, 1.0), (1, 0, 1.0)]).topological_sort() == [1, 2, 0]
    d = gr.DiGraph.from_edges([(3, 3, 1.0)])
    d.remove_node(3)
    d.remove_node(1)
    assert d.topological_sort() == [0, 2]
    empty = gr.DiGraph()
    assert empty.topological_sort() == []
    for edges in ([(0, 1, 1.0), (1, 0, 1.0)], [(0, 1, 1.0), (2, 2, 1.0)]):
        with raises(ValueError, "cycle detected", whole=True):
            gr.DiGraph.from_edges(edges).topological_sort()


@pytest.mark.parametrize("seed", range(4))
def test_topological_order_of_a_dag_is_valid(seed):
    rng = random.Random(seed)
    n = 40
    rank = list(range(n))
    rng.shuffle(rank)
    edges = [(a, b, 1.0) for a, b in ((rng.randrange(n), rng.randrange(n)) for _ in range(150)) if rank[a] < rank[b]]
    ours, peer = build_pair(edges + [(n - 1, n - 1, 1.0)], True, removed=(n - 1,))
    order = ours.topological_sort()
    assert sorted(order) == ours.node_ids()
    position = {u: i for i, u in enumerate(order)}
    assert all(position[u] < position[v] for u, v in peer.edges())


# ---- shortest paths ----

@pytest.mark.parametrize("seed, directed, removed", CASES)
def test_dijkstra_and_bellman_ford_distances_match_networkx(seed, directed, removed):
    ours, peer = build_pair(random_edges(seed), directed, removed)
    slots = slots_of(ours)
    for source in ours.node_ids()[:5]:
        expected = nx.single_source_dijkstra_path_length(peer, source)
        want = [expected.get(v, INF) for v in range(slots)]
        for method in (ours.dijkstra, ours.bellman_ford):
            dist, pred = method(source)
            assert dist == want
            # every predecessor lies on a shortest path
            for v, p in enumerate(pred):
                assert (p is None) == (v == source or dist[v] == INF)
                if p is not None:
                    assert dist[v] == dist[p] + ours.get_weight(p, v)


@pytest.mark.parametrize("seed", range(6))
def test_directed_bellman_ford_with_negative_weights_matches_networkx(seed):
    ours, peer = build_pair(random_edges(seed, n=12, m=30, low=-2, high=9), True)
    for source in ours.node_ids()[:4]:
        try:
            expected = nx.single_source_bellman_ford_path_length(peer, source)
        except nx.NetworkXUnbounded:
            with raises(ValueError, "negative cycle detected", whole=True):
                ours.bellman_ford(source)
            continue
        dist, _ = ours.bellman_ford(source)
        assert dist == [expected.get(v, INF) for v in range(slots_of(ours))]


def test_shortest_path_examples():
    d = gr.DiGraph.from_edges([(0, 1, 4.0), (0, 2, 1.0), (2, 1, 2.0)])
    for method in (d.dijkstra, d.bellman_ford):
        assert method(0) == ([0.0, 3.0, 1.0], [None, 2, 0])
    assert d.shortest_path(0, 1) == [0, 2, 1]
    g = gr.Graph.from_edges([(0, 1, 1.0), (1, 2, 1.0), (3, 4, 1.0)])
    assert g.shortest_path(2, 2) == [2]
    assert g.shortest_path(0, 3) is None
    assert g.dijkstra(4) == ([INF, INF, INF, 1.0, 0.0], [None, None, None, 4, None])
    g.remove_node(1)
    assert g.dijkstra(0) == ([0.0, INF, INF, INF, INF], [None] * 5)
    assert g.shortest_path(0, 1) is None and g.node_ids() == [0, 2, 3, 4]


@pytest.mark.parametrize("directed", [False, True])
@pytest.mark.parametrize("edges, target", [
    ([(0, 1, 1e308), (1, 2, 1e308)], 2),              # the distance overflows
    ([(0, 1, INF), (1, 2, 1.0)], 2),                  # an edge of +inf
    ([(0, 1, 1.0), (1, 2, INF), (2, 3, 1.0), (0, 4, 2.0)], 3),
    ([(0, 1, INF), (0, 2, 5.0), (2, 1, 1.0)], 1),     # a finite path beats the infinite edge
])
def test_paths_of_infinite_length_are_paths(edges, target, directed):
    ours, theirs = build_pair(edges, directed)
    length, path = nx.single_source_dijkstra(theirs, 0, target)
    assert ours.shortest_path(0, target) == path
    dist, pred = ours.dijkstra(0)
    assert dist[target] == length and pred[target] == path[-2]


@pytest.mark.parametrize("make", [
    lambda: gr.Graph.from_edges([(0, 1, 1.0), (1, 2, math.nan)]),
    lambda: gr.DiGraph.from_edges([(0, 1, math.nan)]),
    lambda: gr.Graph.from_edges([(0, 1, 1.0), (0, 1, -math.nan)]),   # a repeat that would replace the weight
])
def test_nan_weights_are_refused_by_the_edge_lists(make):
    with raises(ValueError, "invalid parameter `weight`: must not be NaN", whole=True):
        make()


@pytest.mark.parametrize("cls", [gr.Graph, gr.DiGraph])
def test_nan_weights_are_refused_by_add_edge(cls):
    g = cls.from_edges([(0, 1, 2.0), (1, 2, 1.0)])
    for u, v in ((0, 1), (0, 2), (2, 2)):   # a replaced weight, a new edge, a self loop
        with raises(ValueError, "invalid parameter `weight`: must not be NaN", whole=True):
            g.add_edge(u, v, math.nan)
    assert g.edges() == [(0, 1, 2.0), (1, 2, 1.0)] and g.edge_count == 2
    # the node is checked first
    with raises(ValueError, "node 7 not found", whole=True):
        g.add_edge(0, 7, math.nan)
    g.add_edge(0, 2, INF)
    assert g.get_weight(0, 2) == INF


def test_target_beyond_the_slots_is_not_found():
    g = gr.Graph.from_edges([(0, 1, 1.0), (1, 2, 1.0)])
    with raises(ValueError, "node 3 not found", whole=True):
        g.shortest_path(0, 3)
    with raises(ValueError, "node 18446744073709551615 not found", whole=True):
        gr.DiGraph.from_edges([(0, 1, 1.0)]).shortest_path(0, 2 ** 64 - 1)


@pytest.mark.parametrize("directed", [False, True])
def test_negative_weights(directed):
    cls = gr.DiGraph if directed else gr.Graph
    # only a negative edge the search reaches fails Dijkstra; -0.0 is not negative
    g = cls.from_edges([(0, 1, 1.0), (2, 3, -1.0), (1, 0, -0.0)] if directed else [(0, 1, -0.0), (2, 3, -1.0)])
    assert g.dijkstra(0)[0][:2] == ([0.0, 1.0] if directed else [0.0, 0.0])
    for call in (lambda: g.dijkstra(2), lambda: g.shortest_path(2, 3)):
        with raises(ValueError, "negative edge weight not allowed", whole=True):
            call()
    single = cls.from_edges([(0, 1, -1.0)])
    if directed:
        assert single.bellman_ford(0) == ([0.0, -1.0], [None, 0])
    else:
        with raises(ValueError, "negative cycle detected", whole=True):
            single.bellman_ford(0)


class FixedHeap:
    """The search's queue, move for move: push moves a pair up past strictly
    greater parents; pop takes the root, sends the last pair down to the bottom
    towards the smaller child (the right one on ties), then up again."""

    def __init__(self):
        self.a = []

    def _up(self, i):
        a, item = self.a, self.a[i]
        while i > 0 and a[(i - 1) // 2][0] > item[0]:
            a[i] = a[(i - 1) // 2]
            i = (i - 1) // 2
        a[i] = item

    def push(self, pair):
        self.a.append(pair)
        self._up(len(self.a) - 1)

    def pop(self):
        a = self.a
        last = a.pop()
        if not a:
            return last
        top, end, pos, child = a[0], len(a), 0, 1
        while child + 1 < end:
            if not a[child][0] < a[child + 1][0]:
                child += 1
            a[pos], pos = a[child], child
            child = 2 * pos + 1
        if child + 1 == end:
            a[pos], pos = a[child], child
        a[pos] = last
        self._up(pos)
        return top


def transcribed_dijkstra(adjacency, slots, source):
    dist, pred = [INF] * slots, [None] * slots
    dist[source] = 0.0
    heap = FixedHeap()
    heap.push((0.0, source))
    while heap.a:
        d, u = heap.pop()
        if d > dist[u]:
            continue
        for v, w in adjacency(u):
            c = w + dist[u]
            if dist[v] > c:
                dist[v], pred[v] = c, u
                heap.push((c, v))
    return dist, pred


def tied_edges(seed):
    """A grid with unit sides and diagonals of weight 2 (many equal paths),
    inserted in a shuffled order, plus random chords of weight 1 or 2."""
    rng = random.Random(seed)
    side = 7
    edges = []
    for r in range(side):
        for c in range(side):
            u = r * side + c
            if c + 1 < side:
                edges.append((u, u + 1, 1.0))
            if r + 1 < side:
                edges.append((u, u + side, 1.0))
            if r + 1 < side and c + 1 < side:
                edges.append((u, u + side + 1, 2.0))
    edges += [(rng.randrange(side * side), rng.randrange(side * side), float(rng.randint(1, 2))) for _ in range(20)]
    rng.shuffle(edges)
    return edges


@pytest.mark.parametrize("seed", range(3))
@pytest.mark.parametrize("directed", [False, True])
def test_dijkstra_predecessors_follow_the_heap_order(seed, directed):
    g = (gr.DiGraph if directed else gr.Graph).from_edges(tied_edges(seed))
    slots = slots_of(g)
    for source in (0, 24, 48):
        expected = transcribed_dijkstra(g.neighbors, slots, source)
        assert g.dijkstra(source) == expected
        target = max(range(slots), key=lambda v: expected[0][v] if expected[0][v] < INF else -1)
        path = g.shortest_path(source, target)
        assert path[0] == source and path[-1] == target
        assert all(expected[1][b] == a for a, b in zip(path, path[1:]))


@pytest.mark.parametrize("seed, directed, removed", CASES)
def test_floyd_warshall_matches_networkx(seed, directed, removed):
    ours, peer = build_pair(random_edges(seed), directed, removed)
    table = ours.floyd_warshall()
    slots = slots_of(ours)
    live = ours.node_ids()
    reference = nx.floyd_warshall_numpy(peer, nodelist=live).tolist()
    at = {u: i for i, u in enumerate(live)}
    assert len(table) == slots and all(len(row) == slots for row in table)
    for i in range(slots):
        for j in range(slots):
            if i not in at or j not in at:
                want = INF
            elif i != j:
                want = reference[at[i]][at[j]]
            elif ours.has_edge(i, i):
                # we hold the loop's weight where networkx keeps 0, unless a
                # cycle through another node is shorter still
                want = min([ours.get_weight(i, i)] +
                           [reference[at[i]][at[k]] + reference[at[k]][at[i]] for k in live if k != i])
            else:
                want = 0.0
            assert table[i][j] == want, (i, j)


def test_floyd_warshall_self_loop_and_dead_slot():
    g = gr.Graph.from_edges([(0, 0, 5.0)])
    assert g.floyd_warshall() == [[5.0]]
    d = gr.DiGraph.from_edges([(0, 1, 1.0), (1, 2, 1.0)])
    d.remove_node(1)
    assert d.floyd_warshall() == [[0.0, INF, INF], [INF, INF, INF], [INF, INF, 0.0]]
    assert gr.Graph().floyd_warshall() == []


# ---- components ----

@pytest.mark.parametrize("seed, directed, removed", CASES)
def test_components_match_networkx(seed, directed, removed):
    ours, peer = build_pair(random_edges(seed, n=40, m=30), directed, removed)
    if directed:
        assert ours.strongly_connected_components() == canonical(nx.strongly_connected_components(peer))
        assert ours.weakly_connected_components() == canonical(nx.weakly_connected_components(peer))
        assert ours.is_strongly_connected() == nx.is_strongly_connected(peer)
    else:
        assert ours.connected_components() == canonical(nx.connected_components(peer))
        assert ours.is_connected() == nx.is_connected(peer)


def test_component_examples():
    g = gr.Graph.from_edges([(3, 1, 1.0), (0, 2, 1.0), (4, 4, 1.0)])
    assert g.connected_components() == [[0, 2], [1, 3], [4]]
    path = gr.Graph.from_edges([(0, 1, 1.0), (1, 2, 1.0)])
    assert path.is_connected()
    path.remove_node(1)
    assert path.connected_components() == [[0], [2]] and not path.is_connected()
    d = gr.DiGraph.from_edges([(0, 1, 1.0), (1, 2, 1.0), (2, 0, 1.0), (2, 3, 1.0)])
    assert d.strongly_connected_components() == [[0, 1, 2], [3]]
    assert d.weakly_connected_components() == [[0, 1, 2, 3]]
    back = gr.DiGraph.from_edges([(1, 0, 1.0)])
    assert back.strongly_connected_components() == [[0], [1]]
    assert back.weakly_connected_components() == [[0, 1]]


@pytest.mark.parametrize("cls", [gr.Graph, gr.DiGraph])
def test_components_of_empty_and_single_node_graphs(cls):
    g = cls()
    components = g.connected_components if cls is gr.Graph else g.strongly_connected_components
    connected = g.is_connected if cls is gr.Graph else g.is_strongly_connected
    assert components() == [] and connected()
    g.add_node()
    assert components() == [[0]] and connected()
    g.remove_node(0)
    assert components() == [] and connected()


def test_strong_connectivity_of_two_nodes():
    d = gr.DiGraph.from_edges([(0, 1, 1.0)])
    assert not d.is_strongly_connected()
    d.add_edge(1, 0, 1.0)
    assert d.is_strongly_connected()


# ---- size ----

def test_long_paths_need_no_recursion():
    n = 300_000
    chain = [(i, i + 1, 1.0) for i in range(n - 1)]
    d = gr.DiGraph.from_edges(chain + [(n - 1, 0, 1.0)])
    assert d.dfs(0)[-1] == n - 1
    assert len(d.strongly_connected_components()) == 1
    g = gr.Graph.from_edges(chain)
    assert g.shortest_path(0, n - 1) == list(range(n))
    assert g.dfs(0)[-1] == n - 1


@pytest.mark.parametrize("cls", [gr.Graph, gr.DiGraph])
@pytest.mark.parametrize("top, count", [(2 ** 64 - 1, "2^64"), (2 ** 63, str(2 ** 63 + 1)),
                                        (2 ** 62, str(2 ** 62 + 1)), (10 ** 12, str(10 ** 12 + 1))])
def test_slot_counts_that_cannot_be_held_raise_memory_error(cls, top, count):
    with raises(MemoryError, f"a graph of {count} node slots"):
        cls.from_edges([(0, top, 1.0)])


# ---- spanning forests ----

def distinct_weight_edges(seed, n=30, m=80):
    """Edges whose weights are all different, so the minimum forest is unique."""
    rng = random.Random(seed)
    pairs = {(min(u, v), max(u, v)) for u, v in ((rng.randrange(n), rng.randrange(n)) for _ in range(m)) if u != v}
    weights = rng.sample(range(1, 10 * len(pairs)), len(pairs))
    return [(u, v, float(w)) for (u, v), w in zip(sorted(pairs), weights)]


def forest_weight(peer):
    return sum(d["weight"] for _, _, d in nx.minimum_spanning_edges(peer, data=True))


@pytest.mark.parametrize("seed, removed", [(seed, removed) for seed in range(4) for removed in ((), (3, 17))])
def test_spanning_forest_weight_matches_networkx(seed, removed):
    ours, peer = build_pair(random_edges(seed), removed=removed)
    for edges, total in (ours.kruskal(), ours.prim()):
        assert total == forest_weight(peer)
        assert len(edges) == peer.number_of_nodes() - nx.number_connected_components(peer)
        assert all(u != v and u not in removed and v not in removed for u, v, _ in edges)


@pytest.mark.parametrize("seed", range(3))
def test_spanning_forest_edges_match_networkx_when_weights_differ(seed):
    edges = distinct_weight_edges(seed)
    ours, peer = build_pair(edges)
    expected = sorted((min(u, v), max(u, v), d["weight"]) for u, v, d in nx.minimum_spanning_edges(peer, data=True))
    kruskal, _ = ours.kruskal()
    assert all(u <= v for u, v, _ in kruskal)
    assert [w for _, _, w in kruskal] == sorted(w for _, _, w in kruskal)  # accepted in weight order
    assert sorted(kruskal) == expected
    prim, _ = ours.prim()
    assert sorted((min(u, v), max(u, v), w) for u, v, w in prim) == expected


@pytest.mark.parametrize("seed", range(3))
def test_prim_grows_each_tree_from_its_lowest_id(seed):
    ours, _ = build_pair(random_edges(seed, n=40, m=30), removed=(0, 5))
    prim, _ = ours.prim()
    components = ours.connected_components()
    tree_of = {x: i for i, c in enumerate(components) for x in c}
    in_tree = set()
    last_tree = -1
    for u, v, _ in prim:
        if u not in in_tree:  # a new tree starts at its component's lowest id
            assert u == components[tree_of[u]][0] and tree_of[u] > last_tree
            last_tree = tree_of[u]
            in_tree.add(u)
        assert tree_of[v] == last_tree and v not in in_tree
        in_tree.add(v)


def test_spanning_forest_examples():
    triangle = gr.Graph.from_edges([(0, 1, 1.0), (1, 2, 1.0), (0, 2, 1.0)])
    assert triangle.kruskal() == ([(0, 1, 1.0), (0, 2, 1.0)], 2.0)
    assert triangle.prim() == ([(0, 1, 1.0), (0, 2, 1.0)], 2.0)
    # two components: Prim finishes the one holding 0 first, Kruskal goes by weight
    two = gr.Graph.from_edges([(0, 1, 5.0), (2, 3, 1.0), (1, 4, 2.0), (3, 5, 4.0)])
    assert two.prim() == ([(0, 1, 5.0), (1, 4, 2.0), (2, 3, 1.0), (3, 5, 4.0)], 12.0)
    assert two.kruskal() == ([(2, 3, 1.0), (1, 4, 2.0), (3, 5, 4.0), (0, 1, 5.0)], 12.0)
    # Prim writes the node already in the tree first
    assert gr.Graph.from_edges([(2, 0, 1.0), (1, 2, 1.0)]).prim()[0] == [(0, 2, 1.0), (2, 1, 1.0)]
    for g in (gr.Graph(), gr.Graph.from_edges([]), gr.Graph.from_edges([(0, 0, 1.0), (1, 1, 2.0)])):
        assert g.kruskal() == ([], 0.0) and g.prim() == ([], 0.0)


def test_kruskal_ties_negative_zero_with_zero():
    g = gr.Graph.from_edges([(0, 1, 5.0), (1, 2, 3.0), (0, 2, 2.0), (2, 3, -0.0), (0, 3, 0.0)])
    edges, total = g.kruskal()
    # -0 ties with 0 and keeps its place in the listing
    assert edges == [(0, 3, 0.0), (2, 3, -0.0), (1, 2, 3.0)] and total == 3.0
    assert g.prim()[1] == 3.0


# ---- maximum flow ----

NETWORK = [(0, 1, 3.0), (0, 2, 2.0), (1, 2, 1.0), (1, 3, 2.0), (2, 3, 3.0)]


def test_max_flow_example_and_its_listing():
    assert gr.DiGraph.from_edges(NETWORK).max_flow(0, 3) == (
        5.0, [(0, 1, 3.0), (0, 2, 2.0), (1, 2, 1.0), (1, 3, 2.0), (2, 3, 3.0)])
    assert gr.DiGraph.from_edges(NETWORK).max_flow(source=3, sink=0) == (0.0, [])
    # negative capacities carry nothing
    assert gr.DiGraph.from_edges([(0, 1, -2.0), (1, 2, 4.0)]).max_flow(0, 2) == (0.0, [])


@pytest.mark.parametrize("seed, removed", [(seed, removed) for seed in range(4) for removed in ((), (3, 17))])
def test_max_flow_matches_networkx_and_is_a_flow(seed, removed):
    edges = random_edges(seed, n=25, m=70)
    ours, peer = build_pair(edges, directed=True, removed=removed)
    for s, t in ((0, 24), (1, 2), (5, 9)):
        value, listing = ours.max_flow(s, t)
        assert value == nx.maximum_flow_value(peer, s, t, capacity="weight")
        net = {}
        for u, v, f in listing:
            assert f > 0 and f <= ours.get_weight(u, v) and (v, u) not in net
            net[u] = net.get(u, 0.0) + f
            net[v] = net.get(v, 0.0) - f
        assert net.get(s, 0.0) == value and net.get(t, 0.0) == -value
        assert all(x == 0 for k, x in net.items() if k not in (s, t))


@pytest.mark.parametrize("setup, call, text", [
    (lambda g: None, lambda g: gr.DiGraph().max_flow(0, 0), "graph is empty"),
    (lambda g: g.remove_node(0), lambda g: g.max_flow(0, 9), "node 0 not found"),
    (lambda g: None, lambda g: g.max_flow(1, 9), "node 9 not found"),
    (lambda g: None, lambda g: g.max_flow(2, 2), "invalid parameter `sink`: must differ from source"),
])
def test_max_flow_failures(setup, call, text):
    g = gr.DiGraph.from_edges(NETWORK)
    setup(g)
    with raises(ValueError, text, whole=True):
        call(g)


@pytest.mark.skipif(bool(os.environ.get("DIZIDODA_SANITIZED")), reason="the sanitizer aborts on huge allocations")
def test_max_flow_matrices_too_large_raise_memory_error():
    g = gr.DiGraph.from_edges([(0, 1, 1.0), (1, 2_000_000, 1.0)])  # 4e12 cells per matrix
    with raises(MemoryError, "the capacity and flow matrices of 2000001 x 2000001 slots"):
        g.max_flow(0, 1)


@pytest.mark.skipif(bool(os.environ.get("DIZIDODA_SANITIZED")), reason="no address-space limit under the sanitizer")
def test_max_flow_budget_counts_both_matrices():
    # Under 2 GiB of room one 13000 x 13000 matrix (1.35 GB) fits, the two do not.
    from test_hardening import run_limited
    out = run_limited("g = n.graph.DiGraph.from_edges([(0, 12999, 1.0)])", "g.max_flow(0, 12999)")
    assert out["type"] == "MemoryError", out
    assert "the capacity and flow matrices of 13000 x 13000 slots" in out["message"], out
    assert out["seconds"] < 1, out


# ---- bipartite matching ----

def is_matching(pairs, edges):
    lefts, rights = [u for u, _ in pairs], [v for _, v in pairs]
    return (len(set(lefts)) == len(lefts) and len(set(rights)) == len(rights) and lefts == sorted(lefts)
            and set(pairs) <= set(edges))


@pytest.mark.parametrize("seed", range(5))
def test_matching_size_matches_networkx(seed):
    rng = random.Random(seed)
    left, right = 30, 25
    edges = [(rng.randrange(left + 3), rng.randrange(right + 3)) for _ in range(70)]
    pairs, size = gr.bipartite_matching(left, right, edges)
    kept = [(u, v) for u, v in edges if u < left and v < right]
    peer = nx.Graph()
    peer.add_nodes_from(("l", u) for u in range(left))
    peer.add_nodes_from(("r", v) for v in range(right))
    peer.add_edges_from((("l", u), ("r", v)) for u, v in kept)
    expected = len(nx.bipartite.hopcroft_karp_matching(peer, [("l", u) for u in range(left)])) // 2
    assert size == len(pairs) == expected
    assert is_matching(pairs, kept)


@pytest.mark.parametrize("left, right, edges, expected", [
    (3, 3, [(0, 0), (0, 1), (1, 0), (2, 2)], ([(0, 1), (1, 0), (2, 2)], 3)),
    (3, 3, [(0, 0), (3, 1), (1, 3), (1, 1)], ([(0, 0), (1, 1)], 2)),
    (0, 3, [(0, 0)], ([], 0)),
    (3, 0, [(0, 0)], ([], 0)),
    (2, 2, [], ([], 0)),
    (2, 2, ((0, 1), (0, 1), (1, 1)), ([(0, 1)], 1)),
    # the sizes bound the ids, they do not size the work
    (2 ** 64 - 1, 2 ** 64 - 1, [(2 ** 64 - 2, 5), (10 ** 15, 2 ** 63), (10 ** 15, 5)],
     ([(10 ** 15, 2 ** 63), (2 ** 64 - 2, 5)], 2)),
])
def test_matching_examples(left, right, edges, expected):
    assert gr.bipartite_matching(left, right, edges) == expected


@pytest.mark.parametrize("args, exc, text", [
    ((3, 3, [[0, 1]]), TypeError, "argument 'edges': "),
    ((3, 3, [(0, 1, 2)]), ValueError, "expected tuple of length 2, but got tuple of length 3"),
    ((-1, 3, []), OverflowError, None),
    ((3, None, []), TypeError, "argument 'right_size': "),
    ((3, 3), TypeError, None),
])
def test_matching_argument_failures(args, exc, text):
    with raises(exc, text, whole=exc is ValueError):
        gr.bipartite_matching(*args)


# ---- centralities ----

def per_slot(scores, slots):
    return [scores.get(i, 0.0) for i in range(slots)]


@pytest.mark.parametrize("seed, directed, removed", CASES)
def test_degree_centralities_match_networkx_without_loops(seed, directed, removed):
    edges = [e for e in random_edges(seed) if e[0] != e[1]]
    ours, peer = build_pair(edges, directed, removed)
    slots = max(max(u, v) for u, v, _ in edges) + 1
    if directed:
        assert ours.in_degree_centrality() == pytest.approx(per_slot(nx.in_degree_centrality(peer), slots), rel=1e-15)
        assert ours.out_degree_centrality() == pytest.approx(per_slot(nx.out_degree_centrality(peer), slots), rel=1e-15)
    else:
        assert ours.degree_centrality() == pytest.approx(per_slot(nx.degree_centrality(peer), slots), rel=1e-15)


@pytest.mark.parametrize("seed, removed", [(seed, removed) for seed in range(4) for removed in ((), (3, 17))])
def test_betweenness_is_twice_networkx_normalized(seed, removed):
    ours, peer = build_pair(random_edges(seed), removed=removed)
    expected = {k: 2 * x for k, x in nx.betweenness_centrality(peer, normalized=True).items()}
    assert ours.betweenness_centrality() == pytest.approx(per_slot(expected, 30), rel=1e-12, abs=1e-15)


def test_centrality_examples():
    star = gr.Graph.from_edges([(0, 1, 1.0), (0, 2, 1.0), (0, 3, 1.0)])
    assert star.degree_centrality() == [1.0, 1 / 3, 1 / 3, 1 / 3]
    path = gr.Graph.from_edges([(0, 1, 1.0), (1, 2, 1.0)])
    assert path.betweenness_centrality() == [0.0, 2.0, 0.0]
    path.remove_node(2)
    assert path.betweenness_centrality() == [0.0, 0.0, 0.0]
    assert path.degree_centrality() == [1.0, 1.0, 0.0]
    path.remove_node(1)
    assert path.degree_centrality() == [0.0, 0.0, 0.0]
    assert gr.Graph().degree_centrality() == [] and gr.Graph().betweenness_centrality() == []
    loop = gr.Graph.from_edges([(0, 0, 1.0), (0, 1, 1.0)])
    assert loop.degree_centrality() == [2.0, 1.0]  # a self loop counts 1
    d = gr.DiGraph.from_edges([(0, 1, 1.0), (0, 2, 1.0), (2, 0, 1.0)])
    assert (d.in_degree_centrality(), d.out_degree_centrality()) == ([0.5, 0.5, 0.5], [1.0, 0.0, 0.5])


@pytest.mark.parametrize("seed, removed", [(seed, removed) for seed in range(4) for removed in ((), (3, 17))])
def test_pagerank_matches_networkx(seed, removed):
    ours, peer = build_pair(random_edges(seed, m=60), directed=True, removed=removed)
    expected = nx.pagerank(peer, alpha=0.85, max_iter=1000, tol=1e-12, weight=None)
    got = ours.pagerank(max_iter=1000, tol=1e-12)
    assert got == pytest.approx(per_slot(expected, 30), abs=1e-9)
    assert all(got[x] == 0.0 for x in removed)


def test_pagerank_examples():
    d = gr.DiGraph.from_edges([(0, 1, 1.0)])
    scores = d.pagerank()
    assert sum(scores) == pytest.approx(1.0, abs=1e-15) and scores[1] > scores[0]
    assert d.pagerank() == d.pagerank(0.85, 100, 1e-6)
    assert d.pagerank(tol=1e-3) != d.pagerank(tol=1e-9)
    g = gr.DiGraph.from_edges([(0, 1, 1.0), (1, 2, 1.0), (3, 1, 1.0)])
    g.remove_node(3)
    assert g.pagerank(damping=0.0) == [1 / 3, 1 / 3, 1 / 3, 0.0]
    assert g.pagerank(max_iter=0) == [1 / 3, 1 / 3, 1 / 3, 0.0]
    assert gr.DiGraph.from_edges([]).pagerank(max_iter=0) == [1.0]
    assert gr.DiGraph().pagerank() == []


@pytest.mark.parametrize("kwargs, exc, text", [
    (dict(damping=1.5), ValueError, "invalid parameter `damping`: must be between 0 and 1"),
    (dict(damping=-0.1), ValueError, "invalid parameter `damping`: must be between 0 and 1"),
    (dict(damping=math.nan), ValueError, "invalid parameter `damping`: must be between 0 and 1"),
    (dict(damping=None), TypeError, "argument 'damping': "),
    (dict(max_iter=None), TypeError, "argument 'max_iter': "),
    (dict(tol=None), TypeError, "argument 'tol': "),
    (dict(max_iter=-1), OverflowError, None),
])
@pytest.mark.parametrize("cls_edges", [[], None])
def test_pagerank_argument_failures(kwargs, exc, text, cls_edges):
    g = gr.DiGraph() if cls_edges is None else gr.DiGraph.from_edges(cls_edges)
    with raises(exc, text, whole=exc is ValueError):
        g.pagerank(**kwargs)


# ---- label propagation ----

NO_LABEL = 2 ** 64 - 1


def transcribed_label_propagation(ours, max_iter):
    """The pass rules written out plainly: a first-seen tally sorted by count
    descending, then label ascending."""
    slots = slots_of(ours)
    live = set(ours.node_ids())
    labels = [i if i in live else NO_LABEL for i in range(slots)]
    for _ in range(max_iter):
        changed = False
        for u in sorted(live):
            tally = {}
            for v, _ in ours.neighbors(u):
                tally[labels[v]] = tally.get(labels[v], 0) + 1
            if not tally:
                continue
            winner = sorted(tally.items(), key=lambda kv: (-kv[1], kv[0]))[0][0]
            if winner != labels[u]:
                labels[u], changed = winner, True
        if not changed:
            break
    return labels, len({x for x in labels if x != NO_LABEL})


@pytest.mark.parametrize("seed, removed, max_iter", [
    (seed, removed, max_iter) for seed in range(3) for removed in ((), (3, 17)) for max_iter in (1, 2, 100)])
def test_label_propagation_follows_the_pass_rules(seed, removed, max_iter):
    ours, _ = build_pair(random_edges(seed, m=40), removed=removed)
    assert ours.label_propagation(max_iter) == transcribed_label_propagation(ours, max_iter)


def test_label_propagation_examples():
    assert gr.Graph.from_edges([(0, 1, 1.0)]).label_propagation() == ([1, 1], 1)
    # node 5 meets the labels 4, 2, 4, 2 and takes the smaller of the tied ones
    ties = gr.Graph.from_edges([(1, 2, 1.0), (3, 4, 1.0), (2, 2, 1.0), (4, 4, 1.0),
                                (5, 3, 1.0), (5, 1, 1.0), (5, 4, 1.0), (5, 2, 1.0)])
    assert ties.label_propagation(max_iter=1)[0] == [0, 2, 2, 4, 4, 2]
    g = gr.Graph.from_edges([(0, 1, 1.0), (2, 3, 1.0), (5, 5, 1.0)])
    assert g.label_propagation(0) == ([0, 1, 2, 3, 4, 5], 6)
    g.remove_node(2)
    labels, count = g.label_propagation()
    assert labels[2] == NO_LABEL and labels[4] == 4 and labels[5] == 5 and count == 4
    assert gr.Graph().label_propagation() == ([], 0)
    with raises(TypeError, "argument 'max_iter': "):
        g.label_propagation(None)
