/*
 * Turns a tree of drawing elements into SVG text by appending to one string. The render method
 * writes the opening tag, then passes each top-level element to a single Writer, whose element
 * method picks the write overload for the variant's type; a group calls back into element one
 * level deeper. The leaf overloads test their numbers before appending anything, so a skipped
 * element leaves no half-written tag behind. Plain text is escaped on its way in, while math is
 * first split into segments that mostly become tspans.
 */
#include "varodo_duz/backend/svg.hpp"

#include <cmath>

#include "base/cancel.hpp"
#include "base/escape.hpp"
#include "varodo_duz/text/latex.hpp"
#include "varodo_duz/text/numtext.hpp"

namespace varodo_duz::backend {

namespace {

constexpr std::size_t kInitialCapacity = 4096;
constexpr const char* kSvgNamespace = "http://www.w3.org/2000/svg";
// Raised and lowered runs: baseline shift and size relative to the font size.
constexpr double kSuperscriptShift = 0.35;
// SVG's y axis points down, so this positive shift lowers the run; the superscript one is negated
// where it is used.
constexpr double kSubscriptShift = 0.25;
constexpr double kScriptSize = 0.7;

bool finite(double v) { return std::isfinite(v); }

// One bad dash length rejects the stroke as much as a bad width does, and callers then drop the
// whole element, not only its outline. A solid stroke has no dash list and is judged by its width
// alone.
bool finite_stroke(const Stroke& s) {
  if (!finite(s.width)) return false;
  if (s.dash)
    for (double d : *s.dash)
      if (!finite(d)) return false;
  return true;
}

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  // Groups come back through here for each child, so nested elements count towards cancellation as
  // top-level ones do, and the call stack grows with the nesting depth.
  void element(const Element& e, std::size_t depth) {
    cancel_.add();
    std::visit([&](const auto& x) { write(x, depth); }, e.v);
  }

 private:
  void indent(std::size_t depth) { out_.append(2 * depth, ' '); }
  void num2(double v) { numtext::append_fixed(out_, v, 2); }
  void num1(double v) { numtext::append_fixed(out_, v, 1); }
  void attr2(const char* name, double v) {
    out_ += ' ';
    out_ += name;
    out_ += "=\"";
    num2(v);
    out_ += '"';
  }
  void color(Color c) { color::append_svg_color(out_, c); }

  // A missing fill has to be spelled out, because SVG paints shapes black when the attribute is
  // absent. A missing stroke needs no such text: its default is none, so optional_stroke simply
  // writes nothing.
  void fill(const std::optional<Color>& f) {
    if (!f) {
      out_ += " fill=\"none\"";
      return;
    }
    out_ += " fill=\"";
    color(*f);
    out_ += '"';
  }
  void dash(const Stroke& s) {
    if (!s.dash) return;
    out_ += " stroke-dasharray=\"";
    for (std::size_t i = 0; i < s.dash->size(); ++i) {
      if (i) out_ += ',';
      num1((*s.dash)[i]);
    }
    out_ += '"';
  }
  void stroke(const Stroke& s) {
    out_ += " stroke=\"";
    color(s.color);
    out_ += "\" stroke-width=\"";
    num2(s.width);
    out_ += '"';
    dash(s);
  }
  void optional_stroke(const std::optional<Stroke>& s) {
    if (s) stroke(*s);
  }

  void write(const element::Line& l, std::size_t depth) {
    if (!finite(l.x1) || !finite(l.y1) || !finite(l.x2) || !finite(l.y2) || !finite_stroke(l.stroke)) return;
    indent(depth);
    out_ += "<line";
    attr2("x1", l.x1);
    attr2("y1", l.y1);
    attr2("x2", l.x2);
    attr2("y2", l.y2);
    stroke(l.stroke);
    out_ += "/>\n";
  }

  void write(const element::Rect& r, std::size_t depth) {
    if (!finite(r.x) || !finite(r.y) || !finite(r.width) || !finite(r.height)) return;
    if (r.stroke && !finite_stroke(*r.stroke)) return;
    // A negative extent (a bar below its base) spans the same box from the
    // other corner; SVG itself refuses negative sizes and would drop it.
    const double x = r.width < 0 ? r.x + r.width : r.x;
    // With y = 100 and height = -30 the box starts at y = 70 and is written 30 high.
    const double y = r.height < 0 ? r.y + r.height : r.y;
    indent(depth);
    out_ += "<rect";
    attr2("x", x);
    attr2("y", y);
    attr2("width", std::fabs(r.width));
    attr2("height", std::fabs(r.height));
    fill(r.fill);
    optional_stroke(r.stroke);
    out_ += "/>\n";
  }

  void write(const element::Circle& c, std::size_t depth) {
    if (!finite(c.cx) || !finite(c.cy) || !finite(c.r)) return;
    if (c.stroke && !finite_stroke(*c.stroke)) return;
    indent(depth);
    out_ += "<circle";
    attr2("cx", c.cx);
    attr2("cy", c.cy);
    attr2("r", c.r);
    fill(c.fill);
    optional_stroke(c.stroke);
    out_ += "/>\n";
  }

  void write(const element::Polyline& p, std::size_t depth) {
    if (!finite_stroke(p.stroke)) return;
    indent(depth);
    out_ += "<polyline points=\"";
    // Follows the points written, not the loop position, so skipped leading points leave no stray
    // separator. The points around a skipped one end up joined directly.
    bool first = true;
    for (const auto& [x, y] : p.points) {
      cancel_.add();
      if (!finite(x) || !finite(y)) continue;
      if (!first) out_ += ' ';
      first = false;
      num2(x);
      out_ += ',';
      num2(y);
    }
    out_ += '"';
    fill(p.fill);
    stroke(p.stroke);
    out_ += "/>\n";
  }

  void write(const element::Text& t, std::size_t depth) {
    const TextStyle& s = t.style;
    if (!finite(t.x) || !finite(t.y) || !finite(s.font_size)) return;
    indent(depth);
    out_ += "<text";
    attr2("x", t.x);
    attr2("y", t.y);
    out_ += " text-anchor=\"";
    out_ += t.anchor == TextAnchor::Start ? "start" : t.anchor == TextAnchor::Middle ? "middle" : "end";
    out_ += "\" font-family=\"";
    base::escape::append_xml(out_, s.font_family);
    out_ += "\" font-size=\"";
    num1(s.font_size);
    out_ += "\" fill=\"";
    color(s.color);
    out_ += '"';
    if (s.bold) out_ += " font-weight=\"bold\"";
    if (s.italic) out_ += " font-style=\"italic\"";
    out_ += '>';
    if (latex::contains_math(t.text)) {
      for (const latex::LatexSegment& seg : latex::parse(t.text)) segment(seg, s.font_size);
    } else {
      base::escape::append_xml(out_, t.text);
    }
    out_ += "</text>\n";
  }

  // A dy moves the text position for everything after it, so each run has to undo its own shift or
  // the rest of the line would stay raised or lowered. At font size 20 a superscript gets dy -7.0
  // and size 14.0, then 7.0 back.
  void shifted_run(const std::string& text, double shift, double size) {
    out_ += "<tspan dy=\"";
    num1(shift);
    out_ += "\" font-size=\"";
    num1(size);
    out_ += "\">";
    base::escape::append_xml(out_, text);
    // One blank at size 0 takes the baseline back.
    out_ += "</tspan><tspan dy=\"";
    num1(-shift);
    out_ += "\" font-size=\"0\"> </tspan>";
  }

  // The size passed is that of the surrounding text, from which raised and lowered runs derive
  // theirs. A fraction stays on the baseline as numerator, slash and denominator.
  void segment(const latex::LatexSegment& seg, double size) {
    if (auto* p = std::get_if<latex::Plain>(&seg)) {
      base::escape::append_xml(out_, p->text);
    } else if (auto* i = std::get_if<latex::Italic>(&seg)) {
      out_ += "<tspan font-style=\"italic\">";
      base::escape::append_xml(out_, i->text);
      out_ += "</tspan>";
    } else if (auto* sup = std::get_if<latex::Superscript>(&seg)) {
      shifted_run(sup->text, -kSuperscriptShift * size, kScriptSize * size);
    } else if (auto* sub = std::get_if<latex::Subscript>(&seg)) {
      shifted_run(sub->text, kSubscriptShift * size, kScriptSize * size);
    } else if (auto* sym = std::get_if<latex::Symbol>(&seg)) {
      latex::append_utf8(out_, sym->ch);
    } else if (auto* f = std::get_if<latex::Fraction>(&seg)) {
      out_ += "<tspan>";
      base::escape::append_xml(out_, f->numerator);
      out_ += "</tspan>/<tspan>";
      base::escape::append_xml(out_, f->denominator);
      out_ += "</tspan>";
    }
  }

  // Both tags are written even when the children are absent or skipped, so the markup stays
  // balanced.
  void write(const element::Group& g, std::size_t depth) {
    indent(depth);
    out_ += "<g>\n";
    for (const Element& c : g.children) element(c, depth + 1);
    indent(depth);
    out_ += "</g>\n";
  }

  std::string& out_;
  // Counts elements and points written: a drawing can hold millions.
  base::CancelCounter cancel_;
};

}  // namespace

std::string SvgBackend::xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  base::escape::append_xml(out, text);
  return out;
}

std::string SvgBackend::render(std::span<const Element> elements, double width, double height) const {
  std::string out;
  out.reserve(kInitialCapacity);
  // A canvas size that is not a number is written as 0.
  const double w = std::isfinite(width) ? width : 0.0;
  const double h = std::isfinite(height) ? height : 0.0;
  out += "<svg xmlns=\"";
  out += kSvgNamespace;
  out += "\" viewBox=\"0 0 ";
  numtext::append_plain(out, w);
  out += ' ';
  numtext::append_plain(out, h);
  out += "\" width=\"";
  numtext::append_plain(out, w);
  out += "\" height=\"";
  numtext::append_plain(out, h);
  out += "\">\n";
  Writer writer(out);
  for (const Element& e : elements) writer.element(e, 1);
  out += "</svg>\n";
  return out;
}

}  // namespace varodo_duz::backend
