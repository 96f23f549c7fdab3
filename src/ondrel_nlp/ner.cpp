/*
 * Gives each token at most one entity type, by the first of several tests that accepts it.
 * recognize() cuts trailing punctuation, then tries the name sets, the month names, the number
 * grammar and last a capital letter inside a sentence. The name sets are the only state: the
 * constructor and add_entity() fill them, and recognize() only reads them. A token that passes no
 * test adds nothing to the result.
 */
#include "ondrel_nlp/ner.hpp"

#include <initializer_list>
#include <string>

#include "base/ascii.hpp"
#include "base/cancel.hpp"
#include "base/unicode.hpp"
#include "ondrel_nlp/error.hpp"
#include "ondrel_nlp/internal/chars.hpp"

namespace ondrel_nlp::ner {

namespace {

// Indexed by the enumerator's value, so the order must follow EntityType.
constexpr std::array<std::string_view, kEntityTypeCount> kNames = {"Person", "Organization", "Location",
                                                                   "Date",   "Number",       "Other"};

constexpr std::array<std::string_view, 12> kMonths = {"january", "february", "march",     "april",   "may",      "june",
                                                      "july",    "august",   "september", "october", "november",
                                                      "december"};

constexpr std::size_t idx(EntityType t) noexcept { return static_cast<std::size_t>(t); }

// Bytes from 0x80 up fall outside all four ranges, so stripping punctuation from the end stops at
// a multi-byte character and cannot cut it.
bool is_ascii_punctuation(char c) noexcept {
  const auto u = static_cast<unsigned char>(c);
  return (u >= 33 && u <= 47) || (u >= 58 && u <= 64) || (u >= 91 && u <= 96) || (u >= 123 && u <= 126);
}

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

}  // namespace

std::string_view display(EntityType t) noexcept { return kNames[idx(t)]; }

EntityType parse_entity_type(std::string_view word) {
  std::string lower;
  base::unicode::CaseMapper().append_lower(lower, word);
  if (lower == "person") return EntityType::Person;
  if (lower == "organization" || lower == "org") return EntityType::Organization;
  if (lower == "location" || lower == "loc") return EntityType::Location;
  if (lower == "date") return EntityType::Date;
  if (lower == "number") return EntityType::Number;
  if (lower == "other") return EntityType::Other;
  // The message quotes the word as the caller wrote it, not the lower-cased copy.
  std::string text = "unknown entity type: ";
  text += word;
  throw NlpError::refused(std::move(text));
}

bool is_decimal_number(std::string_view s) noexcept {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  // The sign is already skipped here, so "-inf" and "+NaN" count as numbers too.
  const std::string_view rest = s.substr(i);
  using base::ascii::equals_nocase;
  if (equals_nocase(rest, "inf") || equals_nocase(rest, "infinity") || equals_nocase(rest, "nan")) return true;
  std::size_t digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  }
  // The digits on both sides of the point share one count: "5." and ".5" pass, while "." and "+"
  // stop here.
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exponent_digits;
    // An exponent mark needs at least one digit after it, so "1e" and "1e+" are refused.
    if (exponent_digits == 0) return false;
  }
  // Leftover text refuses the whole string: "1,000" stops at the comma with i = 1 of 5.
  return i == s.size();
}

RuleBasedNer::RuleBasedNer() {
  const std::initializer_list<std::string_view> people = {"John",  "Mary",    "James", "Emma",   "Michael",
                                                          "Sarah", "David",   "Linda", "Robert", "Jennifer"};
  const std::initializer_list<std::string_view> organisations = {"Google", "Microsoft", "Amazon", "Apple", "Intel",
                                                                 "IBM",    "NASA",      "FBI",    "NATO",  "UNICEF"};
  const std::initializer_list<std::string_view> places = {"London", "Paris", "Tokyo", "Berlin",     "Moscow",
                                                          "Sydney", "Cairo", "Rome",  "California", "York"};
  for (std::string_view n : people) gazetteer_[idx(EntityType::Person)].emplace(n);
  for (std::string_view n : organisations) gazetteer_[idx(EntityType::Organization)].emplace(n);
  for (std::string_view n : places) gazetteer_[idx(EntityType::Location)].emplace(n);
}

// Works on a set, so adding a name twice changes nothing. The name is compared with one whole
// token after its trailing punctuation is cut.
void RuleBasedNer::add_entity(EntityType type, std::string_view name) { gazetteer_[idx(type)].emplace(name); }

std::vector<Entity> RuleBasedNer::recognize(const std::vector<std::string_view>& tokens) const {
  std::vector<Entity> out;
  base::unicode::CaseMapper mapper;
  base::CancelCounter cancel;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    // The constant part lets empty tokens count as work as well.
    cancel.add(tokens[i].size() + 16);
    std::string_view clean = tokens[i];
    while (!clean.empty() && is_ascii_punctuation(clean.back())) clean.remove_suffix(1);
    if (clean.empty()) continue;

    // The positions are token indexes in the caller's list, not byte offsets; skipped tokens still
    // take up an index.
    const auto emit = [&](EntityType t) { out.push_back({std::string(clean), t, i, i + 1}); };
    bool found = false;
    // The order settles names held under several types: one in both the Person and Location sets
    // is reported once, as Person.
    for (EntityType t : {EntityType::Person, EntityType::Organization, EntityType::Location})
      if (!found && gazetteer_[idx(t)].contains(clean)) {
        emit(t);
        found = true;
      }
    if (found) continue;

    std::string lower;
    mapper.append_lower(lower, clean);
    bool month = false;
    // The whole token must equal the month's full name, in any letter case, so "may" gives a Date
    // and "Jan" does not.
    for (std::string_view m : kMonths) month |= lower == m;
    if (month) {
      emit(EntityType::Date);
      continue;
    }
    if (is_decimal_number(clean)) {
      emit(EntityType::Number);
      continue;
    }
    // The first token has no predecessor and is treated like the start of a sentence. The size is
    // in bytes, so "I" is left out.
    if (i > 0 && clean.size() > 1) {
      std::size_t at = 0;
      const bool upper = chars::is_upper(chars::decode(clean, at));
      const std::string_view previous = tokens[i - 1];
      // Looks at the raw previous token, because its end mark would be gone from the stripped
      // form. After "met", "Zed" becomes Other; after "left." it gives nothing.
      const bool sentence_end =
          !previous.empty() && (previous.back() == '.' || previous.back() == '!' || previous.back() == '?');
      if (upper && !sentence_end) emit(EntityType::Other);
    }
  }
  return out;
}

}  // namespace ondrel_nlp::ner
