#include "ondrel_io/json/reader.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <cerrno>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <simdjson.h>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/cancel.hpp"
#include "base/int_text.hpp"
#include "base/left_threads.hpp"
#include "base/memory.hpp"
#include "base/utf8.hpp"
#include "ondrel_frame/error.hpp"
#include "ondrel_frame/series/string.hpp"
#include "base/escape.hpp"
#include "ondrel_io/common.hpp"
#include "ondrel_io/error.hpp"
#include "ondrel_io/file.hpp"
#include "ondrel_io/internal/text_start.hpp"
#include "ondrel_io/json/text.hpp"

namespace ondrel_io::json {

using ondrel_frame::DataFrame;
using ondrel_frame::FrameError;
using ondrel_frame::series::AnySeries;
using ondrel_frame::series::Mask;
using ondrel_frame::series::Series;
using ondrel_frame::series::StringData;
using ondrel_frame::series::StringSeries;
using SeriesBox = std::unique_ptr<AnySeries>;

namespace {

// ---------------------------------------------------------------------------
// The cells of one column, gathered before its type is known: one kind byte
// and one 8-byte payload per row (the value, or the index of a text).

enum class Cell : std::uint8_t { Null, False, True, Int, UInt, Float, String, Nested };

class ColumnCells {
 public:
  void push_null() { push(Cell::Null, 0); }
  void push_bool(bool b) { push(b ? Cell::True : Cell::False, b); }
  void push_int(std::int64_t v) {
    negative_ |= v < 0;
    push(Cell::Int, static_cast<std::uint64_t>(v));
  }
  // Only for values above the i64 range.
  void push_uint(std::uint64_t v) { push(Cell::UInt, v); }
  void push_float(double v) { push(Cell::Float, std::bit_cast<std::uint64_t>(v)); }
  // The text must outlive the column's building (it points into the tree).
  void push_string(std::string_view s) {
    push(Cell::String, texts_.size());
    texts_.push_back(s);
  }
  void push_nested(std::string text) {
    push(Cell::Nested, nested_.size());
    nested_.push_back(std::move(text));
  }
  std::size_t size() const noexcept { return kinds_.size(); }
  // Room for `n` cells at once (a column's length is known before its cells).
  void reserve(std::size_t n) {
    base::require_memory(base::bytes_for(n, sizeof(Cell) + sizeof(std::uint64_t)),
                         "a JSON column of " + std::to_string(n) + " cells");
    kinds_.reserve(n);
    bits_.reserve(n);
  }

  SeriesBox build(std::string_view name) const;
  SeriesBox build_text(std::string_view name) const;

 private:
  void push(Cell k, std::uint64_t bits) {
    kinds_.push_back(k);
    bits_.push_back(bits);
    seen_ |= 1u << static_cast<unsigned>(k);
  }
  bool saw(Cell k) const noexcept { return (seen_ >> static_cast<unsigned>(k)) & 1u; }
  template <class T, class F>
  SeriesBox build_numeric(std::string_view name, F value_of) const;

  std::vector<Cell> kinds_;
  std::vector<std::uint64_t> bits_;
  std::vector<std::string_view> texts_;  // strings, viewed in the parsed tree
  std::vector<std::string> nested_;     // compact texts of arrays and objects
  unsigned seen_ = 0;
  bool negative_ = false;
};

template <class T, class F>
SeriesBox ColumnCells::build_numeric(std::string_view name, F value_of) const {
  const std::size_t n = size();
  std::vector<T> values(n);
  for (std::size_t i = 0; i < n; ++i) values[i] = value_of(kinds_[i], bits_[i]);
  if (!saw(Cell::Null)) return std::make_unique<Series<T>>(name, std::move(values));
  Mask mask(n);
  for (std::size_t i = 0; i < n; ++i) mask[i] = kinds_[i] == Cell::Null;
  return std::make_unique<Series<T>>(Series<T>::with_nulls(name, std::move(values), std::move(mask)));
}

SeriesBox ColumnCells::build(std::string_view name) const {
  const bool text_like = saw(Cell::String) || saw(Cell::Nested);
  const bool boolean = saw(Cell::False) || saw(Cell::True);
  const bool integer = saw(Cell::Int) || saw(Cell::UInt);
  const bool number = integer || saw(Cell::Float);
  if (text_like || (boolean && number) || !(boolean || number)) return build_text(name);
  if (boolean) {
    return build_numeric<std::uint8_t>(name, [](Cell, std::uint64_t b) { return static_cast<std::uint8_t>(b); });
  }
  // Integers above the i64 range keep their value: in a u64 column when no
  // integer is negative, else (like any mix with floats) as doubles.
  if (saw(Cell::Float) || (saw(Cell::UInt) && negative_)) {
    return build_numeric<double>(name, [](Cell k, std::uint64_t b) {
      switch (k) {
        case Cell::Int: return static_cast<double>(static_cast<std::int64_t>(b));
        case Cell::UInt: return static_cast<double>(b);
        case Cell::Float: return std::bit_cast<double>(b);
        default: return 0.0;
      }
    });
  }
  if (saw(Cell::UInt)) {
    return build_numeric<std::uint64_t>(name, [](Cell k, std::uint64_t b) { return k == Cell::Null ? 0 : b; });
  }
  return build_numeric<std::int64_t>(
      name, [](Cell k, std::uint64_t b) { return k == Cell::Null ? 0 : static_cast<std::int64_t>(b); });
}

SeriesBox ColumnCells::build_text(std::string_view name) const {
  const std::size_t n = size();
  StringData data;
  Mask mask(n);
  bool any_null = false;
  std::string cell;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t b = bits_[i];
    cell.clear();
    switch (kinds_[i]) {
      case Cell::Null: mask[i] = 1; break;
      case Cell::False: cell = "false"; break;
      case Cell::True: cell = "true"; break;
      case Cell::Int: base::int_text::append_int(cell, static_cast<std::int64_t>(b)); break;
      case Cell::UInt: base::int_text::append_uint(cell, b); break;
      case Cell::Float: text::append_double(cell, std::bit_cast<double>(b)); break;
      case Cell::String:
        if (common::is_null_sentinel(texts_[b])) {
          mask[i] = 1;
        } else {
          data.push_back(texts_[b]);
          continue;
        }
        break;
      case Cell::Nested: data.push_back(nested_[b]); continue;
    }
    any_null |= mask[i] != 0;
    data.push_back(cell);
  }
  if (!any_null) return std::make_unique<StringSeries>(name, std::move(data));
  return std::make_unique<StringSeries>(StringSeries::with_nulls(name, std::move(data), std::move(mask)));
}

// ---------------------------------------------------------------------------
// The parsed documents behind one set of accessors: the fast parser's tape
// for documents it takes, the reference parser's nodes for the rest (integers
// beyond 64 bits, documents beyond the fast parser's size or memory, and every
// document with an error, whose message the reference parser words), and the
// reference parser's tree for callers that hold one.

enum class Kind : std::uint8_t { Null, Bool, Int, UInt, Float, String, Array, Object };

struct SimdAccess {
  using Value = simdjson::dom::element;
  using Members = std::vector<std::pair<std::string_view, Value>>;

  static Kind kind(Value v) noexcept {
    switch (v.type()) {
      case simdjson::dom::element_type::ARRAY: return Kind::Array;
      case simdjson::dom::element_type::OBJECT: return Kind::Object;
      case simdjson::dom::element_type::INT64: return Kind::Int;
      // The tape holds a non-negative integer as INT64 whenever it fits.
      case simdjson::dom::element_type::UINT64: return Kind::UInt;
      case simdjson::dom::element_type::DOUBLE: return Kind::Float;
      case simdjson::dom::element_type::STRING: return Kind::String;
      case simdjson::dom::element_type::BOOL: return Kind::Bool;
      case simdjson::dom::element_type::NULL_VALUE: return Kind::Null;
    }
    return Kind::Null;
  }
  static bool get_bool(Value v) noexcept { return v.get_bool().value_unsafe(); }
  static std::int64_t get_int(Value v) noexcept { return v.get_int64().value_unsafe(); }
  static std::uint64_t get_uint(Value v) noexcept { return v.get_uint64().value_unsafe(); }
  static double get_float(Value v) noexcept { return v.get_double().value_unsafe(); }
  static std::string_view get_string(Value v) noexcept { return v.get_string().value_unsafe(); }
  // Only called on values whose kind was checked.
  static simdjson::dom::array array_of(Value v) noexcept {
    simdjson::dom::array a;
    [[maybe_unused]] const auto err = v.get_array().get(a);
    return a;
  }
  static std::size_t array_size(Value v) noexcept { return array_of(v).size(); }
  template <class F>
  static void for_each_element(Value v, F&& f) {
    const simdjson::dom::array a = array_of(v);
    for (Value e : a) f(e);
  }
  // Members in the order of the text, repeated keys included.
  static void members_in_order(Value v, Members& out) {
    out.clear();
    simdjson::dom::object o;
    [[maybe_unused]] const auto err = v.get_object().get(o);
    for (auto kv : o) out.emplace_back(kv.key, kv.value);
  }
  static constexpr bool kSortedUnique = false;
};

struct NlohmannAccess {
  using Value = const nlohmann::json*;
  using Members = std::vector<std::pair<std::string_view, Value>>;

  static Kind kind(Value v) noexcept {
    switch (v->type()) {
      case nlohmann::json::value_t::array: return Kind::Array;
      case nlohmann::json::value_t::object: return Kind::Object;
      case nlohmann::json::value_t::number_integer: return Kind::Int;
      case nlohmann::json::value_t::number_unsigned:
        return v->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? Kind::UInt
                   : Kind::Int;
      case nlohmann::json::value_t::number_float: return Kind::Float;
      case nlohmann::json::value_t::string: return Kind::String;
      case nlohmann::json::value_t::boolean: return Kind::Bool;
      default: return Kind::Null;
    }
  }
  static bool get_bool(Value v) noexcept { return v->get<bool>(); }
  static std::int64_t get_int(Value v) noexcept {
    return v->is_number_unsigned() ? static_cast<std::int64_t>(v->get<std::uint64_t>()) : v->get<std::int64_t>();
  }
  static std::uint64_t get_uint(Value v) noexcept { return v->get<std::uint64_t>(); }
  static double get_float(Value v) noexcept { return v->get<double>(); }
  static std::string_view get_string(Value v) noexcept { return v->get_ref<const std::string&>(); }
  static std::size_t array_size(Value v) noexcept { return v->size(); }
  template <class F>
  static void for_each_element(Value v, F&& f) {
    for (const auto& e : *v) f(&e);
  }
  // The tree keeps members sorted by key, one per key.
  static void members_in_order(Value v, Members& out) {
    out.clear();
    for (const auto& [k, e] : v->items()) out.emplace_back(k, &e);
  }
  static constexpr bool kSortedUnique = true;
};

// The reference parser's document, kept as a flat list of nodes rather than
// the parser's own tree: freeing it never allocates (the tree's destructor
// does, and under a memory limit that ends the process while an error
// unwinds), it takes a fraction of the tree's memory, and its growth asks the
// memory budget first. A node holds a payload word and its kind with one count
// in the other: a number's bits; a string's offset in the text arena and its
// length; a container's index past its last descendant and its number of
// elements (of members, for an object, whose children alternate key and value).
class RefDoc {
 public:
  explicit RefDoc(std::uint64_t text_size) : text_size_(text_size) {}

  // Sets aside room for `nodes` nodes and `text_bytes` bytes of strings at
  // once, asking the budget for both before the parse begins.
  void reserve(std::uint64_t nodes, std::uint64_t text_bytes) {
    const std::uint64_t bytes = base::bytes_plus(base::bytes_for(nodes, sizeof(Node)), text_bytes);
    base::require_memory(bytes, "the parsed tree of a JSON document of " + std::to_string(text_size_) + " bytes");
    nodes_.reserve(static_cast<std::size_t>(nodes));
    arena_.reserve(static_cast<std::size_t>(text_bytes));
  }

  Kind kind(std::size_t i) const noexcept { return static_cast<Kind>(nodes_[i].tagged >> kKindShift); }
  std::uint64_t word(std::size_t i) const noexcept { return nodes_[i].word; }
  std::uint64_t count(std::size_t i) const noexcept { return nodes_[i].tagged & kCountMask; }
  std::string_view string(std::size_t i) const noexcept {
    return {arena_.data() + nodes_[i].word, static_cast<std::size_t>(count(i))};
  }
  // The index after node i and all it holds.
  std::size_t next(std::size_t i) const noexcept {
    const Kind k = kind(i);
    return k == Kind::Array || k == Kind::Object ? static_cast<std::size_t>(nodes_[i].word) : i + 1;
  }

  void push(Kind k, std::uint64_t word) { push_node(k, word, 0); }
  void push_string(std::string_view s) {
    if (arena_.capacity() - arena_.size() < s.size()) {
      grow(arena_, base::bytes_plus(arena_.size(), s.size()), "the texts");
    }
    push_node(Kind::String, arena_.size(), s.size());
    arena_.insert(arena_.end(), s.begin(), s.end());
  }
  void open(Kind k) {
    open_.push_back(nodes_.size());
    push_node(k, 0, 0);
  }
  // A value has been added to the innermost open container (a member counts
  // once, at its value).
  void count_element() noexcept {
    if (!open_.empty()) ++nodes_[open_.back()].tagged;
  }
  void close() noexcept {
    nodes_[open_.back()].word = nodes_.size();
    open_.pop_back();
  }

 private:
  struct Node {
    std::uint64_t word;
    std::uint64_t tagged;  // kind in the top byte, a count below
  };
  static constexpr unsigned kKindShift = 56;
  static constexpr std::uint64_t kCountMask = (std::uint64_t{1} << kKindShift) - 1;

  void push_node(Kind k, std::uint64_t word, std::uint64_t count) {
    if (nodes_.size() == nodes_.capacity()) grow(nodes_, nodes_.size() + 1, "the nodes");
    nodes_.push_back({word, (static_cast<std::uint64_t>(k) << kKindShift) | count});
  }
  // Doubles the capacity (at least to `need`), asking the budget for the new
  // block (the old one, still mapped, is already counted against it).
  template <class V>
  void grow(V& v, std::uint64_t need, const char* what) {
    const std::uint64_t want = std::max<std::uint64_t>({need, v.capacity() * std::uint64_t{2}, 4096});
    const std::uint64_t bytes = base::bytes_for(want, sizeof(typename V::value_type));
    base::require_memory(bytes, std::string("the parsed tree of a JSON document of ") + std::to_string(text_size_) +
                             " bytes (" + what + ": " + std::to_string(bytes) + " bytes)");
    v.reserve(static_cast<std::size_t>(want));
  }

  std::uint64_t text_size_;
  std::vector<Node> nodes_;
  std::vector<char> arena_;
  std::vector<std::size_t> open_;  // at most kMaxDepth deep
};

struct TapeAccess {
  struct Value {
    const RefDoc* doc;
    std::size_t i;
  };
  using Members = std::vector<std::pair<std::string_view, Value>>;

  static Kind kind(Value v) noexcept { return v.doc->kind(v.i); }
  static bool get_bool(Value v) noexcept { return v.doc->word(v.i) != 0; }
  static std::int64_t get_int(Value v) noexcept { return static_cast<std::int64_t>(v.doc->word(v.i)); }
  static std::uint64_t get_uint(Value v) noexcept { return v.doc->word(v.i); }
  static double get_float(Value v) noexcept { return std::bit_cast<double>(v.doc->word(v.i)); }
  static std::string_view get_string(Value v) noexcept { return v.doc->string(v.i); }
  static std::size_t array_size(Value v) noexcept { return static_cast<std::size_t>(v.doc->count(v.i)); }
  template <class F>
  static void for_each_element(Value v, F&& f) {
    const std::size_t end = v.doc->next(v.i);
    for (std::size_t j = v.i + 1; j < end; j = v.doc->next(j)) f(Value{v.doc, j});
  }
  // Members in the order of the text, repeated keys included.
  static void members_in_order(Value v, Members& out) {
    out.clear();
    const std::size_t end = v.doc->next(v.i);
    for (std::size_t key = v.i + 1; key < end; key = v.doc->next(key + 1)) {
      out.emplace_back(v.doc->string(key), Value{v.doc, key + 1});
    }
  }
  static constexpr bool kSortedUnique = false;
};

// Members in byte-wise key order, a repeated key keeping its last value.
template <class A>
void sort_members(typename A::Members& m) {
  if constexpr (!A::kSortedUnique) {
    std::stable_sort(m.begin(), m.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // Of each run of equal keys keep the last, which came last in the text.
    std::size_t out = 0;
    for (std::size_t i = 0; i < m.size(); ++i) {
      if (i + 1 < m.size() && m[i + 1].first == m[i].first) continue;
      m[out++] = m[i];
    }
    m.resize(out);
  }
}

// Compact JSON text of a value, object members in key order. Nesting is
// bounded by the parse, so the recursion is too.
template <class A>
void render(std::string& out, typename A::Value v) {
  switch (A::kind(v)) {
    case Kind::Null: out += "null"; break;
    case Kind::Bool: out += A::get_bool(v) ? "true" : "false"; break;
    case Kind::Int: base::int_text::append_int(out, A::get_int(v)); break;
    case Kind::UInt: base::int_text::append_uint(out, A::get_uint(v)); break;
    case Kind::Float: text::append_double(out, A::get_float(v)); break;
    case Kind::String: text::append_string(out, A::get_string(v)); break;
    case Kind::Array: {
      out += '[';
      bool first = true;
      A::for_each_element(v, [&](typename A::Value e) {
        if (!first) out += ',';
        first = false;
        render<A>(out, e);
      });
      out += ']';
      break;
    }
    case Kind::Object: {
      typename A::Members m;
      A::members_in_order(v, m);
      sort_members<A>(m);
      out += '{';
      for (std::size_t i = 0; i < m.size(); ++i) {
        if (i) out += ',';
        text::append_string(out, m[i].first);
        out += ':';
        render<A>(out, m[i].second);
      }
      out += '}';
      break;
    }
  }
}

template <class A>
void push_value(ColumnCells& c, typename A::Value v) {
  switch (A::kind(v)) {
    case Kind::Null: c.push_null(); break;
    case Kind::Bool: c.push_bool(A::get_bool(v)); break;
    case Kind::Int: c.push_int(A::get_int(v)); break;
    case Kind::UInt: c.push_uint(A::get_uint(v)); break;
    case Kind::Float: c.push_float(A::get_float(v)); break;
    case Kind::String: c.push_string(A::get_string(v)); break;
    case Kind::Array:
    case Kind::Object: {
      std::string s;
      render<A>(s, v);
      c.push_nested(std::move(s));
      break;
    }
  }
}

DataFrame make_frame(const std::vector<std::string>& names, const std::vector<ColumnCells>& cols) {
  std::vector<SeriesBox> series;
  series.reserve(cols.size());
  return base::error::rewrap<IoError, FrameError>([&] {
    for (std::size_t i = 0; i < cols.size(); ++i) {
      base::check_cancel();
      series.push_back(cols[i].build(names[i]));
    }
    return DataFrame(std::move(series));
  });
}

// Records: rows are objects whose keys name the columns. Most documents
// repeat one key sequence in every row, so the mapping from a row's members
// (in text order) to columns is kept and reused while the keys stay the same.
template <class A>
DataFrame records(typename A::Value root) {
  if (A::kind(root) != Kind::Array) throw IoError::json("expected a JSON array for records orientation");
  const std::size_t nrows = A::array_size(root);
  if (nrows == 0) throw IoError::empty_input();

  std::vector<std::string> names;
  std::vector<ColumnCells> cols;
  std::unordered_map<std::string, std::size_t> index;
  std::vector<std::string_view> shape_keys;    // the last key sequence, text order
  std::vector<std::ptrdiff_t> shape_cols;      // its columns; -1 for a superseded repeat
  std::size_t shape_distinct = 0;
  typename A::Members members;
  std::size_t row = 0;

  auto reshape = [&] {
    shape_keys.clear();
    for (const auto& m : members) shape_keys.push_back(m.first);
    shape_cols.assign(members.size(), -1);
    // Which text positions win, and new names entering in key order.
    std::vector<std::size_t> order(members.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return members[a].first < members[b].first; });
    shape_distinct = 0;
    for (std::size_t j = 0; j < order.size(); ++j) {
      if (j + 1 < order.size() && members[order[j + 1]].first == members[order[j]].first) continue;
      const std::string_view key = members[order[j]].first;
      auto [it, fresh] = index.try_emplace(std::string(key), cols.size());
      if (fresh) {
        names.emplace_back(key);
        cols.emplace_back();
        cols.back().reserve(nrows);
        for (std::size_t r = 0; r < row; ++r) cols.back().push_null();
      }
      shape_cols[order[j]] = static_cast<std::ptrdiff_t>(it->second);
      ++shape_distinct;
    }
  };
  auto same_shape = [&] {
    if (members.size() != shape_keys.size()) return false;
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (members[i].first != shape_keys[i]) return false;
    }
    return true;
  };

  base::CancelCounter cancel;
  A::for_each_element(root, [&](typename A::Value el) {
    cancel.add(cols.size() + 1);
    bool complete = false;
    if (A::kind(el) == Kind::Object) {
      A::members_in_order(el, members);
      if (!same_shape()) reshape();
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (shape_cols[i] >= 0) push_value<A>(cols[static_cast<std::size_t>(shape_cols[i])], members[i].second);
      }
      complete = shape_distinct == cols.size();
    }
    ++row;
    if (!complete) {
      for (auto& c : cols) {
        if (c.size() < row) c.push_null();
      }
    }
  });
  if (cols.empty()) throw IoError::json("no columns found in JSON records");
  return make_frame(names, cols);
}

template <class A>
DataFrame columns(typename A::Value root) {
  if (A::kind(root) != Kind::Object) throw IoError::json("expected a JSON object for columns orientation");
  typename A::Members members;
  A::members_in_order(root, members);
  sort_members<A>(members);
  if (members.empty()) throw IoError::empty_input();
  std::vector<std::string> names;
  std::vector<ColumnCells> cols(members.size());
  for (std::size_t i = 0; i < members.size(); ++i) {
    const auto& [key, value] = members[i];
    if (A::kind(value) != Kind::Array) {
      throw IoError::json("expected array for column " + base::escape::quoted(key));
    }
    names.emplace_back(key);
    cols[i].reserve(A::array_size(value));
    base::CancelCounter cancel;
    A::for_each_element(value, [&](typename A::Value e) {
      cancel.add();
      push_value<A>(cols[i], e);
    });
  }
  return make_frame(names, cols);
}

template <class A>
DataFrame map_document(typename A::Value root, JsonOrient orient) {
  return orient == JsonOrient::Records ? records<A>(root) : columns<A>(root);
}

// ---------------------------------------------------------------------------
// Parsing.

// "line L, column C" of a byte offset, counted the way the reference parser
// counts: lines from 1, columns in bytes from 1.
std::string position_of(std::string_view text, std::size_t at) {
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < at && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(at - line_start + 1);
}

// Offset of the bracket or brace that opens the first level deeper than the
// limit; the text must be one that the parser stopped at that level.
std::size_t too_deep_offset(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return i;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return text.size();
}

// The reference parser's message without its "[json.exception....] " tag.
std::string parser_message(const char* what) {
  std::string_view m(what);
  if (!m.empty() && m.front() == '[') {
    const auto close = m.find("] ");
    if (close != std::string_view::npos) m.remove_prefix(close + 2);
  }
  return std::string(m);
}

// Builds the reference parser's document as nodes, with a limit on nesting,
// asking for Ctrl-C every few thousand values.
class NodeBuilder {
 public:
  using json = nlohmann::json;
  NodeBuilder(RefDoc& doc, std::string_view text) : doc_(doc), text_(text) {}

  bool null() { return value(Kind::Null, 0); }
  bool boolean(bool v) { return value(Kind::Bool, v ? 1 : 0); }
  bool number_integer(json::number_integer_t v) { return value(Kind::Int, static_cast<std::uint64_t>(v)); }
  bool number_unsigned(json::number_unsigned_t v) {
    return value(v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? Kind::UInt : Kind::Int, v);
  }
  bool number_float(json::number_float_t v, const json::string_t&) {
    return value(Kind::Float, std::bit_cast<std::uint64_t>(v));
  }
  bool string(json::string_t& v) {
    cancel_.add();
    doc_.count_element();
    doc_.push_string(v);
    return true;
  }
  bool binary(json::binary_t&) { return true; }  // JSON text has none
  bool start_object(std::size_t) { return enter(Kind::Object); }
  bool key(json::string_t& k) {
    cancel_.add();
    doc_.push_string(k);
    return true;
  }
  bool end_object() { return leave(); }
  bool start_array(std::size_t) { return enter(Kind::Array); }
  bool end_array() { return leave(); }
  // Syntax errors carry their position already; a number too large for a
  // double does not, so it gets the position of its first digit.
  bool parse_error(std::size_t pos, const std::string& last, const nlohmann::detail::exception& ex) {
    if (dynamic_cast<const nlohmann::detail::parse_error*>(&ex) != nullptr) {
      throw IoError::json(parser_message(ex.what()));
    }
    const std::size_t start = pos >= last.size() ? pos - last.size() : 0;
    throw IoError::json("parse error at " + position_of(text_, start) + ": " + parser_message(ex.what()));
  }
  bool too_deep() const noexcept { return too_deep_; }

 private:
  bool value(Kind k, std::uint64_t word) {
    cancel_.add();
    doc_.count_element();
    doc_.push(k, word);
    return true;
  }
  bool enter(Kind k) {
    cancel_.add();
    if (++depth_ > kMaxDepth) {
      too_deep_ = true;
      return false;
    }
    doc_.count_element();
    doc_.open(k);
    return true;
  }
  bool leave() {
    --depth_;
    doc_.close();
    return true;
  }
  RefDoc& doc_;
  std::string_view text_;
  base::CancelCounter cancel_{std::uint64_t{1} << 14};
  int depth_ = 0;
  bool too_deep_ = false;
};

// The reference parser's reading of `text` into `doc`; IoError for a text it
// refuses, MemoryLimit for nodes beyond the budget.
void parse_reference(std::string_view text, RefDoc& doc) {
  NodeBuilder builder(doc, text);
  bool ok;
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder);
  } catch (const nlohmann::json::exception& e) {
    throw IoError::json(parser_message(e.what()));
  }
  if (!ok && builder.too_deep()) {
    throw IoError::json("parse error at " + position_of(text, too_deep_offset(text)) +
                        ": nesting deeper than " + std::to_string(kMaxDepth) + " levels");
  }
  // The reference parser ends its input at a NUL byte; JSON text has none,
  // so one left over is text after the value.
  if (const void* nul = std::memchr(text.data(), '\0', text.size())) {
    const auto at = static_cast<std::size_t>(static_cast<const char*>(nul) - text.data());
    throw IoError::json("parse error at " + position_of(text, at) +
                        ": syntax error while parsing value - unexpected NUL byte; expected end of input");
  }
}

// Upper bounds of the nodes and of the string bytes the reference parser
// makes of `text`: past the first, every node (a value, or a member's key)
// follows an opening bracket or brace, a comma or a colon outside strings, and
// a string decodes to at most its bytes in the text.
struct NodeBounds {
  std::uint64_t nodes = 1;
  std::uint64_t string_bytes = 0;
};

NodeBounds node_bounds(std::string_view text) {
  NodeBounds b;
  bool in_string = false, escaped = false;
  base::in_runs(text.size(), std::size_t{1} << 24, [&](std::size_t i0, std::size_t i1) {
    for (std::size_t i = i0; i < i1; ++i) {
      const char c = text[i];
      if (in_string) {
        if (escaped) {
          escaped = false;
        } else if (c == '\\') {
          escaped = true;
        } else if (c == '"') {
          in_string = false;
          continue;
        }
        ++b.string_bytes;
      } else if (c == '"') {
        in_string = true;
      } else if (c == ',' || c == ':' || c == '[' || c == '{') {
        ++b.nodes;
      }
    }
  });
  return b;
}

DataFrame read_reference(std::string_view text, JsonOrient orient) {
  RefDoc doc(text.size());
  // Sized once, so that a document beyond the budget is refused before the
  // parse, and the nodes are never copied to a larger block.
  const NodeBounds bounds = node_bounds(text);
  doc.reserve(bounds.nodes, bounds.string_bytes);
  parse_reference(text, doc);
  return map_document<TapeAccess>(TapeAccess::Value{&doc, 0}, orient);
}

// The whole file, with room after it for the fast parser's padding.
std::string read_file(const std::string& path) {
  const int fd = file::open_for_reading(path);
  std::string data;
  struct stat st;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    // The text, the parsed tree (about as large again) and the table.
    const auto size = static_cast<std::uint64_t>(st.st_size);
    try {
      base::require_memory(base::bytes_for(size, 3), "a JSON document of " + std::to_string(size) + " bytes");
    } catch (...) {
      ::close(fd);
      throw;
    }
    data.reserve(static_cast<std::size_t>(st.st_size) + simdjson::SIMDJSON_PADDING);
  }
  char buf[1 << 16];
  base::CancelCounter cancel(256);
  try {
    for (;;) {
      cancel.add();
      const std::size_t got = file::read_some(fd, buf, sizeof buf);
      if (got == 0) break;
      data.append(buf, got);
    }
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  return data;
}

// Texts from this size parse on a helper thread: the fast parser has no
// point at which to stop, and a large document keeps it busy for seconds.
constexpr std::size_t kParseAsideFrom = std::size_t{16} << 20;

// A parse that may outlive the call: when Ctrl-C stops the caller, the helper
// finishes on its own and frees the parser and its copy of the text.
struct ParseAside {
  std::string text;  // padded for the parser
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  bool ok = false;
  bool done = false;
  std::mutex m;
  std::condition_variable cv;
};

// The helpers of parses that Ctrl-C left, each under its job, which expires
// as the helper ends. The process joins those still running when it exits,
// before the exit handlers of the libraries it loaded (the parser's among
// them) run (base::LeftThreads): a left parse then never runs against a
// library that has begun to tear itself down. An exit waits at most for the
// rest of one parse, which the fast parser finishes at about a gigabyte a
// second.
using LeftParses = base::LeftThreads<std::weak_ptr<ParseAside>>;

// Hands the helper of a cancelled parse to the process.
void leave(const std::shared_ptr<ParseAside>& job, std::thread thread) noexcept {
  LeftParses::of_process().leave(job, std::move(thread),
                                 [](const std::weak_ptr<ParseAside>& left) { return left.expired(); });
}

// The fast parser's tree of `job->text`, or nullptr when the parser refuses
// it (or cannot have the memory it reserves). The caller waits in steps,
// checking for Ctrl-C between them; the helper touches nothing but its job,
// which it owns with the caller.
std::shared_ptr<ParseAside> parse_aside(std::shared_ptr<ParseAside> job, std::size_t max_depth) {
  if (job->parser.allocate(job->text.size(), max_depth) != simdjson::SUCCESS) return nullptr;
  auto parse = [job] {
    bool ok = false;
    try {
      ok = job->parser.parse(job->text.data(), job->text.size(), false).get(job->root) == simdjson::SUCCESS;
    } catch (...) {
      // The reference parser then decides, and reports, on the caller's thread.
    }
    std::lock_guard lock(job->m);
    job->ok = ok;
    job->done = true;
    job->cv.notify_all();
  };
  std::thread helper;
  try {
    helper = std::thread(parse);
  } catch (const std::system_error&) {
    // No room for another thread's stack: the parse runs here, deaf to
    // Ctrl-C for the second or so it takes.
    parse();
    return job->ok ? job : nullptr;
  }
  try {
    std::unique_lock lock(job->m);
    while (!job->cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return job->done; })) {
      lock.unlock();
      base::check_cancel();
      lock.lock();
    }
  } catch (...) {
    leave(job, std::move(helper));
    throw;
  }
  helper.join();
  return job->ok ? job : nullptr;
}

// The system's refusal of an allocation the budget let through, with the size.
[[noreturn]] void document_does_not_fit(std::size_t size) {
  throw base::MemoryLimit("the table of a JSON document of " + std::to_string(size) +
                          " bytes does not fit in memory (an allocation failed)");
}

}  // namespace

std::optional<JsonOrient> orient_from_name(std::string_view name) noexcept {
  if (name == "records") return JsonOrient::Records;
  if (name == "columns") return JsonOrient::Columns;
  return std::nullopt;
}

DataFrame JsonReaderBuilder::read_path(const std::string& path) const {
  std::string text = read_file(path);
  const std::size_t size = text.size();
  // A byte-order mark starting the file (spreadsheet and editor exports
  // write one) is dropped; one more after it is still refused.
  std::size_t origin = 0;
  if (text.starts_with(internal::kUtf8Bom)) {
    origin = internal::kUtf8Bom.size();
    text.erase(0, origin);
  }
  try {
    if (size >= kParseAsideFrom) return read_owned(std::move(text), origin);
    return read_buffer(text, text.capacity(), origin);
  } catch (const std::bad_alloc&) {
    document_does_not_fit(size);
  }
}

DataFrame JsonReaderBuilder::read_text(std::string_view text) const {
  try {
    if (text.size() >= kParseAsideFrom) {
      const std::uint64_t padded = base::bytes_plus(text.size(), simdjson::SIMDJSON_PADDING);
      base::require_memory(padded, "a copy of a JSON text of " + std::to_string(text.size()) + " bytes");
      std::string copy;
      copy.reserve(static_cast<std::size_t>(padded));
      copy.assign(text);
      return read_owned(std::move(copy));
    }
    return read_buffer(text, text.size());
  } catch (const std::bad_alloc&) {
    document_does_not_fit(text.size());
  }
}

DataFrame JsonReaderBuilder::read_owned(std::string text, std::size_t origin) const {
  check_text(text, origin);
  auto job = std::make_shared<ParseAside>();
  text.reserve(text.size() + simdjson::SIMDJSON_PADDING);
  job->text = std::move(text);
  if (auto done = parse_aside(job, kMaxDepth)) return map_document<SimdAccess>(done->root, orient);
  job->parser = simdjson::dom::parser();  // its buffers go before the other parse
  return read_reference(job->text, orient);
}

void JsonReaderBuilder::check_text(std::string_view text, std::size_t origin) {
  if (!base::utf8::is_valid(text)) throw internal::invalid_utf8(text, origin, origin == 0 && internal::is_gzip_magic(text));
  if (common::trim_white_space(text).empty()) throw IoError::empty_input();
  // A byte-order mark here (a text in memory, or a second one in a file) is
  // not JSON white space; the reference parser would skip it silently.
  if (text.starts_with("\xEF\xBB\xBF")) {
    throw IoError::json("parse error at line 1, column 1: syntax error while parsing value - "
                        "unexpected byte-order mark");
  }
}

DataFrame JsonReaderBuilder::read_buffer(std::string_view text, std::size_t capacity, std::size_t origin) const {
  check_text(text, origin);
  // The tape refuses 128 levels of arrays, and objects a level earlier;
  // whatever it refuses goes to the reference parser, which decides, once
  // the fast parser's buffers are gone.
  {
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    if (parser.allocate(text.size(), kMaxDepth) == simdjson::SUCCESS) {
      const bool padded = capacity - text.size() >= simdjson::SIMDJSON_PADDING;
      if (parser.parse(text.data(), text.size(), !padded).get(root) == simdjson::SUCCESS) {
        return map_document<SimdAccess>(root, orient);
      }
    }
  }
  return read_reference(text, orient);
}

DataFrame parse_records(const nlohmann::json& root) { return records<NlohmannAccess>(&root); }
DataFrame parse_columns(const nlohmann::json& root) { return columns<NlohmannAccess>(&root); }

SeriesBox build_series_from_json_values(std::string_view name, const std::vector<const nlohmann::json*>& values) {
  ColumnCells c;
  for (const auto* v : values) {
    if (v == nullptr) {
      c.push_null();
    } else {
      push_value<NlohmannAccess>(c, v);
    }
  }
  return base::error::rewrap<IoError, FrameError>([&] { return c.build(name); });
}

SeriesBox build_json_string_series(std::string_view name, const std::vector<const nlohmann::json*>& values) {
  ColumnCells c;
  for (const auto* v : values) {
    if (v == nullptr) {
      c.push_null();
    } else {
      push_value<NlohmannAccess>(c, v);
    }
  }
  return base::error::rewrap<IoError, FrameError>([&] { return c.build_text(name); });
}

}  // namespace ondrel_io::json
