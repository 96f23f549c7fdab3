// The methods of the Tensor class, in the order of its method table: static
// constructors, conversions and inspection, element access, element-wise
// mathematics and reductions, shape and selection, sorting and linear algebra.
#include <limits>

#include "dizidoda/tensor_impl.hpp"
#include "voveve_zida/linalg/blas.hpp"
#include "voveve_zida/linalg/decomp/lu.hpp"
#include "voveve_zida/linalg/decomp/qr.hpp"
#include "voveve_zida/tensor/ops.hpp"

namespace dizidoda::tensor {

namespace {

namespace ops = voveve_zida::tensor::ops;
namespace blas = voveve_zida::linalg::blas;
using voveve_zida::tensor::Float;
using voveve_zida::tensor::SliceRange;

// Spliced into the doc strings of dtype and to_dtype in add_methods. The error text of
// unsupported_dtype spells the same four names out separately, so a change to the set of dtypes
// has to touch both.
const char* kDtypeList = "``\"f64\"``, ``\"f32\"``, ``\"i64\"``, ``\"i32\"``";

// The dtype argument of the static constructors: None means "f64".
DType resolve_dtype(const std::optional<std::string>& name) {
  if (!name) return DType::F64;
  const std::optional<DType> d = voveve_zida::tensor::dtype_named(*name);
  // unsupported_dtype is declared noreturn, so the dereference below is reached only with a value
  // present.
  if (!d) unsupported_dtype(*name);
  return *d;
}

// Bridges a dtype chosen at run time to a tensor type fixed at compile time: with_dtype passes f a
// value that the callers here use only for its type T. Whatever Tensor<T> f builds, wrap turns it
// into py::Ref, so all dtypes share one return type.
template <class F>
py::Ref make_of(DType dtype, F&& f) {
  return voveve_zida::tensor::with_dtype(dtype, [&]<class T>(T v) { return wrap(f(v)); });
}

// ---- static constructors ----

py::Ref zeros(Shape shape, std::optional<std::string> dtype) {
  // resolve_dtype runs as an argument, before make_of does, so an unknown dtype name raises before
  // any tensor is built. Moving shape inside the lambda relies on f running once, for the one
  // dtype chosen.
  return make_of(resolve_dtype(dtype), [&]<class T>(T) { return Tensor<T>::zeros(std::move(shape)); });
}

py::Ref ones(Shape shape, std::optional<std::string> dtype) {
  return make_of(resolve_dtype(dtype), [&]<class T>(T) { return Tensor<T>::ones(std::move(shape)); });
}

// The fill value arrives as a double and is converted once to the element type: 2.7 with dtype
// "i32" fills with 2, NaN fills an integer tensor with 0, and the integer 9007199254740993 (2^53 +
// 1) has already become 9007199254740992 by the time an "i64" tensor is filled.
py::Ref full(Shape shape, double value, std::optional<std::string> dtype) {
  return make_of(resolve_dtype(dtype),
                 [&]<class T>(T) { return Tensor<T>::full(std::move(shape), element_from<T>(value)); });
}

py::Ref eye(std::uint64_t n, std::optional<std::string> dtype) {
  return make_of(resolve_dtype(dtype), [&]<class T>(T) { return Tensor<T>::eye(n); });
}

py::Ref arange(std::uint64_t n, std::optional<std::string> dtype) {
  return make_of(resolve_dtype(dtype), [&]<class T>(T) { return Tensor<T>::arange(n); });
}

// Does not go through make_of, because only the two float types are offered here. For "f32" both
// end points are rounded to float first, and the spacing is then worked out from the rounded
// values.
py::Ref linspace(double start, double end, std::uint64_t n, std::optional<std::string> dtype) {
  const std::optional<DType> d = dtype ? voveve_zida::tensor::dtype_named(*dtype) : DType::F64;
  if (d == DType::F64) return wrap(Tensor<double>::linspace(start, end, n));
  if (d == DType::F32) return wrap(Tensor<float>::linspace(element_from<float>(start), element_from<float>(end), n));
  // Reached by "i64", "i32" and unknown names alike: for an unknown name d is empty and equals
  // neither float dtype. Dereferencing dtype is valid because an omitted dtype became F64 and has
  // already returned.
  py::type_error("linspace only supports float dtypes ('f64', 'f32'), got '" + *dtype + "'");
}

py::Ref scalar(double value, std::optional<std::string> dtype) {
  return make_of(resolve_dtype(dtype), [&]<class T>(T) { return Tensor<T>::scalar(element_from<T>(value)); });
}

// ---- conversion and inspection ----

std::string dtype(const PyTensor& t) { return dtype_name(t.data); }

template <class I>
Tensor<I> to_integer(const TensorData& d) {
  return dispatch(d, []<class T>(const Tensor<T>& x) { return voveve_zida::tensor::to_integer<I>(x); });
}

py::Ref to_dtype(const PyTensor& t, std::string dtype) {
  const std::optional<DType> d = voveve_zida::tensor::dtype_named(dtype);
  if (!d) unsupported_dtype(dtype);
  // There is no default label, so a compiler that checks enum switches can point out a DType added
  // later. I32 leaves the switch to the final return, which gives every path a result.
  switch (*d) {
    // A tensor that already has the target dtype still comes back as a new Python object, since
    // to_f64 returns by value and wrap makes a fresh Tensor around it.
    case DType::F64: return wrap(to_f64(t.data));
    case DType::F32: return wrap(to_f32(t.data));
    case DType::I64: return wrap(to_integer<std::int64_t>(t.data));
    case DType::I32: break;
  }
  return wrap(to_integer<std::int32_t>(t.data));
}

// Converts any dtype, unlike as_f64 in tensor.hpp, which lends out the held tensor and raises
// TypeError for the other dtypes.
py::Ref as_f64_py(const PyTensor& t) { return wrap(to_f64(t.data)); }
py::Ref as_f32(const PyTensor& t) { return wrap(to_f32(t.data)); }
py::Ref shape(const PyTensor& t) {
  return dispatch(t.data, [](const auto& x) { return py::to_py(x.shape()); });
}
py::Ref strides(const PyTensor& t) {
  return dispatch(t.data, [](const auto& x) { return py::to_py(x.strides()); });
}
std::size_t ndim(const PyTensor& t) {
  return dispatch(t.data, [](const auto& x) { return x.ndim(); });
}
std::size_t numel(const PyTensor& t) {
  return dispatch(t.data, [](const auto& x) { return x.numel(); });
}
bool is_empty(const PyTensor& t) {
  return dispatch(t.data, [](const auto& x) { return x.is_empty(); });
}
// The two list methods differ only in nesting: for a 2 x 2 tensor holding 1, 2, 3, 4 to_list gives
// [1, 2, 3, 4] and tolist gives [[1, 2], [3, 4]]. Both refuse a list too large for memory before
// building it.
py::Ref to_list(const PyTensor& t) { return to_list_of(t.data); }
py::Ref tolist(const PyTensor& t) { return tolist_of(t.data); }

// ---- element access ----

py::Ref get(const PyTensor& t, Shape index) { return element_at(t.data, index); }

// Takes the tensor by non-const reference because store writes into its buffer in place. The value
// is converted to the element type on the way, so setting 2.9 in an i32 tensor keeps 2.
void set(PyTensor& t, Shape index, double value) { store(t, index, value); }

// ---- element-wise mathematics ----

// A float-only method: fn(tensor) for f64 and f32, float_only_err otherwise.
template <const char* Name, class F>
py::Ref float_map(const PyTensor& t, F&& fn) {
  // The explicit return type is needed because std::visit wants one result type for all
  // alternatives, and the error branch returns nothing. if constexpr keeps fn from being
  // instantiated for integer tensors, so the ops functions need to accept float tensors only.
  return dispatch(t.data, [&]<class T>(const Tensor<T>& x) -> py::Ref {
    if constexpr (Float<T>) return wrap(fn(x));
    else float_only_err(Name, dtype_name(t.data));
  });
}

// Each use defines a name array and a binding function. The array is needed because a string
// literal cannot be a template argument, while a constexpr array at namespace scope can. The call
// is qualified with ops:: because the function being defined has the same name.
#define DIZIDODA_FLOAT_MAP(name)                                                        \
  constexpr char name##_name[] = #name;                                                 \
  py::Ref name(const PyTensor& t) {                                                     \
    return float_map<name##_name>(t, [](const auto& x) { return ops::name(x); });       \
  }
// Several of these names also belong to the C library. Unqualified lookup from add_methods finds
// the ones declared here before it reaches the global namespace, so &sqrt there means this
// binding.
DIZIDODA_FLOAT_MAP(abs)
DIZIDODA_FLOAT_MAP(sqrt)
DIZIDODA_FLOAT_MAP(sin)
DIZIDODA_FLOAT_MAP(cos)
DIZIDODA_FLOAT_MAP(tan)
DIZIDODA_FLOAT_MAP(exp)
DIZIDODA_FLOAT_MAP(ln)
DIZIDODA_FLOAT_MAP(log2)
DIZIDODA_FLOAT_MAP(log10)
DIZIDODA_FLOAT_MAP(floor)
DIZIDODA_FLOAT_MAP(ceil)
DIZIDODA_FLOAT_MAP(round)
#undef DIZIDODA_FLOAT_MAP

constexpr char powf_name[] = "powf";
// Arrays for the methods that take extra arguments and so cannot come from the macro; the text is
// what float_only_err shows the Python caller.
constexpr char powi_name[] = "powi";
constexpr char clamp_name[] = "clamp";

py::Ref powf(const PyTensor& t, double e) {
  // The exponent is brought to the tensor's own element type first, so on an f32 tensor 0.1 is
  // rounded to the nearest float before any power is taken.
  return float_map<powf_name>(t, [&]<class T>(const Tensor<T>& x) { return ops::powf(x, element_from<T>(e)); });
}

py::Ref powi(const PyTensor& t, std::int32_t n) {
  return float_map<powi_name>(t, [&](const auto& x) { return ops::powi(x, n); });
}

py::Ref clamp(const PyTensor& t, double lo, double hi) {
  // Both bounds are converted to the element type before comparison, so an f32 tensor is clamped
  // to the floats nearest to lo and hi. Their order is not checked here; they reach ops::clamp as
  // given.
  return float_map<clamp_name>(
      t, [&]<class T>(const Tensor<T>& x) { return ops::clamp(x, element_from<T>(lo), element_from<T>(hi)); });
}

// ---- reductions ----

py::Ref sum(const PyTensor& t) {
  // number_ref goes by the C++ type that ops::sum returns: a floating-point total becomes a Python
  // float, an integer total a Python int.
  return dispatch(t.data, [](const auto& x) { return number_ref(ops::sum(x)); });
}

py::Ref mean(const PyTensor& t) {
  // float_map does not fit here because it wraps its result as a Tensor, while the mean is a plain
  // number. The float rule is therefore written out again, as it is in norm and det.
  return dispatch(t.data, [&]<class T>(const Tensor<T>& x) -> py::Ref {
    if constexpr (Float<T>) return number_ref(ops::mean(x));
    else float_only_err("mean", dtype_name(t.data));
  });
}

py::Ref product(const PyTensor& t) {
  return dispatch(t.data, [](const auto& x) { return number_ref(ops::product(x)); });
}

// Both arms of the conditional are compiled for every element type, and Max selects one. An empty
// tensor is not tested for here; it is passed on to the ops function.
template <bool Max>
py::Ref extreme(const PyTensor& t) {
  return dispatch(t.data, [](const auto& x) {
    return number_ref(Max ? ops::max_element(x) : ops::min_element(x));
  });
}
py::Ref min(const PyTensor& t) { return extreme<false>(t); }
py::Ref max(const PyTensor& t) { return extreme<true>(t); }

py::Ref sum_axis(const PyTensor& t, std::uint64_t axis) {
  return dispatch(t.data, [&](const auto& x) { return wrap(x.sum_axis(axis)); });
}

// ---- shape and selection ----

py::Ref reshape(const PyTensor& t, Shape shape) {
  // Moving shape is sound because std::visit calls the lambda once, for the alternative actually
  // held, and shape is this function's own copy.
  return dispatch(t.data, [&](const auto& x) { return wrap(x.reshaped(std::move(shape))); });
}
py::Ref flatten(const PyTensor& t) {
  return dispatch(t.data, [](const auto& x) { return wrap(x.flattened()); });
}
py::Ref transpose(const PyTensor& t) {
  return dispatch(t.data, [](const auto& x) { return wrap(x.transpose()); });
}
py::Ref permute(const PyTensor& t, Shape axes) {
  return dispatch(t.data, [&](const auto& x) { return wrap(x.permute(axes)); });
}
py::Ref unsqueeze(const PyTensor& t, std::uint64_t axis) {
  // x is a const view of the caller's tensor, so unsqueeze is called on a temporary copy and the
  // receiver keeps its shape. squeeze does the same.
  return dispatch(t.data, [&]<class T>(const Tensor<T>& x) { return wrap(Tensor<T>(x).unsqueeze(axis)); });
}
py::Ref squeeze(const PyTensor& t) {
  return dispatch(t.data, []<class T>(const Tensor<T>& x) { return wrap(Tensor<T>(x).squeeze()); });
}

}  // namespace

// The tensors of a tensor-list argument, each held and borrowed for the call.
struct TensorList {
  // The order of the two members matters. Members are destroyed in reverse order, so each borrow
  // ends while the reference in held still keeps its Python object alive; swapped, a borrow could
  // be released on a freed object.
  std::vector<py::Ref> held;
  std::vector<py::Shared<PyTensor>> borrowed;
};

}  // namespace dizidoda::tensor

// Lets a bound function take a TensorList parameter directly, as concat and stack do. The tensor
// namespace is closed around it because a specialization of a template in dizidoda::py must be
// declared in a namespace that encloses that one.
template <>
struct dizidoda::py::From<dizidoda::tensor::TensorList> {
  static dizidoda::tensor::TensorList convert(PyObject* o) {
    dizidoda::tensor::TensorList list;
    list.held.reserve(static_cast<std::size_t>(sequence_length(o)));
    for_each_item(o, [&](PyObject* item) {
      // If this throws for some item, list is destroyed during unwinding, which gives back the
      // borrows and references gathered so far.
      list.borrowed.push_back(borrow_instance<dizidoda::tensor::PyTensor>(item));
      list.held.push_back(Ref::borrow(item));
    });
    return list;
  }
};

namespace dizidoda::tensor {
namespace {

// Joins the tensors of a list after the empty and dtype checks.
template <class F>
py::Ref join(const TensorList& list, const char* empty_message, F&& op) {
  // Must come first, since the next line reads element 0.
  if (list.borrowed.empty()) py::value_error(empty_message);
  const TensorData& first = list.borrowed[0]->data;
  // Compares every tensor with the first, so the message names the first tensor as left and the
  // first one that differs as right: for dtypes f64, f64, i32 it reports left 'f64' and right
  // 'i32'.
  for (const auto& b : list.borrowed)
    if (b->data.index() != first.index()) dtype_mismatch_err(dtype_name(first), dtype_name(b->data));
  // The first tensor is dispatched only to learn T. The loop above has shown that all tensors hold
  // the same alternative, so std::get cannot throw, and the pointers in parts stay valid because
  // list outlives the call.
  return dispatch(first, [&]<class T>(const Tensor<T>&) {
    std::vector<const Tensor<T>*> parts;
    parts.reserve(list.borrowed.size());
    for (const auto& b : list.borrowed) parts.push_back(&std::get<Tensor<T>>(b->data));
    // The span is built explicitly because op deduces T from its span parameter, and template
    // deduction does not look through a conversion from vector.
    return wrap(op(std::span<const Tensor<T>* const>(parts)));
  });
}

py::Ref concat(TensorList tensors, std::uint64_t axis) {
  return join(tensors, "concat requires at least one tensor",
              [&]<class T>(std::span<const Tensor<T>* const> p) { return Tensor<T>::concat(p, axis); });
}

// Differs from concat in adding a dimension: two tensors of shape [2, 3] joined on axis 0 become
// [4, 3] with concat and [2, 2, 3] with stack.
py::Ref stack(TensorList tensors, std::uint64_t axis) {
  return join(tensors, "stack requires at least one tensor",
              [&]<class T>(std::span<const Tensor<T>* const> p) { return Tensor<T>::stack(p, axis); });
}

py::Ref slice(const PyTensor& t, std::vector<Shape> ranges_given) {
  std::vector<SliceRange> ranges;
  ranges.reserve(ranges_given.size());
  for (const Shape& r : ranges_given) {
    // Shape serves here as a plain list of unsigned numbers. A missing step means 1, so [[0, 6],
    // [1, 9, 2]] becomes {0, 6, 1} and {1, 9, 2}. Any other length raises before the tensor is
    // touched; the bounds themselves are left to x.slice.
    if (r.size() == 2) ranges.push_back({r[0], r[1], 1});
    else if (r.size() == 3) ranges.push_back({r[0], r[1], r[2]});
    else py::value_error("each range must be [start, stop] or [start, stop, step]");
  }
  return dispatch(t.data, [&](const auto& x) { return wrap(x.slice(ranges)); });
}

// The result is wrapped as a Tensor even when the receiver is 1-D, where t[i] would give a plain
// Python number.
py::Ref select(const PyTensor& t, std::uint64_t axis, std::uint64_t index) {
  return dispatch(t.data, [&](const auto& x) { return wrap(x.select(axis, index)); });
}

py::Ref index_select(const PyTensor& t, std::uint64_t axis, Shape indices) {
  return dispatch(t.data, [&](const auto& x) { return wrap(x.index_select(axis, indices)); });
}

py::Ref masked_select(const PyTensor& t, py::Flags flags) {
  // Copies the flags into the vector<bool> that is handed to the core. The mask's length is not
  // compared with the tensor here.
  const std::vector<bool> mask(flags.values.begin(), flags.values.end());
  return dispatch(t.data, [&](const auto& x) { return wrap(x.masked_select(mask)); });
}

// ---- sorting and linear algebra ----

py::Ref sort(const PyTensor& t) {
  return dispatch(t.data, [](const auto& x) { return wrap(x.sort()); });
}

// Returns a Python list of positions in the flattened tensor, not a Tensor: for elements 3, 1, 2
// the result is [1, 2, 0].
py::Ref argsort(const PyTensor& t) {
  return dispatch(t.data, [](const auto& x) {
    auto order = x.argsort();
    return py::list_of(order.numel(), [&](std::size_t i) { return py::to_py(order.raw()[i]); });
  });
}

py::Ref sort_axis(const PyTensor& t, std::uint64_t axis) {
  return dispatch(t.data, [&](const auto& x) { return wrap(x.sort_axis(axis)); });
}

// Runs f on the receiver and a second tensor argument of the same dtype.
template <class F>
py::Ref with_other(const PyTensor& t, const PyTensor& other, F&& f) {
  // Equal variant indices mean equal element types, which is what lets std::get below succeed
  // without a second dispatch. Nothing is promoted: f32 with f64 is an error, and the caller must
  // convert one side first.
  if (t.data.index() != other.data.index()) dtype_mismatch_err(dtype_name(t.data), dtype_name(other.data));
  return dispatch(t.data, [&]<class T>(const Tensor<T>& x) { return f(x, std::get<Tensor<T>>(other.data)); });
}

py::Ref dot(const PyTensor& t, const PyTensor& other) {
  return with_other(t, other, [](const auto& x, const auto& y) { return number_ref(blas::dot(x, y)); });
}

py::Ref norm(const PyTensor& t) {
  return dispatch(t.data, [&]<class T>(const Tensor<T>& x) -> py::Ref {
    if constexpr (Float<T>) return number_ref(blas::nrm2(x));
    else float_only_err("norm", dtype_name(t.data));
  });
}

constexpr char det_name[] = "det";
constexpr char inv_name[] = "inv";

py::Ref det(const PyTensor& t) {
  return dispatch(t.data, [&]<class T>(const Tensor<T>& x) -> py::Ref {
    if constexpr (Float<T>) return number_ref(voveve_zida::linalg::det(x));
    else float_only_err(det_name, dtype_name(t.data));
  });
}

py::Ref inv(const PyTensor& t) {
  // Can use float_map, unlike det above, because the inverse is itself a tensor.
  return float_map<inv_name>(t, [](const auto& x) { return voveve_zida::linalg::inv(x); });
}

// A float-only method of two tensors: dtypes agree first, then the float rule.
template <class F>
py::Ref float_pair(const PyTensor& t, const PyTensor& other, const char* name, F&& f) {
  // The order decides which error the caller sees: solve on an f64 and an i32 tensor reports a
  // dtype mismatch, while solve on two i32 tensors reports that a float dtype is required.
  return with_other(t, other, [&]<class T>(const Tensor<T>& x, const Tensor<T>& y) -> py::Ref {
    if constexpr (Float<T>) return wrap(f(x, y));
    else float_only_err(name, dtype_name(t.data));
  });
}

py::Ref solve(const PyTensor& t, const PyTensor& b) {
  return float_pair(t, b, "solve", [](const auto& x, const auto& y) { return voveve_zida::linalg::solve(x, y); });
}

py::Ref lstsq(const PyTensor& t, const PyTensor& b) {
  return float_pair(t, b, "lstsq",
                    [](const auto& x, const auto& y) { return voveve_zida::linalg::decomp::qr::lstsq(x, y); });
}

py::Ref matvec(const PyTensor& t, const PyTensor& x) {
  // Goes through with_other, not float_pair, so integer tensors are accepted as long as both
  // dtypes match. The lambda's own x is the matrix and hides the outer x, which arrives as y.
  return with_other(t, x, [](const auto& x, const auto& y) { return wrap(blas::matvec(x, y)); });
}

// Calls func once per element in storage order, on the f64 values; the
// callable is not examined when there is no element.
py::Ref apply(const PyTensor& t, PyObject* func) {
  // The result is f64 whatever the receiver's dtype: for an i32 tensor holding 1 and 2, func is
  // called with 1.0 and 2.0.
  Tensor<double> x = to_f64(t.data);
  std::vector<double> out;
  out.reserve(x.numel());
  for (double v : x.as_slice()) {
    py::Ref arg = py::Ref::steal(PyFloat_FromDouble(v));
    py::Ref r = py::Ref::steal(PyObject_CallOneArg(func, arg.get()));
    // The callable may return anything the float protocol accepts, so an int 3 is stored as 3.0;
    // for other results the interpreter's own exception is passed on.
    out.push_back(float_conversion(r.get()));
  }
  // The results were collected in the storage order of x, so its shape lays them out as in the
  // receiver.
  return wrap(Tensor<double>::from_vec(std::move(out), x.shape()));
}

}  // namespace

// Called by define_class in tensor.cpp after the constructor is set and before the type slots.
// Each binding function is a template argument, so its C++ parameter types determine what Python
// may pass; a new method needs both a function above and an entry here.
void add_methods(py::ClassBuilder<PyTensor>& c) {
  const std::string params = "\n\nParameters\n----------\n";
  c.static_method<&zeros>("zeros", "(shape, dtype=None)",
                          "Create a tensor filled with zeros." + params + "shape : list[int]\ndtype : str, optional");
  c.static_method<&ones>("ones", "(shape, dtype=None)",
                         "Create a tensor filled with ones." + params + "shape : list[int]\ndtype : str, optional");
  c.static_method<&full>("full", "(shape, value, dtype=None)",
                         "Create a tensor filled with a given value." + params +
                             "shape : list[int]\nvalue : float\ndtype : str, optional");
  c.static_method<&eye>("eye", "(n, dtype=None)",
                        "Create an identity matrix of size ``n x n``." + params + "n : int\ndtype : str, optional");
  c.static_method<&arange>("arange", "(n, dtype=None)",
                           "Create a 1-D tensor with values ``[0, 1, ..., n-1]``." + params +
                               "n : int\ndtype : str, optional");
  c.static_method<&linspace>("linspace", "(start, end, n, dtype=None)",
                             "Create a 1-D tensor of ``n`` evenly spaced values from ``start`` to ``end``.\n\n"
                             "Always produces an ``f64`` tensor (or ``f32`` if requested).");
  c.static_method<&scalar>("scalar", "(value, dtype=None)",
                           "Create a scalar tensor." + params + "value : float\ndtype : str, optional");
  // Registered as a property, so Python reads t.dtype without a call, whereas shape, ndim and
  // numel are methods and need parentheses.
  c.property<&dtype>("dtype", std::string("Return the dtype of the tensor as a string.\n\nReturns one of ") +
                                  kDtypeList + ".");
  c.method<&to_dtype>("to_dtype", "($self, dtype)",
                      std::string("Convert the tensor to the specified dtype, returning a new tensor.") + params +
                          "dtype : str\n    Target dtype (" + kDtypeList + ").");
  c.method<&as_f64_py>("as_f64_py", "Convert to ``f64`` dtype.");
  c.method<&as_f32>("as_f32", "Convert to ``f32`` dtype.");
  c.method<&shape>("shape", "Return the shape as a list.");
  c.method<&strides>("strides", "Return the strides as a list.");
  c.method<&ndim>("ndim", "Return the number of dimensions.");
  c.method<&numel>("numel", "Return the total number of elements.");
  c.method<&is_empty>("is_empty", "Return whether the tensor is empty.");
  c.method<&to_list>("to_list",
                     "Return a flat Python list of all elements.\n\nFor float tensors the values are Python floats; "
                     "for integer tensors\nthey are Python ints.");
  c.method<&tolist>("tolist", "Return a nested Python list matching the tensor's shape.");
  c.method<&get>("get", "($self, index)", "Get a single element by multi-dimensional index.");
  c.method<&set>("set", "($self, index, value)", "Set a single element by multi-dimensional index.");
  c.method<&abs>("abs", "Absolute value (float dtypes only).");
  c.method<&sqrt>("sqrt", "Square root (float dtypes only).");
  c.method<&sin>("sin", "Sine (float dtypes only).");
  c.method<&cos>("cos", "Cosine (float dtypes only).");
  c.method<&tan>("tan", "Tangent (float dtypes only).");
  c.method<&exp>("exp", "Exponential (float dtypes only).");
  c.method<&ln>("ln", "Natural logarithm (float dtypes only).");
  c.method<&log2>("log2", "Base-2 logarithm (float dtypes only).");
  c.method<&log10>("log10", "Base-10 logarithm (float dtypes only).");
  c.method<&floor>("floor", "Floor (float dtypes only).");
  c.method<&ceil>("ceil", "Ceiling (float dtypes only).");
  c.method<&round>("round", "Round (float dtypes only).");
  c.method<&powf>("powf", "($self, exponent)", "Element-wise float exponentiation (float dtypes only).");
  c.method<&powi>("powi", "($self, n)", "Element-wise integer exponentiation (float dtypes only).");
  // The signature text gives the names that Python users see, and these may differ from the C++
  // parameters: lo and hi are shown as min and max here, and e as exponent in powf. Keep both in
  // the same order.
  c.method<&clamp>("clamp", "($self, min, max)", "Clamp elements to ``[min, max]`` (float dtypes only).");
  c.method<&sum>("sum", "Sum of all elements.");
  c.method<&mean>("mean", "Mean of all elements (float dtypes only).");
  c.method<&product>("product", "Product of all elements.");
  c.method<&min>("min", "Minimum element.");
  c.method<&max>("max", "Maximum element.");
  c.method<&sum_axis>("sum_axis", "($self, axis)", "Sum along an axis.");
  c.method<&reshape>("reshape", "($self, shape)", "Reshape the tensor.");
  c.method<&flatten>("flatten", "Flatten the tensor to 1-D.");
  c.method<&transpose>("transpose", "Transpose a 2-D tensor.");
  c.method<&permute>("permute", "($self, axes)", "Permute dimensions.");
  c.method<&unsqueeze>("unsqueeze", "($self, axis)", "Insert a dimension of size 1 at ``axis``.");
  c.method<&squeeze>("squeeze", "Remove all dimensions of size 1.");
  // Static because the tensors come as one list and none of them is the receiver:
  // Tensor.concat([a, b], 0).
  c.static_method<&concat>("concat", "(tensors, axis)", "Concatenate tensors along an axis.");
  c.static_method<&stack>("stack", "(tensors, axis)", "Stack tensors along a new axis.");
  c.method<&slice>("slice", "($self, ranges)", "Slice the tensor: ``t.slice([[start, stop], [start, stop], ...])``");
  c.method<&select>("select", "($self, axis, index)",
                    "Select along an axis at a single index, reducing dimensionality.");
  c.method<&index_select>("index_select", "($self, axis, indices)",
                          "Select elements along an axis using an array of indices.");
  c.method<&masked_select>("masked_select", "($self, mask)",
                           "Select elements where mask is True, returning a flat 1-D tensor.");
  c.method<&sort>("sort", "Sort elements in ascending order, returning a flat 1-D tensor.");
  c.method<&argsort>("argsort", "Return indices that would sort all elements (flat).");
  c.method<&sort_axis>("sort_axis", "($self, axis)", "Sort along an axis.");
  c.method<&dot>("dot", "($self, other)", "Dot product (all dtypes).");
  c.method<&norm>("norm", "Euclidean norm (float dtypes only).");
  c.method<&det>("det", "Determinant (float dtypes only).");
  c.method<&inv>("inv", "Matrix inverse (float dtypes only).");
  c.method<&solve>("solve", "($self, b)", "Solve linear system ``self @ x = b`` (float dtypes only).");
  c.method<&lstsq>("lstsq", "($self, b)", "Least squares solution (float dtypes only).");
  c.method<&matvec>("matvec", "($self, x)", "Matrix-vector multiply.");
  c.method<&apply>("apply", "($self, func)", "Apply a Python callable element-wise (always uses ``f64``).");
}

}  // namespace dizidoda::tensor
