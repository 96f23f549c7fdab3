#pragma once
// The machinery every library's error type shares: a kind, the named fields
// of that kind, the display text that reaches users (what()) and the
// structural text (debug()).
//
// A library lists its kinds in one struct, `XxxKinds`:
//   enum class Kind { ... };               // in the order of Payload
//   struct SomeKind { fields...;           // one struct per kind, or one of
//     void display(Text&) const;           // the shared kinds below
//     std::string debug() const; };        // (only where the library has one)
//   using Payload = std::variant<SomeKind, ...>;
// and derives its error type from `base::error::Error<XxxKinds>`, adding
// the factories its throw sites call. The display text is rendered once, when
// the error is built: what() never allocates.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/debug_text.hpp"
#include "base/escape.hpp"
#include "base/int_text.hpp"

namespace base::error {

// A display text under construction.
class Text {
 public:
  explicit Text(std::string& out) : out_(out) {}
  Text& operator<<(std::string_view s) {
    out_ += s;
    return *this;
  }
  Text& operator<<(char c) {
    out_ += c;
    return *this;
  }
  Text& operator<<(std::uint64_t v) {
    int_text::append_uint(out_, v);
    return *this;
  }
  // The text in double quotes, escaped as in base/escape.hpp.
  Text& quoted(std::string_view s) {
    escape::append_quoted(out_, s);
    return *this;
  }
  // A size list in list form: "[2, 3]", "[]".
  Text& operator<<(std::span<const std::size_t> sizes) {
    out_ += '[';
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      if (i != 0) out_ += ", ";
      int_text::append_uint(out_, sizes[i]);
    }
    out_ += ']';
    return *this;
  }

 private:
  std::string& out_;
};

// A fixed text as a template argument, naming a kind or starting its display text.
template <std::size_t N>
struct Literal {
  constexpr Literal(const char (&s)[N]) {  // NOLINT(google-explicit-constructor)
    for (std::size_t i = 0; i < N; ++i) chars[i] = s[i];
  }
  constexpr std::string_view view() const { return {chars, N - 1}; }
  char chars[N];
};

// ---- Kinds that several libraries share ----

// A kind without fields: its display text is fixed, its structural text the bare name.
template <Literal Name, Literal Display = Name>
struct Fixed {
  void display(Text& t) const { t << Display.view(); }
  std::string debug() const { return std::string(Name.view()); }
};

// An error of a lower library, carried unchanged: "<prefix><its display
// text>", structurally `Name(<its structural text>)`.
template <class Lower, Literal Name, Literal Prefix>
struct Wrapped {
  using lower_type = Lower;
  explicit Wrapped(const Lower& e) : error(std::make_shared<const Lower>(e)) {}
  void display(Text& t) const { t << Prefix.view() << error->what(); }
  std::string debug() const { return debug_text::wrapped(Name.view(), error->debug()); }
  // Shared only so that the error stays cheaply copyable; never mutated.
  std::shared_ptr<const Lower> error;
};

// "<prefix><message>", structurally `Name("<message>")`.
template <Literal Name, Literal Prefix>
struct Message {
  void display(Text& t) const { t << Prefix.view() << message; }
  std::string debug() const { return debug_text::wrapped_quoted(Name.view(), message); }
  std::string message;
};

// "<message>" with no prefix, structurally `Refused("<message>")`: a refusal
// the library words in full at the throw site, such as a name that no option
// carries or a call before the model is fitted.
using Refused = Message<"Refused", "">;

// "<prefix><reason>", structurally `Name { reason: "<reason>" }`. Reason is
// std::string_view for fixed texts of static lifetime, else std::string.
template <Literal Name, Literal Prefix, class Reason = std::string_view>
struct WithReason {
  void display(Text& t) const { t << Prefix.view() << reason; }
  std::string debug() const { return debug_text::Fields(Name.view()).quoted("reason", reason).str(); }
  Reason reason;
};

// "invalid parameter `name`: reason". The name is a fixed text of the program
// (a string literal) chosen at the place of failure, never formatted; so is
// the reason with the default Reason. A library whose reasons may carry what
// only the failure tells (the system's text for a failed write) holds them as
// std::string.
template <class Reason = std::string_view>
struct BasicInvalidParameter {
  void display(Text& t) const { t << "invalid parameter `" << name << "`: " << reason; }
  std::string debug() const {
    return debug_text::Fields("InvalidParameter").quoted("name", name).quoted("reason", reason).str();
  }
  std::string_view name;
  Reason reason;
};
using InvalidParameter = BasicInvalidParameter<>;

// "<prefix>: expected E, got G": `expected` is the count the operation needs,
// `got` the count it was given.
template <Literal Name, Literal Prefix>
struct Mismatch {
  void display(Text& t) const { t << Prefix.view() << ": expected " << expected << ", got " << got; }
  std::string debug() const {
    return debug_text::Fields(Name.view()).number("expected", expected).number("got", got).str();
  }
  std::uint64_t expected;
  std::uint64_t got;
};

// "<prefix>N iterations": an iteration that stopped at its limit of N.
template <Literal Prefix>
struct ConvergenceFailure {
  void display(Text& t) const { t << Prefix.view() << iterations << " iterations"; }
  std::string debug() const { return debug_text::Fields("ConvergenceFailure").number("iterations", iterations).str(); }
  std::uint64_t iterations;
};

namespace detail {

template <class K>
concept WrapsLower = requires { typename K::lower_type; };

// The lower error types a payload's kinds carry, as a tuple.
template <class K>
struct LowerOf {
  using type = std::tuple<>;
};
template <WrapsLower K>
struct LowerOf<K> {
  using type = std::tuple<typename K::lower_type>;
};
template <class Payload>
struct LowersOf;
template <class... Ks>
struct LowersOf<std::variant<Ks...>> {
  using type = decltype(std::tuple_cat(std::declval<typename LowerOf<Ks>::type>()...));
};

// The kind of a payload that carries Lower (void when none does).
template <class Lower, class... Ks>
struct WrapperOf {
  using type = void;
};
template <class Lower, class K, class... Ks>
struct WrapperOf<Lower, K, Ks...> {
  using type = std::conditional_t<std::is_same_v<std::tuple<Lower>, typename LowerOf<K>::type>, K,
                                  typename WrapperOf<Lower, Ks...>::type>;
};
template <class Payload, class Lower>
struct WrapperIn;
template <class... Ks, class Lower>
struct WrapperIn<std::variant<Ks...>, Lower> {
  using type = typename WrapperOf<Lower, Ks...>::type;
};

template <class Alt, class Payload>
struct IsAlternative;
template <class Alt, class... Ks>
struct IsAlternative<Alt, std::variant<Ks...>> : std::bool_constant<(std::is_same_v<Alt, Ks> || ...)> {};

template <class Tuple>
struct Only {
  using type = void;
};
template <class T>
struct Only<std::tuple<T>> {
  using type = T;
};

}  // namespace detail

template <class K>
class Error : public std::exception, public K {
 public:
  using Payload = typename K::Payload;

  template <class Alt>
    requires detail::IsAlternative<Alt, Payload>::value
  explicit Error(Alt kind) : payload_(std::move(kind)) {
    if constexpr (requires { K::display_is_debug; }) {
      display_ = std::get<Alt>(payload_).debug();  // a library whose one text is the structural one
    } else {
      Text t(display_);
      std::get<Alt>(payload_).display(t);
    }
  }
  // An error of a lower library, carried unchanged by the kind that wraps it.
  template <class Lower>
    requires(!std::is_void_v<typename detail::WrapperIn<Payload, Lower>::type>)
  explicit Error(const Lower& lower) : Error(typename detail::WrapperIn<Payload, Lower>::type(lower)) {}

  typename K::Kind kind() const noexcept { return static_cast<typename K::Kind>(payload_.index()); }
  const Payload& payload() const noexcept { return payload_; }
  // The fields of one kind, or nullptr when the error is of another kind.
  template <class Alt>
  const Alt* as() const noexcept {
    return std::get_if<Alt>(&payload_);
  }

  // The lower library's error this one carries unchanged, or nullptr.
  template <class Lower>
  const Lower* wrapped() const noexcept {
    const auto* kind = as<typename detail::WrapperIn<Payload, Lower>::type>();
    return kind ? kind->error.get() : nullptr;
  }

  const char* what() const noexcept override { return display_.c_str(); }
  const std::string& display() const noexcept { return display_; }
  // The `message` field of the kinds that carry one; empty for the others.
  const std::string& message() const noexcept {
    static const std::string none;
    return std::visit(
        [](const auto& k) -> const std::string& {
          if constexpr (requires { { k.message } -> std::convertible_to<const std::string&>; })
            return k.message;
          else
            return none;
        },
        payload_);
  }
  // Structural rendering, e.g. DimensionMismatch { expected: 2, got: 3 }.
  std::string debug() const {
    return std::visit([](const auto& k) { return std::string(k.debug()); }, payload_);
  }

 private:
  Payload payload_;
  std::string display_;
};

// Runs f; an error of the lower library it throws travels on as Upper's kind
// that carries it unchanged. Lower may be left out when Upper carries one
// lower error only.
template <class Upper, class Lower = void, class F>
decltype(auto) rewrap(F&& f) {
  using L = std::conditional_t<std::is_void_v<Lower>,
                               typename detail::Only<typename detail::LowersOf<typename Upper::Payload>::type>::type,
                               Lower>;
  static_assert(!std::is_void_v<L>, "name the lower error: this error carries several");
  try {
    return std::forward<F>(f)();
  } catch (const L& e) {
    throw Upper(e);
  }
}

}  // namespace base::error
