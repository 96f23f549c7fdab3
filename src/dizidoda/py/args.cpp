/*
 * Turns a text signature into parameter names and default values once, then uses it to bind the
 * arguments of each call to slots. parse_signature splits the text and evaluates the defaults;
 * bind and bind_tuple place the positional arguments first, then the keywords, and fill the gaps
 * from the defaults last. A null slot means "not given yet" throughout, so this order matters.
 * Slots hold borrowed pointers, to the caller's arguments or to defaults owned by the Signature,
 * and both must outlive them.
 */
#include "dizidoda/py/args.hpp"

#include <cctype>

#include "base/fault.hpp"

namespace dizidoda::py {

namespace {

// The casts matter because std::isspace is undefined for negative char values. The result views
// the same storage as s.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Splits the parameter list at top-level commas (defaults may hold strings or
// brackets with commas).
std::vector<std::string_view> split_params(std::string_view inner) {
  // For "a, b=(1, 2)" the comma inside the brackets is at depth 1, so the parts are "a" and "b=(1,
  // 2)".
  std::vector<std::string_view> out;
  int depth = 0;
  char quote = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < inner.size(); ++i) {
    char c = inner[i];
    if (quote) {
      // Skips the escaped character, so a \" inside a string does not end it.
      if (c == '\\') ++i;
      else if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}') {
      --depth;
    } else if (c == ',' && depth == 0) {
      out.push_back(trim(inner.substr(start, i - start)));
      start = i + 1;
    }
  }
  // An empty last part is dropped, so "()" has no parameters and a trailing comma is allowed. An
  // empty part in the middle is kept, and parse_signature refuses it.
  std::string_view last = trim(inner.substr(start));
  if (!last.empty()) out.push_back(last);
  return out;
}

// The default's value, from its literal text: evaluated once, when the
// callable is defined.
Ref evaluate_default(std::string_view literal) {
  // literal_eval takes only literals, so a name or a function call as a default raises. The one
  // resulting object is shared by all calls that omit the argument.
  Ref ast = Ref::steal(PyImport_ImportModule("ast"));
  Ref text = to_py(literal);
  return Ref::steal(PyObject_CallMethod(ast.get(), "literal_eval", "O", text.get()));
}

// Gives 'a', then 'a' and 'b', then 'a', 'b', and 'c' for one, two and three names.
std::string join_names(const std::vector<std::string>& names) {
  std::string s;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) s += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    s += "'" + names[i] + "'";
  }
  return s;
}

// Lists all the missing parameters in one message, not just the first.
[[noreturn]] void missing(const Signature& sig, PyObject* const* slots) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < sig.names.size(); ++i)
    if (!slots[i] && !sig.defaults[i]) names.push_back(sig.names[i]);
  std::string m = sig.qualname + "() missing " + std::to_string(names.size()) + " required positional argument" +
                  (names.size() == 1 ? "" : "s") + ": " + join_names(names);
  type_error(m);
}

// With one required parameter out of three and four given, the text reads "takes from 1 to 3
// positional arguments but 4 were given".
[[noreturn]] void too_many(const Signature& sig, std::size_t given) {
  std::size_t n = sig.names.size();
  std::string takes = sig.required == n ? std::to_string(n)
                                        : "from " + std::to_string(sig.required) + " to " + std::to_string(n);
  std::string m = sig.qualname + "() takes " + takes + " positional argument" + (n == 1 && sig.required == n ? "" : "s") +
                  " but " + std::to_string(given) + (given == 1 ? " was" : " were") + " given";
  type_error(m);
}

// Compares pointers first, which settles the usual interned keyword without calling Python. The
// second pass finds equal strings that are other objects, such as keys built at run time. No match
// gives names.size().
std::size_t find_keyword(const Signature& sig, PyObject* key) {
  for (std::size_t i = 0; i < sig.interned.size(); ++i)
    if (sig.interned[i].get() == key) return i;
  for (std::size_t i = 0; i < sig.interned.size(); ++i) {
    int eq = PyObject_RichCompareBool(sig.interned[i].get(), key, Py_EQ);
    // The comparison itself raised; Error{} passes on the pending exception.
    if (eq < 0) throw Error{};
    if (eq) return i;
  }
  return sig.names.size();
}

void bind_keyword(const Signature& sig, PyObject* key, PyObject* value, PyObject** slots) {
  std::size_t i = find_keyword(sig, key);
  if (i == sig.names.size()) {
    Ref s = Ref::steal(PyObject_Str(key));
    type_error(sig.qualname + "() got an unexpected keyword argument '" + from_py<std::string>(s.get()) + "'");
  }
  // A filled slot means a clash with a positional argument, as in f(1, a=2) where a comes first.
  if (slots[i]) type_error(sig.qualname + "() got multiple values for argument '" + sig.names[i] + "'");
  slots[i] = value;
}

// Checks all parameters before it fills any, then lends out the defaults without a new reference.
void finish(const Signature& sig, PyObject** slots) {
  for (std::size_t i = 0; i < sig.names.size(); ++i)
    if (!slots[i] && !sig.defaults[i]) missing(sig, slots);
  for (std::size_t i = 0; i < sig.names.size(); ++i)
    if (!slots[i]) slots[i] = sig.defaults[i].get();
}

}  // namespace

Signature parse_signature(std::string qualname, std::string_view text) {
  Signature sig;
  sig.qualname = std::move(qualname);
  sig.text = std::string(text);
  std::string_view t = trim(text);
  base::ensure(t.size() >= 2 && t.front() == '(' && t.back() == ')', "malformed text signature");
  bool seen_default = false;
  for (std::string_view p : split_params(t.substr(1, t.size() - 2))) {
    // The receiver is not a bound argument, so slot 0 belongs to the first parameter after it.
    if (p == "$self" || p == "$cls" || p == "$module") continue;
    // The first '=' splits name from default, so the default may contain others. Without one,
    // substr takes the whole part as the name.
    std::size_t eq = p.find('=');
    std::string name(trim(p.substr(0, eq)));
    base::ensure(!name.empty() && name.find_first_of("*/") == std::string::npos,
                        "unsupported parameter in text signature");
    sig.names.push_back(name);
    Ref interned = Ref::steal(PyUnicode_InternFromString(name.c_str()));
    sig.interned.push_back(interned);
    if (eq == std::string_view::npos) {
      // Keeps the required parameters in front, so that `required` alone describes them in
      // too_many's message.
      base::ensure(!seen_default, "required parameter after a default");
      sig.defaults.emplace_back();
      ++sig.required;
    } else {
      seen_default = true;
      sig.defaults.push_back(evaluate_default(trim(p.substr(eq + 1))));
    }
  }
  base::ensure(sig.names.size() <= kMaxParams, "too many parameters");
  return sig;
}

PyObject* Args::get(std::string_view name) const {
  for (std::size_t i = 0; i < sig_->names.size(); ++i)
    if (sig_->names[i] == name) return slots_[i];
  base::fault("no parameter named " + std::string(name));
}

void bind(const Signature& sig, PyObject* const* args, std::size_t nargs, PyObject* kwnames, PyObject** slots) {
  std::size_t n = sig.names.size();
  if (nargs > n) too_many(sig, nargs);
  // Slots beyond the positional arguments must be null, since bind_keyword and finish read null as
  // not given.
  for (std::size_t i = 0; i < n; ++i) slots[i] = i < nargs ? args[i] : nullptr;
  if (kwnames) {
    Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k)
      bind_keyword(sig, PyTuple_GET_ITEM(kwnames, k), args[nargs + static_cast<std::size_t>(k)], slots);
  }
  // With nargs equal to n each slot already has its argument, and any keyword would have been
  // refused above.
  if (nargs < n) finish(sig, slots);
}

// Follows the same steps as bind, but the keyword values come from a dict, whose entries are
// borrowed.
void bind_tuple(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** slots) {
  std::size_t nargs = static_cast<std::size_t>(PyTuple_GET_SIZE(args));
  std::size_t n = sig.names.size();
  if (nargs > n) too_many(sig, nargs);
  for (std::size_t i = 0; i < n; ++i) slots[i] = i < nargs ? PyTuple_GET_ITEM(args, i) : nullptr;
  if (kwargs) {
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &k, &v)) bind_keyword(sig, k, v, slots);
  }
  if (nargs < n) finish(sig, slots);
}

void reraise_for_argument(const char* name) {
  // Needs a pending exception; one that is not a TypeError stays as it is.
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw Error{};
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  // Makes value a real exception instance, so that its str below is the message.
  PyErr_NormalizeException(&type, &value, &tb);
  // Takes over the references that PyErr_Fetch handed out; the traceback may be null.
  Ref t = Ref::steal_or_null(type), v = Ref::steal_or_null(value), b = Ref::steal_or_null(tb);
  Ref text = Ref::steal(PyObject_Str(v.get()));
  std::string m = std::string("argument '") + name + "': " + from_py<std::string>(text.get());
  raise(PyExc_TypeError, m);
}

}  // namespace dizidoda::py
