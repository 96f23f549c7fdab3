// The `linalg` submodule: dense linear algebra on f64 tensors, and one class
// per matrix decomposition.
#include "dizidoda/tensor.hpp"
#include "voveve_zida/linalg/blas.hpp"
#include "voveve_zida/linalg/decomp/cholesky.hpp"
#include "voveve_zida/linalg/decomp/eig.hpp"
#include "voveve_zida/linalg/decomp/lu.hpp"
#include "voveve_zida/linalg/decomp/qr.hpp"
#include "voveve_zida/linalg/decomp/svd.hpp"

namespace dizidoda::linalg {

namespace lin = voveve_zida::linalg;
using tensor::as_f64;
using tensor::PyTensor;
using tensor::wrap;

// Holds the finished factorisation by value, so the accessors, det, solve and inverse work from v
// and need no second copy of the matrix from the caller. From Python an instance comes from
// decompose.
struct PyLU {
  lin::decomp::lu::LuDecomposition<double> v;
};
struct PyQR {
  lin::decomp::qr::QrDecomposition<double> v;
};
// The singular values can be read in two forms from the same v: as plain numbers through
// svd_singular_values and as a tensor through svd_s.
struct PySVD {
  lin::decomp::svd::SvdDecomposition<double> v;
};
// Unlike the other decompositions, v exposes its eigenvalues as a data member, while its
// eigenvectors come from a call.
struct PyEig {
  lin::decomp::eig::EigDecomposition<double> v;
};
struct PyCholesky {
  lin::decomp::cholesky::CholeskyDecomposition<double> v;
};

namespace {

// ---- module functions ----

// The dtype checks run in parameter order.
py::Ref solve(const PyTensor& a, const PyTensor& b) {
  // The two conversions are separate statements because C++ leaves the order of evaluating
  // function arguments unspecified. Nested inside the lin::solve call, a refused b could be
  // reported ahead of a refused a.
  const auto& m = as_f64(a);
  const auto& v = as_f64(b);
  return wrap(lin::solve(m, v));
}
py::Ref inv(const PyTensor& a) { return wrap(lin::inv(as_f64(a))); }
double det(const PyTensor& a) { return lin::det(as_f64(a)); }
double norm(const PyTensor& x) { return lin::blas::nrm2(as_f64(x)); }
// Solves through the QR module's free function, so no PyQR object is created; a caller with
// several right-hand sides can instead keep a QR and call its solve. The operands are bound one by
// one for the same reason as in solve.
py::Ref lstsq(const PyTensor& a, const PyTensor& b) {
  const auto& m = as_f64(a);
  const auto& v = as_f64(b);
  return wrap(lin::decomp::qr::lstsq(m, v));
}

// ---- decompositions ----

py::Ref lu_decompose(const PyTensor& a) { return py::wrap(PyLU{decltype(PyLU::v)::decompose(as_f64(a))}); }
// Unqualified wrap is tensor::wrap and yields a Python tensor, whereas the decompose functions
// call py::wrap to box a decomposition struct. The two are not interchangeable.
py::Ref lu_l(const PyLU& d) { return wrap(d.v.l()); }
py::Ref lu_u(const PyLU& d) { return wrap(d.v.u()); }
py::Ref lu_p(const PyLU& d) { return wrap(d.v.p()); }
double lu_det(const PyLU& d) { return d.v.det(); }
// The matrix was converted at decompose time, so the dtype check here concerns b alone.
py::Ref lu_solve(const PyLU& d, const PyTensor& b) { return wrap(d.v.solve(as_f64(b))); }
py::Ref lu_inverse(const PyLU& d) { return wrap(d.v.inverse()); }

// decltype(PyQR::v) takes the library type from the field, so changing the field's type also
// changes which decompose is called.
py::Ref qr_decompose(const PyTensor& a) { return py::wrap(PyQR{decltype(PyQR::v)::decompose(as_f64(a))}); }
py::Ref qr_q(const PyQR& d) { return wrap(d.v.q()); }
py::Ref qr_r(const PyQR& d) { return wrap(d.v.r()); }
// The rank decision takes no tolerance from the caller; svd_rank is the variant where the caller
// sets the threshold.
bool qr_is_full_rank(const PyQR& d) { return d.v.is_full_rank(); }
py::Ref qr_solve(const PyQR& d, const PyTensor& b) { return wrap(d.v.solve(as_f64(b))); }

py::Ref svd_decompose(const PyTensor& a) { return py::wrap(PySVD{decltype(PySVD::v)::decompose(as_f64(a))}); }
std::vector<double> svd_singular_values(const PySVD& d) { return d.v.singular_values(); }
py::Ref svd_u(const PySVD& d) { return wrap(d.v.u()); }
py::Ref svd_vt(const PySVD& d) { return wrap(d.v.vt()); }
py::Ref svd_s(const PySVD& d) { return wrap(d.v.s()); }
// tol is handed on unchanged, and the registered signature gives it no default, so a Python caller
// has to choose one.
std::size_t svd_rank(const PySVD& d, double tol) { return d.v.rank(tol); }
double svd_condition_number(const PySVD& d) { return d.v.condition_number(); }

// Only the symmetric routine is bound. A real symmetric matrix has real eigenvalues, which is why
// a vector of double is enough for eig_eigenvalues.
py::Ref eig_decompose_symmetric(const PyTensor& a) {
  return py::wrap(PyEig{decltype(PyEig::v)::decompose_symmetric(as_f64(a))});
}
// Returning by value from a const object copies the member, so the caller's list is independent of
// the stored decomposition.
std::vector<double> eig_eigenvalues(const PyEig& d) { return d.v.eigenvalues; }
py::Ref eig_eigenvectors(const PyEig& d) { return wrap(d.v.eigenvectors()); }

// The Cholesky factorisation exists for symmetric positive definite matrices; how other input is
// treated is decided by the library's decompose, since nothing is tested here beyond the
// conversion to f64.
py::Ref cholesky_decompose(const PyTensor& a) {
  return py::wrap(PyCholesky{decltype(PyCholesky::v)::decompose(as_f64(a))});
}
py::Ref cholesky_l(const PyCholesky& d) { return wrap(d.v.l()); }
py::Ref cholesky_solve(const PyCholesky& d, const PyTensor& b) { return wrap(d.v.solve(as_f64(b))); }
py::Ref cholesky_inverse(const PyCholesky& d) { return wrap(d.v.inverse()); }
// The logarithm stays finite where the determinant itself would overflow a double: for 100 times
// the 200 by 200 identity the determinant is 1e400, beyond the double range, but its logarithm is
// about 921.03.
double cholesky_log_det(const PyCholesky& d) { return d.v.log_det(); }

}  // namespace

// Fills a local module object with the classes and then the free functions, and hands it to the
// parent at the end. A new binding has to be added before the attach, because m is moved from
// there.
void register_module(py::Module& parent) {
  auto m = py::Module::submodule("linalg");
  m.add_class<PyLU>();
  m.add_class<PyQR>();
  m.add_class<PySVD>();
  m.add_class<PyEig>();
  m.add_class<PyCholesky>();
  m.add_function<&solve>("solve", "(a, b)", "Solve the linear system A x = b.");
  m.add_function<&inv>("inv", "(a)", "Compute the inverse of a square matrix.");
  m.add_function<&det>("det", "(a)", "Compute the determinant of a square matrix.");
  m.add_function<&norm>("norm", "(x)", "Compute the L2 norm of a vector.");
  m.add_function<&lstsq>("lstsq", "(a, b)", "Least-squares solve: minimize ||Ax - b||.");
  parent.attach(std::move(m));
}

}  // namespace dizidoda::linalg

namespace dl = dizidoda::linalg;

// The specialisations stand outside dizidoda::linalg because define_class belongs to dizidoda::py.
// The bound functions sit in an unnamed namespace, yet dl:: still reaches them within this source
// file, so these definitions must stay in it.
template <>
void dizidoda::py::define_class<dl::PyLU>(ClassBuilder<dl::PyLU>& c) {
  c.name("LU");
  c.static_method<&dl::lu_decompose>("decompose", "(a)", "");
  c.method<&dl::lu_l>("l", "");
  c.method<&dl::lu_u>("u", "");
  c.method<&dl::lu_p>("p", "");
  c.method<&dl::lu_det>("det", "");
  c.method<&dl::lu_solve>("solve", "($self, b)", "");
  c.method<&dl::lu_inverse>("inverse", "");
}

template <>
void dizidoda::py::define_class<dl::PyQR>(ClassBuilder<dl::PyQR>& c) {
  c.name("QR");
  // Registered as static because it creates the instance; the remaining entries take an existing
  // PyQR as their first parameter.
  c.static_method<&dl::qr_decompose>("decompose", "(a)", "");
  c.method<&dl::qr_q>("q", "");
  c.method<&dl::qr_r>("r", "");
  c.method<&dl::qr_is_full_rank>("is_full_rank", "");
  c.method<&dl::qr_solve>("solve", "($self, b)", "");
}

template <>
void dizidoda::py::define_class<dl::PySVD>(ClassBuilder<dl::PySVD>& c) {
  c.name("SVD");
  c.static_method<&dl::svd_decompose>("decompose", "(a)", "");
  c.method<&dl::svd_singular_values>("singular_values", "");
  c.method<&dl::svd_u>("u", "");
  c.method<&dl::svd_vt>("vt", "");
  c.method<&dl::svd_s>("s", "");
  // The signature string must follow the C++ parameters of svd_rank: $self stands for the PySVD
  // argument and tol for the double.
  c.method<&dl::svd_rank>("rank", "($self, tol)", "");
  c.method<&dl::svd_condition_number>("condition_number", "");
}

template <>
void dizidoda::py::define_class<dl::PyEig>(ClassBuilder<dl::PyEig>& c) {
  // This is the name Python sees; the C++ struct name and the eig_ prefix of the functions stay
  // internal.
  c.name("Eig");
  c.static_method<&dl::eig_decompose_symmetric>("decompose_symmetric", "(a)", "");
  c.method<&dl::eig_eigenvalues>("eigenvalues", "");
  c.method<&dl::eig_eigenvectors>("eigenvectors", "");
}

template <>
void dizidoda::py::define_class<dl::PyCholesky>(ClassBuilder<dl::PyCholesky>& c) {
  c.name("Cholesky");
  c.static_method<&dl::cholesky_decompose>("decompose", "(a)", "");
  c.method<&dl::cholesky_l>("l", "");
  c.method<&dl::cholesky_solve>("solve", "($self, b)", "");
  c.method<&dl::cholesky_inverse>("inverse", "");
  c.method<&dl::cholesky_log_det>("log_det", "");
}
