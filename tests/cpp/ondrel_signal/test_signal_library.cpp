// What Python cannot reach: signals that are not one-dimensional (the
// bindings always pass 1-D tensors) and core errors wrapped by the library.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ondrel_signal/convolution.hpp"
#include "ondrel_signal/error.hpp"
#include "ondrel_signal/filter.hpp"
#include "ondrel_signal/peak.hpp"
#include "ondrel_signal/resample.hpp"
#include "ondrel_signal/wavelet.hpp"

using ondrel_signal::SignalError;
using voveve_zida::Tensor;
using voveve_zida::error::CoreError;

namespace {

// Feeds a 2 by 2 tensor to the filter, convolution, resampling, wavelet and peak functions and
// compares the complete text of each refusal. The matrix and the valid signal come from small
// factories, so each call gets fresh tensors. The later tests build errors directly, without
// running any signal code, and check how nested errors and special characters are rendered.
Tensor<double> matrix() { return Tensor<double>::from_vec({1, 2, 3, 4}, {2, 2}); }
Tensor<double> signal() { return Tensor<double>::from_vec({1, 2, 3}, {3}); }

// Returns the text of a SignalError, or a marker that equals none of the expected texts when
// nothing is thrown. An exception of another type is not caught and fails the test.
template <class F>
std::string rendering(F&& f) {
  try {
    f();
  } catch (const SignalError& e) {
    return e.what();
  }
  return "no error";
}

}  // namespace

TEST(SignalLibrary, RefusesSignalsThatAreNotOneDimensional) {
  namespace sig = ondrel_signal;
  using sig::convolution::ConvolveMode;
  // The calls run while this list is built and are compared afterwards, so one wrong text does not
  // hide the others. Some texts name another function because the check sits in the one called
  // inside: filtfilt reports lfilter, and correlate reports convolve for its first argument but
  // checks the second itself. The 0 given to decimate and resample shows that the shape is
  // reported ahead of any complaint about that argument.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {rendering([] { sig::filter::lfilter(signal(), signal(), matrix()); }),
       R"(InvalidParameter { name: "input", reason: "lfilter expects 1-D tensors" })"},
      {rendering([] { sig::filter::filtfilt(matrix(), signal(), signal()); }),
       R"(InvalidParameter { name: "input", reason: "lfilter expects 1-D tensors" })"},
      {rendering([] { sig::convolution::convolve(matrix(), signal(), ConvolveMode::Full); }),
       R"(InvalidParameter { name: "input", reason: "convolve expects 1-D tensors" })"},
      {rendering([] { sig::convolution::correlate(signal(), matrix(), ConvolveMode::Full); }),
       R"(InvalidParameter { name: "b", reason: "correlate expects 1-D tensors" })"},
      {rendering([] { sig::convolution::correlate(matrix(), signal(), ConvolveMode::Full); }),
       R"(InvalidParameter { name: "input", reason: "convolve expects 1-D tensors" })"},
      {rendering([] { sig::resample::decimate(matrix(), 0); }),
       R"(InvalidParameter { name: "x", reason: "decimate expects a 1-D signal" })"},
      {rendering([] { sig::resample::resample(matrix(), 0); }),
       R"(InvalidParameter { name: "x", reason: "resample expects a 1-D signal" })"},
      {rendering([] { sig::wavelet::dwt(matrix()); }),
       R"(InvalidParameter { name: "x", reason: "dwt expects a 1-D tensor" })"},
      {rendering([] { sig::wavelet::idwt(signal(), matrix()); }),
       R"(InvalidParameter { name: "input", reason: "idwt expects 1-D tensors" })"},
      {rendering([] { sig::peak::find_peaks(matrix(), std::nullopt, std::nullopt); }),
       R"(InvalidParameter { name: "x", reason: "find_peaks expects a 1-D tensor" })"},
      {rendering([] { sig::peak::peak_prominences(matrix(), {}); }),
       R"(InvalidParameter { name: "x", reason: "peak_prominences expects a 1-D tensor" })"},
  };
  for (const auto& [got, expected] : cases) EXPECT_EQ(got, expected);
}

TEST(SignalLibrary, WrappedCoreErrorRendersInsideParentheses) {
  // The core error is only constructed here, not thrown; the expected text nests its full
  // rendering, with the shape as a bracketed list.
  const SignalError e = SignalError::core(CoreError::invalid_shape({3}, "shape product does not match data length"));
  EXPECT_EQ(e.kind(), SignalError::Kind::CoreError);
  EXPECT_EQ(std::string(e.what()),
            R"(CoreError(InvalidShape { shape: [3], reason: "shape product does not match data length" }))");
  // An error without fields is rendered as its bare name, with no braces.
  EXPECT_EQ(SignalError::core(CoreError::singular_matrix()).debug(), "CoreError(SingularMatrix)");
}

TEST(SignalLibrary, FieldTextsAreEscapedInTheRendering) {
  // The name holds a quote, the reason a backslash and a real newline. In the raw string below the
  // quote and the backslash each gain a backslash, and the newline appears as the two characters
  // \n, so the rendering stays on one line.
  const SignalError e = SignalError::invalid_parameter("a\"b", "line\\one\ntwo");
  EXPECT_EQ(e.debug(), R"(InvalidParameter { name: "a\"b", reason: "line\\one\ntwo" })");
}
