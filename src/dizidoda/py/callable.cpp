/*
 * Stores texts and parsed signatures at addresses that stay fixed. Registration goes through
 * define_signature, whose returned pointer later calls read to bind their arguments;
 * doc_with_signature stores its text the same way.
 */
#include "dizidoda/py/callable.hpp"

#include "base/fault.hpp"

namespace dizidoda::py {

const char* keep(std::string text) {
  static auto* texts = new std::deque<std::string>;  // never destroyed
  // Growing a deque at its end leaves earlier elements in place, so pointers already handed out
  // stay valid; a vector could move short strings along with their characters.
  return texts->emplace_back(std::move(text)).c_str();
}

Signature* keep(Signature sig) {
  // Never destroyed: signatures hold Python objects, which must not be released
  // after the interpreter has shut down.
  static auto* sigs = new std::deque<Signature>;
  return &sigs->emplace_back(std::move(sig));
}

const char* doc_with_signature(const char* name, std::string_view sig, std::string_view doc) {
  std::string text = std::string(name) + std::string(sig) + "\n--\n\n" + std::string(doc);
  return keep(std::move(text));
}

Signature* define_signature(std::string qualname, std::string_view text, std::optional<std::size_t> takes) {
  Signature* sig = keep(parse_signature(std::move(qualname), text));
#if !defined(NDEBUG) || defined(DIZIDODA_BUILD_TESTS)
  // An empty takes skips the count check.
  if (takes && sig->names.size() != *takes)
    base::fault("binding " + sig->qualname + " takes " + std::to_string(*takes) +
                       " parameters but its text signature " + sig->text + " names " +
                       std::to_string(sig->names.size()));
#else
  (void)takes;
#endif
  return sig;
}

}  // namespace dizidoda::py
