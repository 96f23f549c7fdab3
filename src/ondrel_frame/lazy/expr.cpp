/*
 * Builds, copies, frees and prints expression trees without recursing, so depth costs heap memory
 * rather than call stack. Builders move their operands into boxes under a new root, which leaves a
 * consumed expression with empty child slots. Copying and releasing reach the owned slots through
 * one helper that hides the node type, while printing visits the types directly. The two parse
 * functions at the end turn text into operators and aggregations and throw on text they do not
 * know.
 */
#include "ondrel_frame/lazy/expr.hpp"

#include <array>
#include <charconv>
#include <deque>
#include <string>
#include <vector>

#include "base/escape.hpp"
#include "base/float_text.hpp"
#include "ondrel_frame/error.hpp"
#include "ondrel_frame/groupby/agg_func.hpp"

namespace ondrel_frame::lazy {

namespace {

// Both tables are indexed by the numeric value of the enum, so their order must follow its
// declaration: Gt is 8 and finds "Gt" here and ">" below.
constexpr std::array<std::string_view, 12> kOpNames = {"Add", "Sub", "Mul",  "Div", "Eq",  "NotEq",
                                                       "Lt",  "LtEq", "Gt", "GtEq", "And", "Or"};
constexpr std::array<std::string_view, 12> kOpSymbols = {"+", "-", "*", "/",  "==", "!=",
                                                         "<", "<=", ">", ">=", "&&", "||"};

// The owned children of a node, at most two.
std::array<ExprBox*, 2> children(Expr::Node& node) {
  return std::visit(
      [](auto& n) -> std::array<ExprBox*, 2> {
        using N = std::decay_t<decltype(n)>;
        // The next branch recognises one-child nodes by a member called expr. A new node type that
        // owns a child under another name would count as a leaf, and its copies would lose that
        // child.
        if constexpr (std::is_same_v<N, Expr::BinaryOp>) return {&n.left, &n.right};
        else if constexpr (requires { n.expr; }) return {&n.expr, nullptr};
        else return {nullptr, nullptr};
      },
      node);
}

// A copy of the node's own fields with empty child slots.
Expr::Node shallow_copy(const Expr::Node& node) {
  return std::visit(
      [](const auto& n) -> Expr::Node {
        using N = std::decay_t<decltype(n)>;
        // Boxes cannot be copied, so each type that owns a child is rebuilt with null slots.
        // Leaves fall through to the last branch, where a new owning type would fail to compile
        // rather than share a child.
        if constexpr (std::is_same_v<N, Expr::BinaryOp>) return Expr::BinaryOp{nullptr, n.op, nullptr};
        else if constexpr (std::is_same_v<N, Expr::Not>) return Expr::Not{nullptr};
        else if constexpr (std::is_same_v<N, Expr::Agg>) return Expr::Agg{nullptr, n.func};
        else if constexpr (std::is_same_v<N, Expr::Alias>) return Expr::Alias{nullptr, n.name};
        else if constexpr (std::is_same_v<N, Expr::Sort>) return Expr::Sort{nullptr, n.ascending};
        else return n;
      },
      node);
}

// Copies the children of `src` into the empty slots of `dst`, level by level
// through an explicit work list.
void copy_children(const Expr& src, Expr& dst) {
  std::vector<std::pair<const Expr*, Expr*>> work{{&src, &dst}};
  while (!work.empty()) {
    auto [from, to] = work.back();
    work.pop_back();
    auto from_kids = children(const_cast<Expr::Node&>(from->node()));
    // The target already holds the same node type, so slot k means the same child on both sides.
    auto to_kids = children(to->node());
    for (std::size_t k = 0; k < 2; ++k) {
      if (!from_kids[k] || !*from_kids[k]) continue;
      *to_kids[k] = std::make_unique<Expr>(shallow_copy((*from_kids[k])->node()));
      // The nodes live on the heap, so these raw pointers stay valid when the work list grows.
      work.emplace_back(from_kids[k]->get(), to_kids[k]->get());
    }
  }
}

// Detaches every descendant of `node` and releases them one by one, so that
// destroying a deep chain never recurses.
void release_children(Expr::Node& node) {
  std::vector<ExprBox> pending;
  for (ExprBox* kid : children(node))
    if (kid && *kid) pending.push_back(std::move(*kid));
  while (!pending.empty()) {
    ExprBox e = std::move(pending.back());
    pending.pop_back();
    // Empties e's slots before e dies at the end of this pass, so its destructor finds nothing to
    // release. Releasing Not(Not(a)) frees the inner Not and then a, one at a time.
    for (ExprBox* kid : children(e->node()))
      if (kid && *kid) pending.push_back(std::move(*kid));
  }
}

void append_i64(std::string& out, std::int64_t v) {
  // A 64-bit integer takes at most 20 characters with its sign, so the conversion cannot run out
  // of room.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

std::string_view binary_op_name(BinaryOp op) noexcept { return kOpNames[static_cast<std::size_t>(op)]; }
std::string_view binary_op_symbol(BinaryOp op) noexcept { return kOpSymbols[static_cast<std::size_t>(op)]; }

Expr::Expr(const Expr& other) : node_(shallow_copy(other.node_)) { copy_children(other, *this); }

Expr& Expr::operator=(const Expr& other) {
  if (this != &other) {
    // The whole copy exists before this tree is touched, so a failed allocation leaves it
    // unchanged and `other` may be one of its own subtrees.
    Expr copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Expr& Expr::operator=(Expr&& other) noexcept {
  if (this != &other) {
    // `other` may live inside this tree; take it over before releasing ours.
    Node incoming = std::move(other.node_);
    release_children(node_);
    node_ = std::move(incoming);
  }
  return *this;
}

Expr::~Expr() { release_children(node_); }

ExprBox boxed(Expr e) { return std::make_unique<Expr>(std::move(e)); }

Expr binary(Expr left, BinaryOp op, Expr right) {
  return Expr(Expr::BinaryOp{boxed(std::move(left)), op, boxed(std::move(right))});
}

Expr col(std::string_view name) { return Expr(Expr::Col{std::string(name)}); }

// These builders consume the receiver, hence the && qualifier. Inside the class BinaryOp means the
// node struct, so the enum needs its lazy:: prefix.
Expr Expr::eq(Expr right) && { return binary(std::move(*this), lazy::BinaryOp::Eq, std::move(right)); }
Expr Expr::neq(Expr right) && { return binary(std::move(*this), lazy::BinaryOp::NotEq, std::move(right)); }
Expr Expr::lt(Expr right) && { return binary(std::move(*this), lazy::BinaryOp::Lt, std::move(right)); }
Expr Expr::lt_eq(Expr right) && { return binary(std::move(*this), lazy::BinaryOp::LtEq, std::move(right)); }
Expr Expr::gt(Expr right) && { return binary(std::move(*this), lazy::BinaryOp::Gt, std::move(right)); }
Expr Expr::gt_eq(Expr right) && { return binary(std::move(*this), lazy::BinaryOp::GtEq, std::move(right)); }
// The operand is not checked here: an aggregation of an aggregation builds without complaint.
Expr Expr::sum() && { return Expr(Agg{boxed(std::move(*this)), AggFunc::Sum}); }
Expr Expr::mean() && { return Expr(Agg{boxed(std::move(*this)), AggFunc::Mean}); }
Expr Expr::min() && { return Expr(Agg{boxed(std::move(*this)), AggFunc::Min}); }
Expr Expr::max() && { return Expr(Agg{boxed(std::move(*this)), AggFunc::Max}); }
Expr Expr::count() && { return Expr(Agg{boxed(std::move(*this)), AggFunc::Count}); }
Expr Expr::first() && { return Expr(Agg{boxed(std::move(*this)), AggFunc::First}); }
Expr Expr::last() && { return Expr(Agg{boxed(std::move(*this)), AggFunc::Last}); }

// Renders through an explicit stack of pending pieces (a node still to open,
// or fixed text) instead of recursion, so any depth prints.
void Expr::debug_to(std::string& out) const {
  // With a node set, text is unused. Text is only a view, so its characters must outlive the
  // piece's stay on the stack.
  struct Piece {
    const Expr* node;
    std::string_view text;
  };
  std::vector<Piece> stack{{this, {}}};
  std::deque<std::string> texts;  // built pieces; a deque keeps them in place
  // Pieces are pushed in reverse so that they pop in reading order.
  auto push = [&](std::initializer_list<Piece> pieces) {
    for (auto it = pieces.end(); it != pieces.begin();) stack.push_back(*--it);
  };
  while (!stack.empty()) {
    const Piece p = stack.back();
    stack.pop_back();
    // An empty child slot also arrives here, with empty text, and prints nothing.
    if (!p.node) {
      out += p.text;
      continue;
    }
    std::visit(
        [&](const auto& n) {
          using N = std::decay_t<decltype(n)>;
          if constexpr (std::is_same_v<N, Col>) {
            out += "Col(";
            base::escape::append_quoted(out, n.name);
            out += ')';
          } else if constexpr (std::is_same_v<N, LitF64>) {
            out += "LitF64(";
            base::float_text::append_debug(out, n.value);
            out += ')';
          } else if constexpr (std::is_same_v<N, LitI64>) {
            out += "LitI64(";
            append_i64(out, n.value);
            out += ')';
          } else if constexpr (std::is_same_v<N, LitStr>) {
            out += "LitStr(";
            base::escape::append_quoted(out, n.value);
            out += ')';
          } else if constexpr (std::is_same_v<N, LitBool>) {
            out += n.value ? "LitBool(true)" : "LitBool(false)";
          } else if constexpr (std::is_same_v<N, BinaryOp>) {
            out += "BinaryOp { left: ";
            push({{n.left.get(), {}}, {nullptr, ", op: "}, {nullptr, binary_op_name(n.op)},
                  {nullptr, ", right: "}, {n.right.get(), {}}, {nullptr, " }"}});
          } else if constexpr (std::is_same_v<N, Not>) {
            out += "Not(";
            // For Not(Col("a")) the ")" goes in first and the child on top, so the child prints in
            // full before the bracket closes.
            push({{n.expr.get(), {}}, {nullptr, ")"}});
          } else if constexpr (std::is_same_v<N, Agg>) {
            out += "Agg { expr: ";
            push({{n.expr.get(), {}}, {nullptr, ", func: "}, {nullptr, groupby::debug_name(n.func)},
                  {nullptr, " }"}});
          } else if constexpr (std::is_same_v<N, Alias>) {
            out += "Alias { expr: ";
            // This text is built at run time, so it needs storage that lasts until its piece pops.
            // It is completed before the view is taken, as growing it later could move its
            // characters.
            std::string& tail = texts.emplace_back(", name: ");
            base::escape::append_quoted(tail, n.name);
            tail += " }";
            push({{n.expr.get(), {}}, {nullptr, tail}});
          } else {
            out += "Sort { expr: ";
            push({{n.expr.get(), {}}, {nullptr, n.ascending ? ", ascending: true }" : ", ascending: false }"}});
          }
        },
        p.node->node_);
  }
}

std::string Expr::debug() const {
  std::string out;
  debug_to(out);
  return out;
}

Expr aggregate(Expr e, AggFunc func) { return Expr(Expr::Agg{boxed(std::move(e)), func}); }

// Matches the whole text, so "=" or a ">" with a space is refused, as are the arithmetic and
// logical symbols.
BinaryOp parse_comparison(std::string_view symbol) {
  if (symbol == ">") return BinaryOp::Gt;
  if (symbol == "<") return BinaryOp::Lt;
  if (symbol == ">=") return BinaryOp::GtEq;
  if (symbol == "<=") return BinaryOp::LtEq;
  if (symbol == "==") return BinaryOp::Eq;
  if (symbol == "!=") return BinaryOp::NotEq;
  throw FrameError::refused("op must be '>', '<', '>=', '<=', '==', or '!='");
}

AggFunc parse_aggregation(std::string_view name) {
  if (auto func = groupby::agg_func_named(name)) return *func;
  std::string text = "unknown aggregation function: '";
  text += name;
  text += '\'';
  throw FrameError::refused(std::move(text));
}

}  // namespace ondrel_frame::lazy
