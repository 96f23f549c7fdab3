// The `graph` submodule: undirected and directed weighted graphs over dense
// integer node ids, and the graph algorithms as their methods. Ids cross as
// Python ints (the index protocol), weights as floats; every result is a new
// Python object that shares nothing with the graph. A GraphError reaches
// Python as ValueError with its display text (errors.cpp).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/memory.hpp"
#include "dizidoda/py.hpp"
#include "ondrel_graph/centrality.hpp"
#include "ondrel_graph/community.hpp"
#include "ondrel_graph/connectivity.hpp"
#include "ondrel_graph/digraph.hpp"
#include "ondrel_graph/flow.hpp"
#include "ondrel_graph/graph.hpp"
#include "ondrel_graph/mst.hpp"
#include "ondrel_graph/shortest.hpp"
#include "ondrel_graph/traversal.hpp"

namespace dizidoda::graph {

namespace og = ondrel_graph;
using og::NodeId;

// Holds the library graph by value, so its lifetime is that of the Python object. Each wrapper is
// a type of its own because define_class is specialised per type.
struct PyGraph {
  og::Graph g;
};

struct PyDiGraph {
  og::DiGraph g;
};

// A weighted edge list: any sequence but a str, of tuples (u, v, weight).
struct EdgeList {
  // Already in the library's edge type, so from_edges() can take the vector as it is. The wrapping
  // struct is what selects the From specialisation below.
  std::vector<og::Edge> edges;
};

// A list of (left, right) id pairs: any sequence but a str, of 2-tuples.
struct PairList {
  // Wrapped for the same reason as the edge list: a parameter of type PairList picks its own
  // conversion.
  std::vector<og::flow::Pair> pairs;
};

namespace {

// Gives tuple_items the expected length for (u, v, weight), and so bounds the indices 0 to 2 read
// from it.
constexpr std::size_t kEdgeTupleLength = 3;
constexpr std::size_t kPairTupleLength = 2;

}  // namespace

}  // namespace dizidoda::graph

namespace dizidoda::py {

// The specialisations are declared here because register_module() uses them through add_class
// before their definitions at the end of the file. C++ requires a specialisation to be declared
// before its first use.
template <>
void define_class<graph::PyGraph>(ClassBuilder<graph::PyGraph>& c);
template <>
void define_class<graph::PyDiGraph>(ClassBuilder<graph::PyDiGraph>& c);

template <>
struct From<graph::EdgeList> {
  // The whole argument is converted before any graph exists, so an error in a late tuple never
  // leaves a half-built graph behind.
  static graph::EdgeList convert(PyObject* o) {
    graph::EdgeList list;
    // Only a size hint that avoids repeated growth. Edges are appended with push_back, so the
    // result follows the items actually visited and not this length.
    list.edges.reserve(static_cast<std::size_t>(sequence_length(o)));
    for_each_item(o, [&](PyObject* item) {
      PyObject* const* t = tuple_items(item, graph::kEdgeTupleLength);
      // Items are converted from left to right, so a tuple with several bad values fails on the
      // first: ("a", "b", 1.0) reports "a".
      const auto u = from_py<std::uint64_t>(t[0]);
      const auto v = from_py<std::uint64_t>(t[1]);
      list.edges.push_back({u, v, from_py<double>(t[2])});
    });
    return list;
  }
};

template <>
struct From<graph::PairList> {
  static graph::PairList convert(PyObject* o) {
    graph::PairList list;
    list.pairs.reserve(static_cast<std::size_t>(sequence_length(o)));
    for_each_item(o, [&](PyObject* item) {
      PyObject* const* t = tuple_items(item, graph::kPairTupleLength);
      // Converted in its own statement because C++ leaves the order of function arguments open.
      // With both conversions inside emplace_back, a tuple with two bad values could report either
      // one.
      const auto left = from_py<std::uint64_t>(t[0]);
      list.pairs.emplace_back(left, from_py<std::uint64_t>(t[1]));
    });
    return list;
  }
};

}  // namespace dizidoda::py

namespace dizidoda::graph {

namespace {

// ---- results ----

py::Ref id_list(const std::vector<NodeId>& ids) {
  // Keeps the order of the vector, so a traversal order or a path reaches Python as the library
  // produced it.
  return py::list_of(ids.size(), [&](std::size_t i) { return py::to_py(ids[i]); });
}

// Takes both references by value and so owns them. The tuple is allocated before either is
// released, so if that step throws, `a` and `b` still free their objects.
py::Ref pair(py::Ref a, py::Ref b) {
  py::Ref t = py::Ref::steal(PyTuple_New(2));
  // PyTuple_SET_ITEM takes over the reference, so ownership must be given up with release();
  // passing get() would drop the same reference twice. The macro is meant for filling new tuples
  // like this one.
  PyTuple_SET_ITEM(t.get(), 0, a.release());
  PyTuple_SET_ITEM(t.get(), 1, b.release());
  return t;
}

// Each entry becomes an (id, weight) tuple; a neighbour 4 over an edge of weight 2.5 comes out as
// (4, 2.5).
py::Ref neighbor_list(const std::vector<og::Neighbor>& list) {
  return py::list_of(list.size(), [&](std::size_t i) { return pair(py::to_py(list[i].id), py::to_py(list[i].weight)); });
}

py::Ref edge_list(const std::vector<og::Edge>& edges) {
  return py::list_of(edges.size(), [&](std::size_t i) {
    const og::Edge& e = edges[i];
    // All three objects are made before the tuple, so a failed conversion cannot leave a tuple
    // with empty places.
    py::Ref u = py::to_py(e.u), v = py::to_py(e.v), w = py::to_py(e.weight);
    py::Ref t = py::Ref::steal(PyTuple_New(3));
    // From here on nothing can fail: each reference passes from its Ref into the tuple, which then
    // owns it.
    PyTuple_SET_ITEM(t.get(), 0, u.release());
    PyTuple_SET_ITEM(t.get(), 1, v.release());
    PyTuple_SET_ITEM(t.get(), 2, w.release());
    return t;
  });
}

// (distances, predecessors): floats per slot, and an int or None per slot.
py::Ref paths(const og::shortest::ShortestPathResult& r) {
  // Position i in both lists belongs to slot i, so a caller can index them by node id.
  py::Ref distances = py::to_py(r.distances);
  // Converts the result of predecessor(i) and not the raw vector element, since that accessor is
  // what yields either an id or None.
  py::Ref predecessors =
      py::list_of(r.predecessors.size(), [&](std::size_t i) { return py::to_py(r.predecessor(i)); });
  return pair(std::move(distances), std::move(predecessors));
}

// Builds n separate lists of n floats, with the distance from i to j at result[i][j]; n = 3 gives
// nine floats in three lists. The inner callback captures `i` by reference, which holds because it
// runs within the outer call.
py::Ref table(const og::shortest::DistanceTable& t) {
  return py::list_of(t.n, [&](std::size_t i) {
    return py::list_of(t.n, [&](std::size_t j) { return py::to_py(t.at(i, j)); });
  });
}

// One id list per component, so a node on its own appears as a list of length one.
py::Ref components(const og::connectivity::Components& cs) {
  return py::list_of(cs.size(), [&](std::size_t i) { return id_list(cs[i]); });
}

// (tree edges, total weight).
py::Ref forest(const og::mst::SpanningForest& f) { return pair(edge_list(f.edges), py::to_py(f.total)); }

// No path becomes None and not an empty list, so callers can tell the cases apart with `is None`.
py::Ref optional_path(const std::optional<std::vector<NodeId>>& p) { return p ? id_list(*p) : py::none(); }

// Shared by both classes, so their texts differ in the name alone: "Graph(nodes=3, edges=2)".
std::string repr_text(const char* name, std::uint64_t nodes, std::uint64_t edges) {
  return std::string(name) + "(nodes=" + std::to_string(nodes) + ", edges=" + std::to_string(edges) + ")";
}

// ---- Graph ----

PyGraph make_graph() { return PyGraph{}; }
// Returns a wrapped object because it is bound as a static method. The constructor returns a bare
// PyGraph instead and leaves the wrapping to the class binding.
py::Ref graph_from_edges(EdgeList list) { return py::wrap(PyGraph{og::Graph::from_edges(list.edges)}); }

// The id is chosen by the library and not by the caller, so the returned value is what later calls
// must use.
NodeId add_node(PyGraph& s) { return s.g.add_node(); }
// Methods that change the graph take a mutable reference and the queries below take a const one; a
// new binding should keep to that split. Library errors pass through these one-line functions
// uncaught.
void add_edge(PyGraph& s, NodeId u, NodeId v, double weight) { s.g.add_edge(u, v, weight); }
void remove_node(PyGraph& s, NodeId u) { s.g.remove_node(u); }
void remove_edge(PyGraph& s, NodeId u, NodeId v) { s.g.remove_edge(u, v); }
std::uint64_t node_count(const PyGraph& s) { return s.g.node_count(); }
std::uint64_t edge_count(const PyGraph& s) { return s.g.edge_count(); }
py::Ref neighbors(const PyGraph& s, NodeId u) { return neighbor_list(s.g.neighbors(u)); }
std::uint64_t degree(const PyGraph& s, NodeId u) { return s.g.degree(u); }
bool has_edge(const PyGraph& s, NodeId u, NodeId v) { return s.g.has_edge(u, v); }
double get_weight(const PyGraph& s, NodeId u, NodeId v) { return s.g.get_weight(u, v); }
py::Ref node_ids(const PyGraph& s) { return id_list(s.g.node_ids()); }
py::Ref edges(const PyGraph& s) { return edge_list(s.g.edges()); }
// Traversals and the algorithms below are free functions of the library and not members, so each
// binding passes `s.g` and only shapes the result.
py::Ref bfs(const PyGraph& s, NodeId start) { return id_list(og::traversal::bfs(s.g, start)); }
py::Ref dfs(const PyGraph& s, NodeId start) { return id_list(og::traversal::dfs(s.g, start)); }
py::Ref dijkstra(const PyGraph& s, NodeId source) { return paths(og::shortest::dijkstra(s.g, source)); }
py::Ref bellman_ford(const PyGraph& s, NodeId source) { return paths(og::shortest::bellman_ford(s.g, source)); }
// The table's n * n float objects must fit before the n * n doubles are computed.
template <class G>
void require_room_for_table(const G& g) {
  // Uses slot_count() and not the node_count() shown by the repr, because the table has a row and
  // a column for each slot.
  const std::uint64_t n = g.slot_count();
  // Despite its name, bytes_for(n, n) supplies a number of entries here, the product n * n: 1000
  // slots ask for room for 1,000,000 float objects. The text describes the table for the error
  // message.
  py::require_room_for(base::bytes_for(n, n), "a distance table of " + std::to_string(n) + " x " + std::to_string(n) + " slots");
}

py::Ref floyd_warshall(const PyGraph& s) {
  // Must come first: the computation below allocates its own n * n doubles, and table() then adds
  // a Python float for each of them.
  require_room_for_table(s.g);
  return table(og::shortest::floyd_warshall(s.g));
}
py::Ref shortest_path(const PyGraph& s, NodeId source, NodeId target) {
  return optional_path(og::shortest::shortest_path(s.g, source, target));
}
py::Ref connected_components(const PyGraph& s) { return components(og::connectivity::connected_components(s.g)); }
bool is_connected(const PyGraph& s) { return og::connectivity::is_connected(s.g); }
// Shares forest() with prim, so both return the same form. With equal weights the two may choose
// different edges of the same total weight.
py::Ref kruskal(const PyGraph& s) { return forest(og::mst::kruskal(s.g)); }
py::Ref prim(const PyGraph& s) { return forest(og::mst::prim(s.g)); }
// The result needs no reshaping, so the generic conversion is enough; the other centrality
// bindings do the same.
py::Ref degree_centrality(const PyGraph& s) { return py::to_py(og::centrality::degree_centrality(s.g)); }
py::Ref betweenness_centrality(const PyGraph& s) { return py::to_py(og::centrality::betweenness_centrality(s.g)); }
py::Ref label_propagation(const PyGraph& s, std::uint64_t max_iter) {
  // Kept in a named value because both parts of the returned (labels, count) pair are read from
  // it; calling the algorithm twice would repeat the work.
  const og::community::Communities c = og::community::label_propagation(s.g, max_iter);
  return pair(id_list(c.labels), py::to_py(c.count));
}

std::string graph_repr(const PyGraph& s) { return repr_text("Graph", s.g.node_count(), s.g.edge_count()); }

// ---- DiGraph ----

PyDiGraph make_digraph() { return PyDiGraph{}; }
py::Ref digraph_from_edges(EdgeList list) { return py::wrap(PyDiGraph{og::DiGraph::from_edges(list.edges)}); }

// The d_ prefix keeps these functions apart from those of Graph. They are passed as template
// arguments by address, and an overloaded name such as &add_node could not be resolved there.
NodeId d_add_node(PyDiGraph& s) { return s.g.add_node(); }
void d_add_edge(PyDiGraph& s, NodeId u, NodeId v, double weight) { s.g.add_edge(u, v, weight); }
void d_remove_node(PyDiGraph& s, NodeId u) { s.g.remove_node(u); }
void d_remove_edge(PyDiGraph& s, NodeId u, NodeId v) { s.g.remove_edge(u, v); }
std::uint64_t d_node_count(const PyDiGraph& s) { return s.g.node_count(); }
std::uint64_t d_edge_count(const PyDiGraph& s) { return s.g.edge_count(); }
// Follows outgoing edges, while d_in_neighbors follows incoming ones: with the single edge 0 -> 1,
// neighbors(0) holds node 1 and in_neighbors(1) holds node 0.
py::Ref d_neighbors(const PyDiGraph& s, NodeId u) { return neighbor_list(s.g.neighbors(u)); }
py::Ref d_in_neighbors(const PyDiGraph& s, NodeId u) { return neighbor_list(s.g.in_neighbors(u)); }
std::uint64_t d_out_degree(const PyDiGraph& s, NodeId u) { return s.g.out_degree(u); }
std::uint64_t d_in_degree(const PyDiGraph& s, NodeId u) { return s.g.in_degree(u); }
bool d_has_edge(const PyDiGraph& s, NodeId u, NodeId v) { return s.g.has_edge(u, v); }
double d_get_weight(const PyDiGraph& s, NodeId u, NodeId v) { return s.g.get_weight(u, v); }
py::Ref d_node_ids(const PyDiGraph& s) { return id_list(s.g.node_ids()); }
py::Ref d_edges(const PyDiGraph& s) { return edge_list(s.g.edges()); }
// The library has separate directed versions of its traversals and shortest paths, so these
// bindings call the `_directed` names where the ones for Graph use the plain names.
py::Ref d_bfs(const PyDiGraph& s, NodeId start) { return id_list(og::traversal::bfs_directed(s.g, start)); }
py::Ref d_dfs(const PyDiGraph& s, NodeId start) { return id_list(og::traversal::dfs_directed(s.g, start)); }
py::Ref d_topological_sort(const PyDiGraph& s) { return id_list(og::traversal::topological_sort(s.g)); }
py::Ref d_dijkstra(const PyDiGraph& s, NodeId source) {
  return paths(og::shortest::dijkstra_directed(s.g, source));
}
py::Ref d_bellman_ford(const PyDiGraph& s, NodeId source) {
  return paths(og::shortest::bellman_ford_directed(s.g, source));
}
py::Ref d_floyd_warshall(const PyDiGraph& s) {
  // The same check as for Graph; the helper is a template so that it accepts either graph type.
  require_room_for_table(s.g);
  return table(og::shortest::floyd_warshall_directed(s.g));
}
py::Ref d_shortest_path(const PyDiGraph& s, NodeId source, NodeId target) {
  return optional_path(og::shortest::shortest_path_directed(s.g, source, target));
}
// Needs a path in both directions between members: the single edge 0 -> 1 gives two strong
// components, but one weak component because that ignores direction.
py::Ref d_strongly_connected_components(const PyDiGraph& s) {
  return components(og::connectivity::strongly_connected_components(s.g));
}
bool d_is_strongly_connected(const PyDiGraph& s) { return og::connectivity::is_strongly_connected(s.g); }
py::Ref d_weakly_connected_components(const PyDiGraph& s) {
  return components(og::connectivity::weakly_connected_components(s.g));
}

py::Ref d_in_degree_centrality(const PyDiGraph& s) { return py::to_py(og::centrality::in_degree_centrality(s.g)); }
py::Ref d_out_degree_centrality(const PyDiGraph& s) {
  return py::to_py(og::centrality::out_degree_centrality(s.g));
}
// Passes all three settings on as given, without a range check here. Their defaults stand only in
// the signature text of define_class.
py::Ref d_pagerank(const PyDiGraph& s, double damping, std::uint64_t max_iter, double tol) {
  return py::to_py(og::centrality::pagerank(s.g, damping, max_iter, tol));
}
// (flow value, [(u, v, flow), ...] for the positive net flows).
py::Ref d_max_flow(const PyDiGraph& s, NodeId source, NodeId sink) {
  const og::flow::FlowResult r = og::flow::max_flow(s.g, source, sink);
  // Reuses edge_list, with the flow in the weight position. For edges 0 -> 1 of capacity 3 and 1
  // -> 2 of capacity 2, the maximum flow from 0 to 2 is 2.0 and both edges carry 2.0.
  return pair(py::to_py(r.flow_value), edge_list(r.positive_flows()));
}

std::string digraph_repr(const PyDiGraph& s) { return repr_text("DiGraph", s.g.node_count(), s.g.edge_count()); }

// ---- module functions ----

// ([(left, right), ...], size).
py::Ref bipartite_matching(std::uint64_t left_size, std::uint64_t right_size, PairList edges) {
  // A module function and not a method, as it works on two side sizes and a pair list without a
  // graph object.
  const og::flow::Matching m = og::flow::bipartite_matching(left_size, right_size, edges.pairs);
  // Copies the pairs into new tuples, so the result stays valid after `m` is destroyed at the end
  // of this function.
  py::Ref pairs = py::list_of(m.pairs.size(), [&](std::size_t i) {
    return pair(py::to_py(m.pairs[i].first), py::to_py(m.pairs[i].second));
  });
  return pair(std::move(pairs), py::to_py(m.size));
}

}  // namespace

// The classes and the function are added first and the module is attached last, when it is
// complete; `m` is moved from at that point.
void register_module(py::Module& parent) {
  auto m = py::Module::submodule("graph");
  m.add_class<PyGraph>();
  m.add_class<PyDiGraph>();
  m.add_function<&bipartite_matching>("bipartite_matching", "(left_size, right_size, edges)",
                                      "Maximum bipartite matching.");
  parent.attach(std::move(m));
}

}  // namespace dizidoda::graph

namespace dgraph = dizidoda::graph;

template <>
void dizidoda::py::define_class<dgraph::PyGraph>(ClassBuilder<dgraph::PyGraph>& c) {
  c.name("Graph");
  c.doc("()", "Undirected weighted graph.");
  c.constructor<&dgraph::make_graph>();
  // Bound as a static method, so Python calls it on the class itself: Graph.from_edges([(0, 1,
  // 2.5)]).
  c.static_method<&dgraph::graph_from_edges>("from_edges", "(edges)", "Build from edge list: [(u, v, weight), ...].");
  c.method<&dgraph::add_node>("add_node", "Add a new node, return its ID.");
  // `$self` marks the receiver in Python's text signature format. The names after it follow the
  // order of the C++ parameters, so changing one side means changing the other.
  c.method<&dgraph::add_edge>("add_edge", "($self, u, v, weight)", "Add a weighted edge between two nodes.");
  c.method<&dgraph::remove_node>("remove_node", "($self, u)", "Remove a node and all its edges.");
  c.method<&dgraph::remove_edge>("remove_edge", "($self, u, v)", "Remove the edge between two nodes.");
  // A property, so Python reads g.node_count without parentheses, whereas degree and neighbors are
  // calls.
  c.property<&dgraph::node_count>("node_count", "Number of nodes in the graph.");
  c.property<&dgraph::edge_count>("edge_count", "Number of edges in the graph.");
  c.method<&dgraph::neighbors>("neighbors", "($self, u)", "Return neighbors as [(node_id, weight), ...].");
  c.method<&dgraph::degree>("degree", "($self, u)", "Return the degree of a node.");
  c.method<&dgraph::has_edge>("has_edge", "($self, u, v)", "Check if an edge exists.");
  c.method<&dgraph::get_weight>("get_weight", "($self, u, v)", "Get the weight of an edge.");
  c.method<&dgraph::node_ids>("node_ids", "Return all node IDs.");
  c.method<&dgraph::edges>("edges", "Return all edges as [(u, v, weight), ...].");
  c.method<&dgraph::bfs>("bfs", "($self, start)", "Breadth-first search from a start node.");
  c.method<&dgraph::dfs>("dfs", "($self, start)", "Depth-first search from a start node.");
  c.method<&dgraph::dijkstra>("dijkstra", "($self, source)", "Shortest paths from source via Dijkstra's algorithm.");
  c.method<&dgraph::bellman_ford>("bellman_ford", "($self, source)",
                              "Shortest paths via Bellman-Ford (supports negative weights).");
  c.method<&dgraph::floyd_warshall>("floyd_warshall", "All-pairs shortest paths.");
  c.method<&dgraph::shortest_path>("shortest_path", "($self, source, target)", "Find shortest path between two nodes.");
  c.method<&dgraph::connected_components>("connected_components", "Find all connected components.");
  c.method<&dgraph::is_connected>("is_connected", "Check if the graph is connected.");
  c.method<&dgraph::kruskal>("kruskal", "Minimum spanning tree via Kruskal's algorithm.");
  c.method<&dgraph::prim>("prim", "Minimum spanning tree via Prim's algorithm.");
  c.method<&dgraph::degree_centrality>("degree_centrality", "Degree centrality for each node.");
  c.method<&dgraph::betweenness_centrality>("betweenness_centrality", "Betweenness centrality for each node.");
  // The C++ function has no default argument, so the 100 is written only in this signature text.
  c.method<&dgraph::label_propagation>("label_propagation", "($self, max_iter=100)",
                                   "Community detection via label propagation.");
  c.repr<&dgraph::graph_repr>();
}

template <>
void dizidoda::py::define_class<dgraph::PyDiGraph>(ClassBuilder<dgraph::PyDiGraph>& c) {
  c.name("DiGraph");
  c.doc("()", "Directed weighted graph.");
  c.constructor<&dgraph::make_digraph>();
  // Takes the same tuples as Graph.from_edges, but here the order matters: (u, v, weight) is an
  // edge from u to v.
  c.static_method<&dgraph::digraph_from_edges>("from_edges", "(edges)", "Build from edge list: [(u, v, weight), ...].");
  c.method<&dgraph::d_add_node>("add_node", "Add a new node, return its ID.");
  c.method<&dgraph::d_add_edge>("add_edge", "($self, u, v, weight)", "Add a weighted edge between two nodes.");
  c.method<&dgraph::d_remove_node>("remove_node", "($self, u)", "Remove a node and all its edges.");
  c.method<&dgraph::d_remove_edge>("remove_edge", "($self, u, v)", "Remove the edge between two nodes.");
  c.property<&dgraph::d_node_count>("node_count", "Number of nodes in the graph.");
  c.property<&dgraph::d_edge_count>("edge_count", "Number of edges in the graph.");
  // Keeps the name `neighbors` for the outgoing side so that code written for Graph finds the same
  // method; the incoming side has its own name.
  c.method<&dgraph::d_neighbors>("neighbors", "($self, u)", "Return out-neighbors as [(node_id, weight), ...].");
  c.method<&dgraph::d_in_neighbors>("in_neighbors", "($self, u)", "Return in-neighbors as [(node_id, weight), ...].");
  c.method<&dgraph::d_out_degree>("out_degree", "($self, u)", "Return the out-degree of a node.");
  c.method<&dgraph::d_in_degree>("in_degree", "($self, u)", "Return the in-degree of a node.");
  c.method<&dgraph::d_has_edge>("has_edge", "($self, u, v)", "Check if an edge exists.");
  c.method<&dgraph::d_get_weight>("get_weight", "($self, u, v)", "Get the weight of an edge.");
  c.method<&dgraph::d_node_ids>("node_ids", "Return all node IDs.");
  c.method<&dgraph::d_edges>("edges", "Return all edges as [(u, v, weight), ...].");
  c.method<&dgraph::d_bfs>("bfs", "($self, start)", "Breadth-first search from a start node.");
  c.method<&dgraph::d_dfs>("dfs", "($self, start)", "Depth-first search from a start node.");
  c.method<&dgraph::d_topological_sort>("topological_sort", "Topological sort (DAG only).");
  c.method<&dgraph::d_dijkstra>("dijkstra", "($self, source)", "Shortest paths from source via Dijkstra's algorithm.");
  c.method<&dgraph::d_bellman_ford>("bellman_ford", "($self, source)",
                                "Shortest paths via Bellman-Ford (supports negative weights).");
  c.method<&dgraph::d_floyd_warshall>("floyd_warshall", "All-pairs shortest paths.");
  c.method<&dgraph::d_shortest_path>("shortest_path", "($self, source, target)", "Find shortest path between two nodes.");
  c.method<&dgraph::d_strongly_connected_components>("strongly_connected_components",
                                                 "Find SCCs via Tarjan's algorithm.");
  c.method<&dgraph::d_is_strongly_connected>("is_strongly_connected", "Check if the graph is strongly connected.");
  c.method<&dgraph::d_weakly_connected_components>("weakly_connected_components", "Find all weakly connected components.");
  c.method<&dgraph::d_in_degree_centrality>("in_degree_centrality", "In-degree centrality for each node.");
  c.method<&dgraph::d_out_degree_centrality>("out_degree_centrality", "Out-degree centrality for each node.");
  // Holds the only copy of the three defaults, in the order of d_pagerank's parameters after the
  // graph; reordering one side alone would give a setting the wrong value.
  c.method<&dgraph::d_pagerank>("pagerank", "($self, damping=0.85, max_iter=100, tol=1e-6)", "PageRank centrality scores.");
  c.method<&dgraph::d_max_flow>("max_flow", "($self, source, sink)", "Maximum flow from source to sink.");
  c.repr<&dgraph::digraph_repr>();
}
