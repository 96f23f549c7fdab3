#include "rovezi_rador/error.hpp"

#include "base/debug_text.hpp"
#include "base/escape.hpp"

namespace rovezi_rador::error {

void StatsKinds::InsufficientData::display(base::error::Text& t) const {
  t << "insufficient data: need at least " << need << ", got " << got;
}
std::string StatsKinds::InsufficientData::debug() const {
  return base::debug_text::Fields("InsufficientData").number("need", need).number("got", got).str();
}

StatsError StatsError::unknown_name(std::string_view what, std::string_view given,
                                    std::initializer_list<std::string_view> names) {
  std::string m = "unknown ";
  m += what;
  m += ": ";
  base::escape::append_quoted(m, given);
  m += "; expected ";
  std::size_t i = 0;
  for (std::string_view name : names) {
    if (i > 0) m += i + 1 == names.size() ? ", or " : ", ";
    m += '"';
    m += name;
    m += '"';
    ++i;
  }
  return refused(std::move(m));
}

}  // namespace rovezi_rador::error
