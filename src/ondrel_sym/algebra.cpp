#include "ondrel_sym/algebra.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>

#include "base/cancel.hpp"
#include "ondrel_sym/error.hpp"

#include "ondrel_sym/simplify.hpp"

namespace ondrel_sym::algebra {

using expr::Kind;

namespace {

// Exponents multiplied out, both ends included.
constexpr double kLowestExpandedPower = 2.0;
constexpr double kHighestExpandedPower = 8.0;

// The exponent as a power count when it is a constant integer in (0, 8]; the
// cast saturates at the ends of the unsigned 32-bit range.
std::uint32_t expanded_power(const Expr& x) {
  if (x.kind() != Kind::Const) return 0;
  const double v = x.value();
  if (!(v > 0.0 && v <= kHighestExpandedPower)) return 0;
  if (!(std::fabs(v - std::floor(v)) < expr::kTolerance)) return 0;
  const double clamped = std::clamp(v, 0.0, 4294967295.0);
  const auto n = static_cast<std::uint32_t>(clamped);
  return n >= kLowestExpandedPower ? n : 0;
}

void append_addends(const Expr& e, std::vector<Expr>& out) {
  if (e.kind() == Kind::Add) {
    append_addends(e.left(), out);
    append_addends(e.right(), out);
  } else {
    out.push_back(e);
  }
}

// expand(e) is simplify(expand_inner(e)), computed without building the
// unsimplified tree. Simplification works bottom-up, so the simplified form of
// a built node is its rule over the simplified operands; distribution only
// needs the sums of the unsimplified tree, which are kept here as a skeleton of
// nodes (a sum of two of them, or a term known by its simplified form). The
// skeleton records the height and size the unsimplified tree would have, and
// keeps to the same limits.
struct SkeletonNode {
  std::uint32_t height;
  std::uint64_t size;
  std::size_t left, right;     // the operands of a sum
  std::optional<Expr> value;   // the simplified form; a sum's is made on demand
};

// Each thread keeps its skeleton storage from one expansion to the next, up to
// this many nodes: allocating and freeing it anew on every call makes the
// allocator consolidate all the small nodes freed in between.
constexpr std::size_t kKeptSkeletonNodes = std::size_t{1} << 16;
thread_local std::vector<SkeletonNode> scratch;

class Expander {
 public:
  Expander() : skeleton_(scratch) { skeleton_.clear(); }
  ~Expander() {
    skeleton_.clear();
    if (skeleton_.capacity() > kKeptSkeletonNodes) std::vector<SkeletonNode>().swap(skeleton_);
  }
  Expander(const Expander&) = delete;
  Expander& operator=(const Expander&) = delete;

  Expr run(const Expr& e) { return value(expand(e)); }

 private:
  static constexpr std::size_t kTerm = SIZE_MAX;

  std::size_t add_node(std::uint32_t height, std::uint64_t size, std::size_t left, std::size_t right,
                        std::optional<Expr> value) {
    if (height > expr::kMaxHeight) throw LimitError::too_deep();
    if (size > expr::kMaxSize || skeleton_.size() >= expr::kMaxSize) throw LimitError::too_large();
    cancel_.add();
    skeleton_.push_back(SkeletonNode{height, size, left, right, std::move(value)});
    return skeleton_.size() - 1;
  }
  std::size_t term(Expr simplified, std::uint32_t height, std::uint64_t size) {
    return add_node(height, size, kTerm, kTerm, std::move(simplified));
  }
  // The node above one or two skeleton nodes.
  std::size_t term_over(Expr simplified, std::size_t a) {
    return term(std::move(simplified), skeleton_[a].height + 1, skeleton_[a].size + 1);
  }
  std::size_t term_over(Expr simplified, std::size_t a, std::size_t b) {
    return term(std::move(simplified), std::max(skeleton_[a].height, skeleton_[b].height) + 1,
                skeleton_[a].size + skeleton_[b].size + 1);
  }
  std::size_t sum(std::size_t a, std::size_t b) {
    return add_node(std::max(skeleton_[a].height, skeleton_[b].height) + 1, skeleton_[a].size + skeleton_[b].size + 1,
                     a, b, std::nullopt);
  }
  bool is_sum(std::size_t i) const { return skeleton_[i].left != kTerm; }

  Expr value(std::size_t i) {
    if (!skeleton_[i].value) {
      const std::size_t l = skeleton_[i].left, r = skeleton_[i].right;
      Expr left = value(l);
      Expr v = simplify::add_rule(std::move(left), value(r));
      skeleton_[i].value = std::move(v);
    }
    return *skeleton_[i].value;
  }

  std::size_t distribute(std::size_t a, std::size_t b) {
    if (is_sum(a)) {
      const std::size_t a1 = skeleton_[a].left, a2 = skeleton_[a].right;
      const std::size_t first = distribute(a1, b);
      return sum(first, distribute(a2, b));
    }
    if (is_sum(b)) {
      const std::size_t b1 = skeleton_[b].left, b2 = skeleton_[b].right;
      const std::size_t first = distribute(a, b1);
      return sum(first, distribute(a, b2));
    }
    return term_over(simplify::mul_rule(value(a), value(b)), a, b);
  }

  std::size_t expand(const Expr& e) {
    switch (e.kind()) {
      case Kind::Const:
      case Kind::Var:
        return term(e, e.height(), e.size());
      case Kind::Add: {
        const std::size_t l = expand(e.left());
        return sum(l, expand(e.right()));
      }
      case Kind::Mul: {
        const std::size_t l = expand(e.left());
        return distribute(l, expand(e.right()));
      }
      case Kind::Pow: {
        const std::size_t base = expand(e.left());
        const std::size_t exponent = expand(e.right());
        // The unsimplified exponent is a constant exactly when the given one is.
        if (const std::uint32_t n = expanded_power(e.right())) {
          std::size_t result = base;
          for (std::uint32_t i = 1; i < n; ++i) result = distribute(result, base);
          return result;
        }
        return term_over(simplify::pow_rule(value(base), value(exponent)), base, exponent);
      }
      case Kind::Neg: {
        const std::size_t a = expand(e.left());
        return term_over(simplify::neg_rule(value(a)), a);
      }
      case Kind::Func: {
        const std::size_t a = expand(e.left());
        return term_over(simplify::func_rule(e.func(), value(a)), a);
      }
    }
    return term(e, e.height(), e.size());
  }

  std::vector<SkeletonNode>& skeleton_;
  base::CancelCounter cancel_{std::uint64_t{1} << 14};
};

}  // namespace

Expr distribute(Expr a, Expr b) {
  if (a.kind() == Kind::Add) {
    Expr first = distribute(a.left(), b);
    return Expr::add(std::move(first), distribute(a.right(), std::move(b)));
  }
  if (b.kind() == Kind::Add) {
    Expr first = distribute(a, b.left());
    return Expr::add(std::move(first), distribute(std::move(a), b.right()));
  }
  return Expr::mul(std::move(a), std::move(b));
}

Expr expand_inner(const Expr& e) {
  switch (e.kind()) {
    case Kind::Const:
    case Kind::Var:
      return e;
    case Kind::Add: {
      Expr l = expand_inner(e.left());
      return Expr::add(std::move(l), expand_inner(e.right()));
    }
    case Kind::Mul: {
      Expr l = expand_inner(e.left());
      return distribute(std::move(l), expand_inner(e.right()));
    }
    case Kind::Pow: {
      Expr base = expand_inner(e.left());
      Expr exponent = expand_inner(e.right());
      if (const std::uint32_t n = expanded_power(exponent)) {
        Expr result = base;
        for (std::uint32_t i = 1; i < n; ++i) result = distribute(std::move(result), base);
        return result;
      }
      return Expr::pow(std::move(base), std::move(exponent));
    }
    case Kind::Neg:
      return Expr::neg(expand_inner(e.left()));
    case Kind::Func:
      return Expr::func(e.func(), expand_inner(e.left()));
  }
  return e;
}

Expr expand(const Expr& e) { return Expander().run(e); }

std::vector<Expr> collect_addends(const Expr& e) {
  std::vector<Expr> out;
  append_addends(e, out);
  return out;
}

Expr factor_out(const Expr& e, const Expr& term) {
  const std::vector<Expr> addends = collect_addends(e);
  std::vector<Expr> quotients;
  quotients.reserve(addends.size());
  for (const Expr& addend : addends) {
    if (addend == term) {
      quotients.push_back(Expr::constant(1.0));
    } else if (addend.kind() == Kind::Mul && addend.left() == term) {
      quotients.push_back(addend.right());
    } else if (addend.kind() == Kind::Mul && addend.right() == term) {
      quotients.push_back(addend.left());
    } else {
      return e;
    }
  }
  Expr sum = quotients.front();
  for (std::size_t i = 1; i < quotients.size(); ++i) sum = Expr::add(std::move(sum), quotients[i]);
  return simplify::simplify(Expr::mul(term, std::move(sum)));
}

}  // namespace ondrel_sym::algebra
