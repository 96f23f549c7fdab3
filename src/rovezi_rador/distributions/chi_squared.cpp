#include "rovezi_rador/distributions/chi_squared.hpp"

namespace rovezi_rador::distributions::chi_squared {

double ChiSquared::checked(double df) {
  require_finite(df, "df");
  if (df <= 0.0) throw StatsError::invalid_parameter("df", "must be positive");
  return df;
}

ChiSquared::ChiSquared(double df) : gamma_(checked(df) / 2.0, 0.5), df_(df) {}

}  // namespace rovezi_rador::distributions::chi_squared
