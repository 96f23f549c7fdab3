#pragma once
// Named entities of single tokens: a gazetteer of known names, then month
// names, numbers and capitalised words inside a sentence.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ondrel_nlp/internal/string_map.hpp"

namespace ondrel_nlp::ner {

enum class EntityType : std::uint8_t { Person, Organization, Location, Date, Number, Other };
inline constexpr std::size_t kEntityTypeCount = 6;

std::string_view display(EntityType t) noexcept;
// person, organization or org, location or loc, date, number, other, in any
// letter case; refused as "unknown entity type: <word>" for another word.
EntityType parse_entity_type(std::string_view word);

struct Entity {
  std::string text;  // the token without its trailing ASCII punctuation
  EntityType entity_type;
  std::size_t start;
  std::size_t end;  // start + 1
};

// Whether the whole text is a decimal number: sign, digits with an optional
// point and fraction (at least one digit), optional exponent; or inf,
// infinity, nan in any case. No spaces, separators or hexadecimal.
bool is_decimal_number(std::string_view s) noexcept;

class RuleBasedNer {
 public:
  // Ten built-in names each for people, organisations and places.
  RuleBasedNer();

  // Only the Person, Organization and Location names are ever matched.
  void add_entity(EntityType type, std::string_view name);
  std::vector<Entity> recognize(const std::vector<std::string_view>& tokens) const;

 private:
  std::array<internal::StringSet, kEntityTypeCount> gazetteer_;
};

}  // namespace ondrel_nlp::ner
