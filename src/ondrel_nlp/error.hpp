#pragma once
// The one error type of the natural-language library: a kind, its fields and
// the display text that reaches users.
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

namespace voveve_zida::error {
class CoreError;
}  // namespace voveve_zida::error

namespace ondrel_nlp::error {

class NlpError : public std::exception {
 public:
  // Declaration order is the variant order.
  enum class Kind : std::uint8_t {
    EmptyInput,
    EmptyVocabulary,
    InvalidParameter,
    UnknownToken,
    NotFitted,
    CoreError,
    NotTrained,
    WordNotFound,
  };

  static NlpError empty_input();
  static NlpError empty_vocabulary();
  // `name` and `reason` must be texts of static lifetime: fixed strings chosen
  // at the place of failure, never formatted.
  static NlpError invalid_parameter(std::string_view name, std::string_view reason);
  static NlpError unknown_token(std::string_view token);
  static NlpError not_fitted();
  static NlpError core(const voveve_zida::error::CoreError& e);
  // A word2vec model asked for what only training gives it.
  static NlpError not_trained();
  // A word missing from a table of word vectors.
  static NlpError word_not_found(std::string_view word);

  Kind kind() const noexcept { return kind_; }
  // The display text, e.g. "unknown token: [UNK]".
  const char* what() const noexcept override { return display_.c_str(); }
  const std::string& display() const noexcept { return display_; }

  std::string_view name() const noexcept { return name_; }      // InvalidParameter
  std::string_view reason() const noexcept { return reason_; }  // InvalidParameter
  const std::string& token() const noexcept { return token_; }  // UnknownToken, WordNotFound
  // CoreError: the wrapped error (null for every other variant).
  const voveve_zida::error::CoreError* core_error() const noexcept { return core_.get(); }

 private:
  explicit NlpError(Kind k) : kind_(k) {}
  void finish();  // builds the display text once the fields are set

  Kind kind_;
  std::string_view name_, reason_;
  std::string token_;
  // Shared only so that the exception stays cheaply copyable; never mutated.
  std::shared_ptr<const voveve_zida::error::CoreError> core_;
  std::string display_;
};

}  // namespace ondrel_nlp::error

namespace ondrel_nlp {
using error::NlpError;
}  // namespace ondrel_nlp
