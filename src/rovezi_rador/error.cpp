#include "rovezi_rador/error.hpp"

#include "base/debug_text.hpp"

namespace rovezi_rador::error {

void StatsKinds::InsufficientData::display(base::error::Text& t) const {
  t << "insufficient data: need at least " << need << ", got " << got;
}
std::string StatsKinds::InsufficientData::debug() const {
  return base::debug_text::Fields("InsufficientData").number("need", need).number("got", got).str();
}

}  // namespace rovezi_rador::error
