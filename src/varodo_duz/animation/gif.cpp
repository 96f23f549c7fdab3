/*
 * Serialises rasters into a GIF byte stream appended to the caller's vector. `begin` writes the
 * header, global table and loop extension, `add` one image with its own palette, and `finish` the
 * closing byte; they must run in that order, which is how `encode` chains them. Each raster goes
 * through `median_cut` for its palette and indices, then through `lzw_encode`, whose codes are
 * framed as sub-blocks. The encoder holds just the screen size, so the growing vector is the only
 * state carried between calls.
 */
#include "varodo_duz/animation/gif.hpp"

#include <algorithm>
#include <span>

#include "varodo_duz/animation/lzw.hpp"
#include "varodo_duz/animation/quantize.hpp"

namespace varodo_duz::animation::gif {

namespace {

constexpr std::uint64_t kMaxColors = 256;
constexpr std::size_t kSubBlock = 255;
constexpr std::uint8_t kDisposeToBackground = 0x08;

// Entries and size field of a colour table for a palette of `colors` entries.
struct TableSize {
  std::size_t entries;      // a power of two, at least 2
  std::uint8_t field;       // log2(entries) - 1
  std::uint8_t code_size;   // the LZW minimum code size
};

// Rounds up to a power of two, because the file stores only the exponent: 5 colours give 3 bits, 8
// entries and field 2. Two colours need 1 bit, yet the code size stays at 2, the least GIF
// permits.
TableSize table_size(std::size_t colors) {
  std::uint8_t bits = 1;
  while ((std::size_t{1} << bits) < colors) ++bits;
  return TableSize{std::size_t{1} << bits, static_cast<std::uint8_t>(bits - 1), std::max<std::uint8_t>(bits, 2)};
}

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v & 0xFFu));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

// Pads with black, since a decoder reads exactly the number of entries announced by the size
// field.
void put_table(std::vector<std::uint8_t>& out, const std::vector<quantize::Rgb>& palette, std::size_t entries) {
  for (std::size_t i = 0; i < entries; ++i) {
    if (i < palette.size())
      out.insert(out.end(), palette[i].begin(), palette[i].end());
    else
      out.insert(out.end(), {0, 0, 0});
  }
}

// A length byte can announce at most 255 bytes, so 600 bytes become blocks of 255, 255 and 90. The
// closing zero length ends the data, and is all that empty input produces.
void put_sub_blocks(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& data) {
  for (std::size_t at = 0; at < data.size(); at += kSubBlock) {
    const std::size_t n = std::min(kSubBlock, data.size() - at);
    out.push_back(static_cast<std::uint8_t>(n));
    out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(at),
               data.begin() + static_cast<std::ptrdiff_t>(at + n));
  }
  out.push_back(0x00);
}

}  // namespace

std::vector<std::uint8_t> GifEncoder::encode(const std::vector<GifFrame>& frames, std::uint16_t loop_count) const {
  std::vector<std::uint8_t> out;
  begin(out, frames.empty() ? nullptr : &frames[0].rgba, loop_count);
  for (const GifFrame& frame : frames) add(out, frame);
  finish(out);
  return out;
}

void GifEncoder::begin(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>* first_rgba,
                       std::uint16_t loop_count) const {
  out.reserve(1024);
  const char header[] = "GIF89a";
  out.insert(out.end(), header, header + 6);

  const auto global = first_rgba ? quantize::median_cut(*first_rgba, kMaxColors) : quantize::median_cut({}, 2);
  const TableSize gt = table_size(global.palette.size());
  put16(out, width);
  put16(out, height);
  out.push_back(static_cast<std::uint8_t>(0x80 | (gt.field << 4) | gt.field));
  out.push_back(0);  // background colour index
  out.push_back(0);  // pixel aspect ratio
  put_table(out, global.palette, gt.entries);

  const char netscape[] = "NETSCAPE2.0";
  out.insert(out.end(), {0x21, 0xFF, 0x0B});
  out.insert(out.end(), netscape, netscape + 11);
  out.insert(out.end(), {0x03, 0x01});
  put16(out, loop_count);
  out.push_back(0x00);
}

void GifEncoder::add(std::vector<std::uint8_t>& out, const GifFrame& frame) const {
  const std::size_t pixels = std::size_t{width} * height;
  auto q = quantize::median_cut(frame.rgba, kMaxColors);
  q.indices.resize(pixels, 0);
  const TableSize t = table_size(q.palette.size());

  out.insert(out.end(), {0x21, 0xF9, 0x04});
  // Bit 0 tells the decoder whether the index byte after the delay counts; without it the 0
  // written there is ignored.
  out.push_back(static_cast<std::uint8_t>(kDisposeToBackground | (q.transparent ? 1 : 0)));
  put16(out, frame.delay_cs);
  out.push_back(q.transparent.value_or(0));
  out.push_back(0x00);

  out.push_back(0x2C);
  put16(out, 0);
  put16(out, 0);
  put16(out, width);
  put16(out, height);
  out.push_back(static_cast<std::uint8_t>(0x80 | t.field));
  put_table(out, q.palette, t.entries);

  out.push_back(t.code_size);
  put_sub_blocks(out, lzw::lzw_encode(t.code_size, q.indices));
}

void GifEncoder::finish(std::vector<std::uint8_t>& out) { out.push_back(0x3B); }

}  // namespace varodo_duz::animation::gif
