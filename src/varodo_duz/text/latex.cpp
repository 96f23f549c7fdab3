/*
 * Splits label text at dollar signs into plain and mathematical segments. The parser searches the
 * raw bytes, which works because a dollar sign cannot occur inside a multi-byte UTF-8 sequence,
 * and passes each span between two dollars on as decoded characters. The math pass appends to the
 * same output list and shares its index with the group readers, which move it past whatever they
 * consume. Text is encoded back to UTF-8 as segments are made.
 */
#include "varodo_duz/text/latex.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace varodo_duz::latex {

namespace {

struct Command {
  std::string_view name;
  char32_t ch;
};

// Sorted by name for binary search.
constexpr auto kSymbols = [] {
  // The size must equal the number of entries: spare slots would hold empty names, sort to the
  // front and be found for a backslash with no letters after it.
  std::array<Command, 57> t{{
      {"Alpha", 913},    {"Beta", 914},     {"Delta", 916},     {"Epsilon", 917},  {"Gamma", 915},
      {"Lambda", 923},   {"Omega", 937},    {"Phi", 934},       {"Pi", 928},       {"Psi", 936},
      {"Sigma", 931},    {"Theta", 920},    {"alpha", 945},     {"approx", 8776},  {"beta", 946},
      {"cdot", 8901},    {"chi", 967},      {"degree", 176},    {"delta", 948},    {"div", 247},
      {"epsilon", 949},  {"eta", 951},      {"exists", 8707},   {"forall", 8704},  {"gamma", 947},
      {"geq", 8805},     {"in", 8712},      {"infty", 8734},    {"int", 8747},     {"iota", 953},
      {"kappa", 954},    {"lambda", 955},   {"leftarrow", 8592}, {"leq", 8804},    {"mp", 8723},
      {"mu", 956},       {"nabla", 8711},   {"neq", 8800},      {"nu", 957},       {"omega", 969},
      {"partial", 8706}, {"phi", 966},      {"pi", 960},        {"pm", 177},       {"prod", 8719},
      {"psi", 968},      {"rho", 961},      {"rightarrow", 8594}, {"sigma", 963},  {"sqrt", 8730},
      {"sum", 8721},     {"tau", 964},      {"theta", 952},     {"times", 215},    {"upsilon", 965},
      {"xi", 958},       {"zeta", 950},
  }};
  // Sorting during constant evaluation lets entries be listed in any order; capitals sort before
  // small letters.
  std::sort(t.begin(), t.end(), [](const Command& a, const Command& b) { return a.name < b.name; });
  return t;
}();

// Case-sensitive exact lookup, giving a pointer into the static table or null.
const Command* find_symbol(std::string_view name) {
  auto it = std::lower_bound(kSymbols.begin(), kSymbols.end(), name,
                             [](const Command& c, std::string_view n) { return c.name < n; });
  // The bound is only the first name not less than the request, so "al" lands on "alpha" and needs
  // the equality test.
  return it != kSymbols.end() && it->name == name ? &*it : nullptr;
}

// Decodes UTF-8; a byte that does not start a valid sequence stands for
// itself as U+FFFD so that decoding never fails.
std::u32string decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the length; 0 marks a byte that cannot lead, such as a stray
    // continuation byte.
    int len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
    char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    bool ok = len > 0 && i + static_cast<std::size_t>(len) <= s.size();
    for (int k = 1; ok && k < len; ++k) {
      const auto bk = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
      ok = (bk & 0xC0) == 0x80;
      // Each continuation byte adds six bits: C3 A9 gives 3, then (3 << 6) | 0x29 = 0xE9.
      c = (c << 6) | (bk & 0x3F);
    }
    // Only one byte is skipped, so a valid character right after a broken lead byte is still
    // decoded.
    if (!ok) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    out.push_back(c);
    i += static_cast<std::size_t>(len);
  }
  return out;
}

std::string encode(std::u32string_view chars) {
  std::string out;
  out.reserve(chars.size());
  for (char32_t c : chars) append_utf8(out, c);
  return out;
}

// The contents after an opening brace (pos just past it) up to the matching
// closing brace, which is consumed; the rest of the text when unclosed.
std::u32string read_brace_contents(const std::u32string& chars, std::size_t& pos) {
  // Counts nested braces: from "a{b}c}d" the result is "a{b}c" and `pos` ends at "d".
  std::size_t depth = 1;
  const std::size_t start = pos;
  while (pos < chars.size()) {
    const char32_t c = chars[pos];
    if (c == U'{') ++depth;
    if (c == U'}' && --depth == 0) {
      std::u32string inner = chars.substr(start, pos - start);
      ++pos;
      return inner;
    }
    ++pos;
  }
  return chars.substr(start);
}

bool is_ascii_letter(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }

// Characters gather in one run until a command, `^` or `_`, each of which flushes first so that
// segments stay in text order. Spaces are dropped without ending the run: "a + b" becomes a single
// italic "a+b".
void parse_math(const std::u32string& m, std::vector<LatexSegment>& out) {
  std::u32string run;
  auto flush = [&] {
    if (!run.empty()) {
      out.emplace_back(Italic{encode(run)});
      run.clear();
    }
  };
  std::size_t i = 0;
  while (i < m.size()) {
    const char32_t c = m[i];
    if (c == U'\\') {
      flush();
      std::size_t j = i + 1;
      while (j < m.size() && is_ascii_letter(m[j])) ++j;
      // The name is the longest run of ASCII letters and may be empty: a backslash before a comma
      // yields an italic backslash, and the comma opens the next run.
      const std::string name = encode(std::u32string_view(m).substr(i + 1, j - i - 1));
      i = j;
      if (name == "frac") {
        // The numerator must be read first, since both calls advance `i`. Contents stay literal
        // text; commands inside them are not expanded.
        std::u32string num = read_braced_group(m, i);
        std::u32string den = read_braced_group(m, i);
        out.emplace_back(Fraction{encode(num), encode(den)});
      } else if (const Command* cmd = find_symbol(name)) {
        out.emplace_back(Symbol{cmd->ch});
      } else {
        out.emplace_back(Italic{"\\" + name});
      }
    } else if (c == U'^' || c == U'_') {
      flush();
      ++i;
      // Without braces only one character is taken, so "x^10" raises the 1 and leaves the 0 to a
      // new italic run.
      std::string group = encode(read_group_or_char(m, i));
      if (c == U'^') out.emplace_back(Superscript{std::move(group)});
      else out.emplace_back(Subscript{std::move(group)});
    } else if (c == U' ') {
      ++i;
    } else {
      run.push_back(c);
      ++i;
    }
  }
  flush();
}

}  // namespace

// Splits the value into six-bit groups behind a lead byte that encodes the length: 945 (0x3B1)
// becomes CE B1.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool contains_math(std::string_view text) {
  const std::size_t first = text.find('$');
  return first != std::string_view::npos && text.find('$', first + 1) != std::string_view::npos;
}

// At the end of the text it returns an empty group and leaves `pos` alone, so a trailing `^` gives
// an empty superscript.
std::u32string read_group_or_char(const std::u32string& chars, std::size_t& pos) {
  if (pos >= chars.size()) return {};
  const char32_t c = chars[pos++];
  if (c == U'{') return read_brace_contents(chars, pos);
  return std::u32string(1, c);
}

// Skips spaces first, unlike the reader used for `^` and `_`, so a fraction's groups may be spaced
// apart.
std::u32string read_braced_group(const std::u32string& chars, std::size_t& pos) {
  while (pos < chars.size() && chars[pos] == U' ') ++pos;
  return read_group_or_char(chars, pos);
}

// Alternates between plain text and math: "a $x$ b" gives Plain "a ", Italic "x", Plain " b". An
// empty pair of dollars adds nothing.
std::vector<LatexSegment> parse(std::string_view text) {
  std::vector<LatexSegment> out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t open = text.find('$', pos);
    if (open == std::string_view::npos) {
      if (pos < text.size()) out.emplace_back(Plain{std::string(text.substr(pos))});
      return out;
    }
    if (open > pos) out.emplace_back(Plain{std::string(text.substr(pos, open - pos))});
    const std::size_t close = text.find('$', open + 1);
    // A dollar without a partner stays in the text: "cost $5" gives Plain "cost " and Plain "$5".
    if (close == std::string_view::npos) {
      out.emplace_back(Plain{std::string(text.substr(open))});
      return out;
    }
    parse_math(decode(text.substr(open + 1, close - open - 1)), out);
    pos = close + 1;
  }
}

}  // namespace varodo_duz::latex
