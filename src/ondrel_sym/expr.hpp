#pragma once
// The expression tree: an immutable value whose children are shared immutable
// nodes, so that copying a tree, or reusing a sub-tree in a result, costs O(1).
// No operation changes a node once it is built, which keeps the sharing
// invisible: texts, values and equality are those of the tree written out.
//
// Every node records its height and its size as a tree (shared sub-trees
// counted at each place they occur). Building a node above kMaxHeight or
// kMaxSize throws LimitError, which bounds both the recursion of every
// operation and the work of the walks that visit each occurrence (text form,
// evaluation, equality). Trees are released iteratively, whatever their depth.
//
// Nodes are shared through plain, non-atomic reference counts, like the nodes
// of the autograd graph: a tree and every tree that shares its nodes belong to
// one thread at a time. The Python side keeps to that by holding the
// interpreter lock for every call.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace ondrel_sym::expr {

// Node kinds, in their code order.
enum class Kind : std::uint8_t { Const, Var, Add, Mul, Pow, Neg, Func };
// The elementary functions, in their code order.
enum class FuncKind : std::uint8_t { Sin, Cos, Tan, Exp, Ln, Sqrt, Abs };

// "sin", "cos", "tan", "exp", "ln", "sqrt", "abs".
std::string_view func_name(FuncKind k) noexcept;
// The function applied to a value with the C math library.
double apply(FuncKind k, double x) noexcept;

// Nearness to 0, 1, an integer and π is tested with this one tolerance,
// always strictly.
inline constexpr double kTolerance = 2.220446049250313e-16;
inline constexpr double kPi = 3.141592653589793;
inline constexpr double kE = 2.718281828459045;

// Height of a leaf is 1. The deepest recursion of the library, integration by
// parts included, stays a few hundred bytes of stack per level, so trees of
// this height fit a thread's default 8 MiB stack with a wide margin.
inline constexpr std::uint32_t kMaxHeight = 10000;
// Size as a tree: 2^22 nodes keep a walk over every occurrence well under a
// second, a text form within tens of MiB, and the nodes that a transformation
// builds before it reaches the limit within a few hundred MiB.
inline constexpr std::uint64_t kMaxSize = std::uint64_t{1} << 22;

// Variable values for evaluation. A handful of names is searched in order;
// more are hashed.
class Bindings {
 public:
  Bindings() = default;
  Bindings(std::initializer_list<std::pair<std::string, double>> values);
  // Sets the value of a name, replacing an earlier one.
  void set(std::string name, double value);
  // The value of a name, or null.
  const double* find(const std::string& name) const;
  std::size_t size() const noexcept { return hashed_.empty() ? few_.size() : hashed_.size(); }

 private:
  static constexpr std::size_t kSearched = 8;
  std::vector<std::pair<std::string, double>> few_;
  std::unordered_map<std::string, double> hashed_;  // used once there are more than kSearched
};

using NameSet = std::unordered_set<std::string>;

struct Node;

class Expr {
 public:
  Expr(const Expr& o) noexcept;
  Expr(Expr&& o) noexcept : n_(o.n_) { o.n_ = nullptr; }
  Expr& operator=(const Expr& o) noexcept;
  Expr& operator=(Expr&& o) noexcept;
  ~Expr();

  // Node builders; the operands are taken by value. They never simplify.
  static Expr constant(double v);
  static Expr variable(std::string name);
  static Expr add(Expr a, Expr b);
  static Expr mul(Expr a, Expr b);
  static Expr pow(Expr base, Expr exponent);
  static Expr neg(Expr a);
  static Expr func(FuncKind k, Expr a);

  Kind kind() const noexcept;
  double value() const noexcept;            // Const
  const std::string& name() const noexcept;  // Var
  FuncKind func() const noexcept;            // Func
  // Add, Mul: the left operand; Pow: the base; Neg, Func: the operand.
  const Expr& left() const noexcept;
  // Add, Mul: the right operand; Pow: the exponent.
  const Expr& right() const noexcept;
  std::uint32_t height() const noexcept;
  std::uint64_t size() const noexcept;
  // Whether a NaN constant occurs in the tree (such a tree differs from itself).
  bool holds_nan() const noexcept;

  // Root-node queries: nothing is simplified or evaluated first.
  bool is_const() const noexcept { return kind() == Kind::Const; }
  bool is_zero() const noexcept;  // a constant equal to 0 (either sign)
  bool is_one() const noexcept;   // a constant c with |c - 1| < kTolerance
  std::optional<double> as_const() const noexcept;

  // The value under the bindings, the left operand evaluated first; throws
  // SymError for a missing variable or a zero base under a negative exponent.
  double eval(const Bindings& vars) const;
  // Every Var named var replaced by the replacement (which is not searched again).
  Expr substitute(std::string_view var, const Expr& replacement) const;
  NameSet free_variables() const;
  void collect_vars(NameSet& set) const;
  // Whether a Var named var occurs, the left (base) operand asked first.
  bool free_variables_contains(std::string_view var) const;

  // Structural equality under IEEE comparison of the constants.
  friend bool operator==(const Expr& a, const Expr& b);
  // Structural identity with constants compared bit for bit: a tree with NaN
  // is identical to itself, and 0 and -0 differ.
  friend bool identical(const Expr& a, const Expr& b);
  // Whether both hold the very same node.
  bool same_node(const Expr& o) const noexcept { return n_ == o.n_; }
  // Whether the node is referenced from more than one place (a shared
  // sub-tree, which a walk over every occurrence meets more than once).
  bool shared() const noexcept;
  // The node's address, as a key for results computed once per shared node.
  const void* identity() const noexcept { return n_; }

  // The text form, e.g. "(x + (-3))".
  std::string to_string() const;
  void append_to(std::string& out) const;

 private:
  friend struct Node;
  explicit Expr(const Node* n) noexcept : n_(n) {}
  static Expr binary(Kind k, Expr a, Expr b);
  static Expr unary(Kind k, FuncKind f, Expr a);
  // Frees a node whose last reference is gone, and what that frees in turn.
  static void release(const Node* n) noexcept;

  const Node* n_;
};

struct Node {
  mutable std::uint64_t refs = 1;
  std::uint64_t size = 1;
  std::uint32_t height = 1;
  Kind kind = Kind::Const;
  FuncKind func = FuncKind::Sin;
  bool nan = false;
  // One field per kind of node: a constant's value, a variable's name; a node
  // with operands uses it only while it is being released, to link the nodes
  // still to free.
  union {
    double value;
    const std::string* name;
    const Node* next_dead;
  };
  Expr a{nullptr}, b{nullptr};

  Node() : value(0.0) {}
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  ~Node() {
    if (kind == Kind::Var) delete name;
  }
};

inline Expr::Expr(const Expr& o) noexcept : n_(o.n_) {
  if (n_) ++n_->refs;
}
inline Expr& Expr::operator=(const Expr& o) noexcept {
  if (o.n_) ++o.n_->refs;
  if (n_ && --n_->refs == 0) release(n_);
  n_ = o.n_;
  return *this;
}
inline Expr& Expr::operator=(Expr&& o) noexcept {
  if (this != &o) {
    if (n_ && --n_->refs == 0) release(n_);
    n_ = o.n_;
    o.n_ = nullptr;
  }
  return *this;
}
inline Expr::~Expr() {
  if (n_ && --n_->refs == 0) release(n_);
}

inline Kind Expr::kind() const noexcept { return n_->kind; }
inline double Expr::value() const noexcept { return n_->value; }
inline const std::string& Expr::name() const noexcept { return *n_->name; }
inline FuncKind Expr::func() const noexcept { return n_->func; }
inline const Expr& Expr::left() const noexcept { return n_->a; }
inline const Expr& Expr::right() const noexcept { return n_->b; }
inline std::uint32_t Expr::height() const noexcept { return n_->height; }
inline std::uint64_t Expr::size() const noexcept { return n_->size; }
inline bool Expr::holds_nan() const noexcept { return n_->nan; }
inline bool Expr::shared() const noexcept { return n_->refs > 1; }

// Constructors of the text form's elementary functions.
Expr var(std::string name);
Expr sin(Expr e);
Expr cos(Expr e);
Expr tan(Expr e);
Expr exp(Expr e);
Expr ln(Expr e);
Expr sqrt(Expr e);
Expr abs(Expr e);

// The operators build nodes and never simplify: a - b is a + (-b), a / b is
// a * b^(-1).
Expr operator+(Expr a, Expr b);
Expr operator-(Expr a, Expr b);
Expr operator*(Expr a, Expr b);
Expr operator/(Expr a, Expr b);
Expr operator-(Expr a);

// A number as the library writes it: plain decimal with the fewest digits that
// read back, never an exponent; "NaN", "inf", "-inf", "-0".
void append_number(std::string& out, double v);

}  // namespace ondrel_sym::expr

namespace ondrel_sym {
using expr::Expr;
}  // namespace ondrel_sym
