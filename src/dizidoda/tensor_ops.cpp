// The operators of the Tensor class: arithmetic with tensors and numbers in
// both operand orders, matrix product, power, negation, equality and the int
// and float conversions. One dispatch serves every arithmetic slot.
#include <limits>

#include "dizidoda/tensor_impl.hpp"
#include "voveve_zida/linalg/blas.hpp"
#include "voveve_zida/tensor/ops.hpp"

namespace dizidoda::tensor {

namespace {

namespace ops = voveve_zida::tensor::ops;
using voveve_zida::tensor::Float;

// The operator is a template argument, so each choice below is made by if constexpr. Div is what
// the final else branches stand for, so a fifth enumerator without a branch of its own would
// compile and divide.
enum class Op { Add, Sub, Mul, Div };

// The name handed to py::guard in binary. Both operand orders share it, so 2 - t also runs under
// "Tensor.__sub__".
template <Op op>
constexpr const char* op_name() {
  if constexpr (op == Op::Add) return "Tensor.__add__";
  else if constexpr (op == Op::Sub) return "Tensor.__sub__";
  else if constexpr (op == Op::Mul) return "Tensor.__mul__";
  else return "Tensor.__truediv__";
}

// Integer quotients are checked by the core before any element is written;
// a zero divisor or MIN / -1 reaches Python as an ordinary arithmetic error.
template <class F>
auto dividing(F&& f) {
  try {
    return f();
  } catch (const ops::DivisionFault& e) {
    // Neither py call may return: a zero divisor would otherwise run on into the overflow message,
    // and the handler has no value to give back. Exceptions of other types pass through to the
    // py::guard around the slot.
    if (e.kind() == ops::DivisionFault::Kind::DivideByZero)
      py::raise(PyExc_ZeroDivisionError, "attempt to divide by zero");
    py::overflow_error("attempt to divide with overflow");
  }
}

// Both operands have the same T because forward has compared their variants first. Only the
// quotient goes through dividing, since it is the one operation here whose DivisionFault is
// translated.
template <Op op, class T>
Tensor<T> with_tensor(const Tensor<T>& a, const Tensor<T>& b) {
  if constexpr (op == Op::Add) return ops::zip_add(a, b);
  else if constexpr (op == Op::Sub) return ops::zip_sub(a, b);
  else if constexpr (op == Op::Mul) return ops::zip_mul(a, b);
  else return dividing([&] { return a.div_elementwise(b); });
}

template <Op op, class T>
Tensor<T> with_number(const Tensor<T>& t, T s) {
  if constexpr (op == Op::Add) return t.add(s);
  else if constexpr (op == Op::Sub) return t.sub(s);
  else if constexpr (op == Op::Mul) return t.mul(s);
  else return dividing([&] { return t.div(s); });
}

// s op t, the tensor on the right; + and * reuse the forward computation.
template <Op op, class T>
Tensor<T> number_with(T s, const Tensor<T>& t) {
  // Subtraction and division do not commute, so they need their own reversed kernels: for s = 2
  // and an element 5 the result is -3, where t.sub(s) would give 3.
  if constexpr (op == Op::Sub) return ops::rsub(s, t);
  else if constexpr (op == Op::Div) return dividing([&] { return ops::rdiv(s, t); });
  else return with_number<op>(t, s);
}

// self op other, self a tensor.
template <Op op>
py::Ref forward(Instance<PyTensor>* self, PyObject* other) {
  // The holders a and b live until the result is wrapped, so both operands stay held during the
  // computation. For t + t they are two holders on one object.
  py::Shared<PyTensor> a(self);
  if (auto* o = readable_tensor(other)) {
    py::Shared<PyTensor> b(o);
    // The variant index stands for the element type. Mixed dtypes are refused, not promoted, and
    // equal indexes are what lets std::get<Tensor<T>> below succeed.
    if (a->data.index() != b->data.index()) dtype_mismatch_err(dtype_name(a->data), dtype_name(b->data));
    return dispatch(a->data, [&]<class T>(const Tensor<T>& x) {
      return wrap(with_tensor<op>(x, std::get<Tensor<T>>(b->data)));
    });
  }
  // Whatever is not a tensor is read as one double. It becomes a T only inside the dispatch, where
  // the element type of the tensor is known.
  double s = float_conversion(other);
  return dispatch(a->data, [&]<class T>(const Tensor<T>& x) { return wrap(with_number<op>(x, element_from<T>(s))); });
}

// other op self, self a tensor and other not.
template <Op op>
py::Ref reflected(Instance<PyTensor>* self, PyObject* other) {
  py::Shared<PyTensor> a(self);
  double s = float_conversion(other);
  return dispatch(a->data, [&]<class T>(const Tensor<T>& x) { return wrap(number_with<op>(element_from<T>(s), x)); });
}

// Python calls the same slot for t - 2 and 2 - t, so either operand may be the tensor. The left
// one is tested first, which sends tensor-tensor pairs to forward and leaves reflected the case of
// a non-tensor on the left. With no tensor at all, NotImplemented hands the decision back to
// Python.
template <Op op>
PyObject* binary(PyObject* a, PyObject* b) noexcept {
  return py::guard<PyObject*>(nullptr, [&]() -> PyObject* {
    if (auto* t = readable_tensor(a)) return forward<op>(t, b).release();
    if (auto* t = readable_tensor(b)) return reflected<op>(t, a).release();
    Py_RETURN_NOTIMPLEMENTED;
  }, op_name<op>());
}

// The element of a one-element tensor, or ValueError naming the conversion.
template <class R, class F>
R only_element(PyObject* self, const char* message, F&& convert) {
  py::Shared<PyTensor> t(py::instance_of<PyTensor>(self));
  return dispatch(t->data, [&]<class T>(const Tensor<T>& x) -> R {
    // The count is checked before raw()[0] is read, as an empty tensor has no such element. Shape
    // does not matter: one element in a 1x1 tensor qualifies, two elements do not.
    if (x.numel() != 1) py::value_error(message);
    return convert(x.raw()[0]);
  });
}

}  // namespace

PyObject* slot_add(PyObject* a, PyObject* b) noexcept { return binary<Op::Add>(a, b); }
PyObject* slot_sub(PyObject* a, PyObject* b) noexcept { return binary<Op::Sub>(a, b); }
PyObject* slot_mul(PyObject* a, PyObject* b) noexcept { return binary<Op::Mul>(a, b); }
PyObject* slot_truediv(PyObject* a, PyObject* b) noexcept { return binary<Op::Div>(a, b); }

// There is no number form here, unlike in binary: both operands must be tensors, so t @ 2 yields
// NotImplemented.
PyObject* slot_matmul(PyObject* a, PyObject* b) noexcept {
  return py::guard<PyObject*>(nullptr, [&]() -> PyObject* {
    auto* ta = readable_tensor(a);
    auto* tb = readable_tensor(b);
    if (!ta || !tb) Py_RETURN_NOTIMPLEMENTED;
    py::Shared<PyTensor> x(ta), y(tb);
    if (x->data.index() != y->data.index()) dtype_mismatch_err(dtype_name(x->data), dtype_name(y->data));
    return dispatch(x->data, [&]<class T>(const Tensor<T>& m) {
      return wrap(voveve_zida::linalg::blas::matmul(m, std::get<Tensor<T>>(y->data)));
    }).release();
  }, "Tensor.__matmul__");
}

PyObject* slot_pow(PyObject* a, PyObject* b, PyObject*) noexcept {
  return py::guard<PyObject*>(nullptr, [&]() -> PyObject* {
    // Only the base may select this operator. In 2 ** t the left operand is no tensor, so the
    // answer is NotImplemented.
    auto* ta = readable_tensor(a);
    if (!ta) Py_RETURN_NOTIMPLEMENTED;
    py::Shared<PyTensor> t(ta);
    double e = float_conversion(b);
    // The return type is spelled out because the branch for non-float elements returns nothing;
    // deduction would make that instantiation void and .release() would not compile.
    return dispatch(t->data, [&]<class T>(const Tensor<T>& x) -> py::Ref {
      if constexpr (Float<T>) return wrap(ops::powf(x, element_from<T>(e)));
      else float_only_err("__pow__", dtype_name(t->data));
    }).release();
  }, "Tensor.__pow__");
}

PyObject* slot_neg(PyObject* self) noexcept {
  return py::guard<PyObject*>(nullptr, [&]() -> PyObject* {
    py::Shared<PyTensor> t(py::instance_of<PyTensor>(self));
    return dispatch(t->data, [&]<class T>(const Tensor<T>& x) -> py::Ref {
      if constexpr (Float<T>) return wrap(x.neg());
      else float_only_err("negation", dtype_name(t->data));
    }).release();
  }, "Tensor.__neg__");
}

PyObject* slot_int(PyObject* self) noexcept {
  return py::guard<PyObject*>(nullptr, [&] {
    return only_element<PyObject*>(self, "only tensors with one element can be converted to int",
                                   []<class T>(T v) {
                                     // Integer elements are exact as they are; only
                                     // floats need converting (saturated).
                                     if constexpr (std::is_integral_v<T>) return PyLong_FromLongLong(v);
                                     else return PyLong_FromLongLong(element_from<std::int64_t>(v));
                                   });
  }, "Tensor.__int__");
}

PyObject* slot_float(PyObject* self) noexcept {
  return py::guard<PyObject*>(nullptr, [&] {
    return only_element<PyObject*>(self, "only tensors with one element can be converted to float",
                                   []<class T>(T v) { return PyFloat_FromDouble(static_cast<double>(v)); });
  }, "Tensor.__float__");
}

PyObject* slot_richcompare(PyObject* a, PyObject* b, int op) noexcept {
  return py::guard<PyObject*>(nullptr, [&]() -> PyObject* {
    switch (op) {
      // Tensors have no order. NotImplemented lets Python try the other operand and then raise
      // TypeError.
      case Py_LT:
      case Py_LE:
      case Py_GT:
      case Py_GE:
        Py_RETURN_NOTIMPLEMENTED;
      case Py_EQ: {
        auto* ta = readable_tensor(a);
        auto* tb = readable_tensor(b);
        if (!ta || !tb) Py_RETURN_NOTIMPLEMENTED;
        py::Shared<PyTensor> x(ta), y(tb);
        // Compares the two variants as wholes and gives a single bool, not one per element.
        // Tensors of different dtypes are simply unequal, whereas forward treats them as an error.
        return py::to_py(x->data == y->data).release();
      }
      case Py_NE: {
        // Goes back through Python's own == so that its fallbacks count too: for t != 3 the
        // equality slot declines, Python falls back to identity and gets False, and the negation
        // gives True.
        py::Ref eq = py::Ref::steal(PyObject_RichCompare(a, b, Py_EQ));
        // PyObject_IsTrue reports an error as -1, which a bare ! would turn into false; py::check
        // therefore sits between the two.
        return py::to_py(!py::check(PyObject_IsTrue(eq.get()))).release();
      }
      default:
        base::fault("invalid compareop");
    }
  }, op == Py_NE ? "Tensor.__ne__" : "Tensor.__eq__");
}

}  // namespace dizidoda::tensor
