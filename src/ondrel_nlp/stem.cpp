/*
 * Reduces an English word to its stem with the Porter algorithm. stem() lower-cases the word and
 * passes one string through the steps, which edit it in place. Their order matters, because each
 * step tests the endings left by the one before. Most conditions rest on measure(), which counts
 * vowel-consonant groups, and on the vowel flags beneath it.
 */
#include "ondrel_nlp/stem.hpp"

#include <array>
#include <utility>
#include <vector>

#include "base/unicode.hpp"
#include "ondrel_nlp/internal/chars.hpp"

namespace ondrel_nlp::stem {

namespace {

bool is_aeiou(char32_t c) { return c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u'; }

// Vowel flags by character position: a, e, i, o, u, and y after anything but those.
std::vector<bool> vowels(std::string_view s) {
  std::vector<bool> v;
  char32_t prev = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const char32_t c = chars::decode(s, i);
    // The y in "sky" is a vowel, but in "say" and at the start of "yes" it is a consonant.
    v.push_back(is_aeiou(c) || (c == 'y' && !v.empty() && !is_aeiou(prev)));
    prev = c;
  }
  return v;
}

bool contains_vowel(std::string_view s) {
  for (bool v : vowels(s))
    if (v) return true;
  return false;
}

bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

// n must not exceed the size, or the subtraction wraps; callers test the suffix or the length
// first.
std::string_view without(std::string_view s, std::size_t n) { return s.substr(0, s.size() - n); }

// The last two bytes are equal and form a consonant. Only a final ASCII
// character counts: two equal trailing bytes of one multi-byte character are
// not a doubled letter, and cutting one of them would break the character.
bool ends_double_consonant(std::string_view s) {
  if (s.size() < 2) return false;
  const char last = s.back();
  if (static_cast<unsigned char>(last) >= 0x80 || s[s.size() - 2] != last) return false;
  return !vowels(s).back();
}

void replace_suffix(std::string& w, std::size_t suffix_len, std::string_view by) {
  w.resize(w.size() - suffix_len);
  w.append(by);
}

void step1a(std::string& w) {
  // Longer endings go first: "caresses" becomes "caress", "ponies" becomes "poni", and "caress"
  // itself is kept.
  if (w.size() > 3 && ends_with(w, "sses"))
    replace_suffix(w, 4, "ss");
  else if (ends_with(w, "ies"))
    replace_suffix(w, 3, "i");
  else if (ends_with(w, "s") && !ends_with(w, "ss"))
    w.pop_back();
}

// Repairs the stem after "ed" or "ing" is cut: "conflat" becomes "conflate", "hopp" becomes "hop",
// "fil" becomes "file", while "fall" keeps its double l.
void step1b_cleanup(std::string& w) {
  if (w.size() >= 2 && (ends_with(w, "at") || ends_with(w, "bl") || ends_with(w, "iz"))) {
    w.push_back('e');
  } else if (ends_double_consonant(w)) {
    const char last = w.back();
    if (last != 'l' && last != 's' && last != 'z') w.pop_back();
  } else if (measure(w) == 1 && ends_cvc(w)) {
    w.push_back('e');
  }
}

void step1b(std::string& w) {
  if (w.size() >= 3 && ends_with(w, "eed")) {
    if (measure(without(w, 3)) > 0) w.pop_back();
    // Returns even when nothing changed; otherwise "feed" would go on to the "ed" rule and become
    // "fe".
    return;
  }
  // The rest must hold a vowel, so "bled" and, in the branch below, "sing" stay whole.
  if (ends_with(w, "ed") && contains_vowel(without(w, 2))) {
    w.resize(w.size() - 2);
    step1b_cleanup(w);
  } else if (w.size() >= 3 && ends_with(w, "ing") && contains_vowel(without(w, 3))) {
    w.resize(w.size() - 3);
    step1b_cleanup(w);
  }
}

void step1c(std::string& w) {
  // "happy" becomes "happi", but "sky" has no vowel before its y and stays.
  if (ends_with(w, "y") && w.size() > 1 && contains_vowel(without(w, 1))) w.back() = 'i';
}

using Rule = std::pair<std::string_view, std::string_view>;

// Only the first rule whose suffix matches is considered.
template <std::size_t N>
void apply_rules(std::string& w, const std::array<Rule, N>& rules, std::size_t min_measure) {
  for (const auto& [suffix, by] : rules) {
    if (!ends_with(w, suffix)) continue;
    // A failed measure still ends the search: "rational" matches "ational" with "r" left over,
    // measure 0, so "tional" is not tried.
    if (measure(without(w, suffix.size())) > min_measure) replace_suffix(w, suffix.size(), by);
    return;
  }
}

// An ending must stand before any shorter one that it contains at its end, as "ization" does
// before "ation".
constexpr std::array<Rule, 20> kStep2 = {{
    {"ational", "ate"}, {"tional", "tion"}, {"enci", "ence"},  {"anci", "ance"},   {"izer", "ize"},
    {"abli", "able"},   {"alli", "al"},     {"entli", "ent"},  {"eli", "e"},       {"ousli", "ous"},
    {"ization", "ize"}, {"ation", "ate"},   {"ator", "ate"},   {"alism", "al"},    {"iveness", "ive"},
    {"fulness", "ful"}, {"ousness", "ous"}, {"aliti", "al"},   {"iviti", "ive"},   {"biliti", "ble"},
}};

constexpr std::array<Rule, 7> kStep3 = {{
    {"icate", "ic"}, {"ative", ""}, {"alize", "al"}, {"iciti", "ic"}, {"ical", "ic"}, {"ful", ""}, {"ness", ""},
}};

constexpr std::array<std::string_view, 19> kStep4 = {
    "al",  "ance", "ence", "er", "ic",  "able", "ible", "ant", "ement", "ment",
    "ent", "ion",  "ou",   "ism", "ate", "iti", "ous", "ive", "ize",
};

void step4(std::string& w) {
  for (std::string_view suffix : kStep4) {
    if (!ends_with(w, suffix)) continue;
    const std::string_view stem = without(w, suffix.size());
    // "ion" goes only after s or t: "adoption" becomes "adopt". "cement" matches "ement" first,
    // fails on "c" and stays.
    if (measure(stem) > 1 && (suffix != "ion" || ends_with(stem, "s") || ends_with(stem, "t")))
      w.resize(stem.size());
    return;
  }
}

void step5(std::string& w) {
  if (ends_with(w, "e")) {
    const std::string_view stem = without(w, 1);
    const std::size_t m = measure(stem);
    // With measure 1 the e stays after a short consonant-vowel-consonant ending: "rate" is kept,
    // "cease" becomes "ceas".
    if (m > 1 || (m == 1 && !ends_cvc(stem))) w.pop_back();
  }
  // Sees the word after a final e is gone: "controll" becomes "control", "roll" stays.
  if (w.size() >= 2 && ends_with(w, "ll") && measure(without(w, 1)) > 1) w.pop_back();
}

}  // namespace

// Skips leading consonants, then counts each vowel run that a consonant follows: "tree" gives 0,
// "trouble" 1, "oaten" 2, and empty text 0.
std::size_t measure(std::string_view s) {
  const std::vector<bool> v = vowels(s);
  std::size_t i = 0, m = 0;
  while (i < v.size() && !v[i]) ++i;
  for (;;) {
    while (i < v.size() && v[i]) ++i;
    if (i == v.size()) return m;
    ++m;
    while (i < v.size() && !v[i]) ++i;
  }
}

bool ends_cvc(std::string_view s) {
  const std::vector<bool> v = vowels(s);
  const std::size_t n = v.size();
  // Testing n first protects the subtractions below from wrapping.
  if (n < 3 || v[n - 3] || !v[n - 2] || v[n - 1]) return false;
  // The last character is ASCII exactly when the last byte is.
  const char last = s.back();
  return last != 'w' && last != 'x' && last != 'y';
}

std::string PorterStemmer::stem(std::string_view word) const {
  std::string w;
  if (chars::is_ascii(word)) {
    chars::append_ascii_lower(w, word);
  } else {
    base::unicode::CaseMapper mapper;
    mapper.append_lower(w, word);
  }
  // Words under three bytes are only lower-cased, so "is" does not lose its s.
  if (w.size() < 3) return w;
  // "generalizations" loses its s here, becomes "generalize", then "general", and step4 leaves
  // "gener".
  step1a(w);
  step1b(w);
  step1c(w);
  apply_rules(w, kStep2, 0);
  apply_rules(w, kStep3, 0);
  step4(w);
  step5(w);
  return w;
}

}  // namespace ondrel_nlp::stem
