/*
 * Builds errors whose display text is a prefix chosen by kind followed by the message; the named
 * factories fix the kind for their callers.
 */
#include "ondrel_rl/error.hpp"

#include <utility>

namespace ondrel_rl::error {

namespace {

const char* prefix(RlError::Kind k) {
  switch (k) {
    case RlError::Kind::InvalidParameter:
      return "invalid parameter: ";
    case RlError::Kind::EnvironmentError:
      return "environment error: ";
    case RlError::Kind::NotTrained:
      return "not trained: ";
  }
  return "";
}

}  // namespace

// display_ reads the member message_, because the parameter has already been moved from.
RlError::RlError(Kind k, std::string message)
    : kind_(k), message_(std::move(message)), display_(prefix(k) + message_) {}

RlError RlError::invalid_parameter(std::string message) { return {Kind::InvalidParameter, std::move(message)}; }
RlError RlError::environment_error(std::string message) { return {Kind::EnvironmentError, std::move(message)}; }
RlError RlError::not_trained(std::string message) { return {Kind::NotTrained, std::move(message)}; }

}  // namespace ondrel_rl::error
