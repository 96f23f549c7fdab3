/*
 * Builds the library's errors. Each factory creates an error of one kind, stores the fields that
 * kind needs and then calls finish, which composes the display text from them. finish has to come
 * last, because a field set after it would not appear in the text.
 */
#include "ondrel_nlp/error.hpp"

#include "voveve_zida/error/error.hpp"

namespace ondrel_nlp::error {

NlpError NlpError::empty_input() {
  NlpError e(Kind::EmptyInput);
  e.finish();
  return e;
}

NlpError NlpError::empty_vocabulary() {
  NlpError e(Kind::EmptyVocabulary);
  e.finish();
  return e;
}

NlpError NlpError::invalid_parameter(std::string_view name, std::string_view reason) {
  NlpError e(Kind::InvalidParameter);
  e.name_ = name;
  e.reason_ = reason;
  e.finish();
  return e;
}

NlpError NlpError::unknown_token(std::string_view token) {
  NlpError e(Kind::UnknownToken);
  e.token_ = std::string(token);
  e.finish();
  return e;
}

NlpError NlpError::not_fitted() {
  NlpError e(Kind::NotFitted);
  e.finish();
  return e;
}

NlpError NlpError::core(const voveve_zida::error::CoreError& c) {
  NlpError e(Kind::CoreError);
  // Holds its own copy of c, so the caller's object need not outlive this call.
  e.core_ = std::make_shared<const voveve_zida::error::CoreError>(c);
  e.finish();
  return e;
}

NlpError NlpError::not_trained() {
  NlpError e(Kind::NotTrained);
  e.finish();
  return e;
}

NlpError NlpError::word_not_found(std::string_view word) {
  NlpError e(Kind::WordNotFound);
  // Shares token_ with unknown_token; the kind decides which wording finish uses.
  e.token_ = std::string(word);
  e.finish();
  return e;
}

void NlpError::finish() {
  std::string& s = display_;
  switch (kind_) {
    case Kind::EmptyInput:
      s = "input is empty";
      break;
    case Kind::EmptyVocabulary:
      s = "vocabulary is empty";
      break;
    case Kind::InvalidParameter:
      // The name `n_topics` with the reason "must be at least 1" reads: invalid parameter
      // `n_topics`: must be at least 1.
      s = "invalid parameter `";
      s.append(name_).append("`: ").append(reason_);
      break;
    case Kind::UnknownToken:
      s = "unknown token: " + token_;
      break;
    case Kind::NotFitted:
      s = "model has not been fitted";
      break;
    case Kind::CoreError:
      s = "core error: ";
      // Relies on core() having set core_ before it called finish.
      s += core_->display();
      break;
    case Kind::NotTrained:
      s = "model not trained";
      break;
    case Kind::WordNotFound:
      s = "word not found: " + token_;
      break;
  }
}

}  // namespace ondrel_nlp::error
