#pragma once
// The one error type of the natural-language library: a kind, its fields and
// the display text that reaches users.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "voveve_zida/error/error.hpp"

namespace ondrel_nlp::error {

struct NlpKinds {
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
    Refused,
  };

  using EmptyInput = base::error::Fixed<"EmptyInput", "input is empty">;
  using EmptyVocabulary = base::error::Fixed<"EmptyVocabulary", "vocabulary is empty">;
  using InvalidParameter = base::error::InvalidParameter;
  // "unknown token: [UNK]".
  struct UnknownToken {
    void display(base::error::Text& t) const { t << "unknown token: " << token; }
    std::string token;
  };
  using NotFitted = base::error::Fixed<"NotFitted", "model has not been fitted">;
  using CoreError = base::error::Wrapped<voveve_zida::error::CoreError, "CoreError", "core error: ">;
  // A word2vec model asked for what only training gives it.
  using NotTrained = base::error::Fixed<"NotTrained", "model not trained">;
  // A word missing from a table of word vectors: "word not found: king".
  struct WordNotFound {
    void display(base::error::Text& t) const { t << "word not found: " << word; }
    std::string word;
  };
  using Refused = base::error::Refused;
  using Payload = std::variant<EmptyInput, EmptyVocabulary, InvalidParameter, UnknownToken, NotFitted, CoreError,
                               NotTrained, WordNotFound, Refused>;
};

class NlpError : public base::error::Error<NlpKinds> {
 public:
  using Error::Error;

  static NlpError empty_input() { return NlpError(EmptyInput{}); }
  static NlpError empty_vocabulary() { return NlpError(EmptyVocabulary{}); }
  // `name` and `reason` must be texts of static lifetime: fixed strings chosen
  // at the place of failure, never formatted.
  static NlpError invalid_parameter(std::string_view name, std::string_view reason) {
    return NlpError(InvalidParameter{name, reason});
  }
  static NlpError unknown_token(std::string_view token) { return NlpError(UnknownToken{std::string(token)}); }
  static NlpError not_fitted() { return NlpError(NotFitted{}); }
  static NlpError core(const voveve_zida::error::CoreError& e) { return NlpError(e); }
  static NlpError not_trained() { return NlpError(NotTrained{}); }
  static NlpError word_not_found(std::string_view word) { return NlpError(WordNotFound{std::string(word)}); }
  // The whole text, worded at the throw site.
  static NlpError refused(std::string message) { return NlpError(Refused{std::move(message)}); }
};

}  // namespace ondrel_nlp::error

namespace ondrel_nlp {
using error::NlpError;
}  // namespace ondrel_nlp
