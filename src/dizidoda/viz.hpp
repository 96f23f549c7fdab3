#pragma once
// The Python face of the plotting library: the class Figure, which lives both
// at the top of `_native` and in `viz`. A VizError reaches Python as
// ValueError with its display text (errors.cpp).
#include "dizidoda/py.hpp"
#include "varodo_duz/animation/animation.hpp"
#include "varodo_duz/chart/chart.hpp"
#include "varodo_duz/error.hpp"
#include "varodo_duz/stored.hpp"

namespace dizidoda::viz {

// A figure as the records of its plot calls and its settings; every output
// builds a fresh library figure from them.
struct PyFigure {
  varodo_duz::stored::FigureContent content;
};

struct PyChart {
  varodo_duz::chart::Chart chart;
};

// An animation whose frames, added from Python, are blank canvases.
struct PyAnimation {
  varodo_duz::animation::Animation animation;
};

// Builds `viz`, fills it in the order of its __all__ and attaches it.
void register_module(py::Module& parent);

}  // namespace dizidoda::viz

template <>
void dizidoda::py::define_class<dizidoda::viz::PyFigure>(ClassBuilder<dizidoda::viz::PyFigure>& c);
template <>
void dizidoda::py::define_class<dizidoda::viz::PyChart>(ClassBuilder<dizidoda::viz::PyChart>& c);
template <>
void dizidoda::py::define_class<dizidoda::viz::PyAnimation>(ClassBuilder<dizidoda::viz::PyAnimation>& c);
