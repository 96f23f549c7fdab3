/*
 * Reduces an RGBA raster to a small palette and one palette index per pixel. `median_cut` first
 * gathers the opaque pixels, which `cut` divides into boxes until the colour budget is reached,
 * and `mean_box_colors` turns each box into one palette entry. A second pass over the raster then
 * maps every opaque pixel to its nearest entry. Pixels below the alpha threshold skip all of this
 * and share one extra entry placed after the colours.
 */
#include "varodo_duz/animation/quantize.hpp"

#include <algorithm>
#include <unordered_map>

#include "base/cancel.hpp"

namespace varodo_duz::animation::quantize {

// Output entry b belongs to box b, so an empty box keeps its place as black instead of dividing by
// zero. The mean is truncated: channel values 10 and 13 give 11.
std::vector<Rgb> mean_box_colors(const std::vector<std::vector<Rgb>>& boxes) {
  std::vector<Rgb> out(boxes.size(), Rgb{0, 0, 0});
  for (std::size_t b = 0; b < boxes.size(); ++b) {
    const auto& box = boxes[b];
    if (box.empty()) continue;
    std::uint64_t sum[3] = {0, 0, 0};
    for (const Rgb& p : box)
      for (int c = 0; c < 3; ++c) sum[c] += p[c];
    for (int c = 0; c < 3; ++c) out[b][c] = static_cast<std::uint8_t>(sum[c] / box.size());
  }
  return out;
}

namespace {

constexpr std::uint64_t kMaxPalette = 256;
constexpr std::uint8_t kOpaqueAlpha = 128;
// A Ctrl-C check every 2^16 pixels.
constexpr std::size_t kCancelMask = (std::size_t{1} << 16) - 1;

// Per-channel ranges of a box, kept with it so a choice step reads them
// instead of walking every box's entries again.
struct Ranges {
  std::array<int, 3> span{0, 0, 0};
  int widest() const { return std::max({span[0], span[1], span[2]}); }
  // Ties go to the lower channel: spans of 4, 9 and 9 choose channel 1.
  int split_channel() const {
    if (span[0] >= span[1] && span[0] >= span[2]) return 0;
    return span[1] < span[2] ? 2 : 1;
  }
};

Ranges ranges_of(const std::vector<Rgb>& box) {
  std::array<int, 3> lo{255, 255, 255}, hi{0, 0, 0};
  for (const Rgb& p : box)
    for (int c = 0; c < 3; ++c) {
      lo[c] = std::min<int>(lo[c], p[c]);
      hi[c] = std::max<int>(hi[c], p[c]);
    }
  Ranges r;
  // Without this guard an empty box would get spans of 0 - 255 = -255.
  if (!box.empty())
    for (int c = 0; c < 3; ++c) r.span[c] = hi[c] - lo[c];
  return r;
}

// Entries ordered by one channel; a counting sort, linear in the box.
void sort_by_channel(std::vector<Rgb>& box, int channel) {
  // Counts are stored one place up, hence 257 slots, so that the running sum leaves in start[v]
  // the first position for value v. For values 5, 5, 9, start[5] is 0 and start[9] is 2.
  std::array<std::size_t, 257> start{};
  for (const Rgb& p : box) ++start[p[channel] + 1u];
  for (std::size_t v = 1; v < start.size(); ++v) start[v] += start[v - 1];
  std::vector<Rgb> sorted(box.size());
  for (const Rgb& p : box) sorted[start[p[channel]]++] = p;
  box.swap(sorted);
}

// `boxes` and `ranges` are parallel, so every erase and push must be done to both in the same
// order. Splitting stops at the budget or once every box is down to a single pixel.
std::vector<std::vector<Rgb>> cut(std::vector<Rgb> opaque, std::size_t budget) {
  std::vector<std::vector<Rgb>> boxes;
  std::vector<Ranges> ranges;
  ranges.push_back(ranges_of(opaque));
  boxes.push_back(std::move(opaque));
  while (boxes.size() < budget) {
    base::check_cancel();  // a split sorts and copies its box, a frame's pixels at first
    std::size_t chosen = boxes.size();
    int best = -1;
    for (std::size_t b = 0; b < boxes.size(); ++b) {
      if (boxes[b].size() < 2) continue;
      const int w = ranges[b].widest();
      if (w >= best) {  // the later box wins ties
        best = w;
        chosen = b;
      }
    }
    if (chosen == boxes.size()) break;
    std::vector<Rgb> box = std::move(boxes[chosen]);
    const int channel = ranges[chosen].split_channel();
    boxes.erase(boxes.begin() + static_cast<std::ptrdiff_t>(chosen));
    ranges.erase(ranges.begin() + static_cast<std::ptrdiff_t>(chosen));
    sort_by_channel(box, channel);
    // A chosen box has at least two pixels, so neither half is empty; five pixels split into 2 and
    // 3. The upper half must be copied out before the resize drops it.
    const std::size_t half = box.size() / 2;
    std::vector<Rgb> upper(box.begin() + static_cast<std::ptrdiff_t>(half), box.end());
    box.resize(half);
    ranges.push_back(ranges_of(box));
    boxes.push_back(std::move(box));
    ranges.push_back(ranges_of(upper));
    boxes.push_back(std::move(upper));
  }
  return boxes;
}

// Squared RGB distance over the first `n` entries; on a tie the lowest index wins.
std::uint8_t nearest(const std::vector<Rgb>& palette, std::size_t n, Rgb c) {
  std::size_t best = 0;
  int best_d = -1;
  for (std::size_t i = 0; i < n; ++i) {
    const int dr = int(c[0]) - palette[i][0], dg = int(c[1]) - palette[i][1], db = int(c[2]) - palette[i][2];
    const int d = dr * dr + dg * dg + db * db;
    if (best_d < 0 || d < best_d) {
      best_d = d;
      best = i;
    }
  }
  return static_cast<std::uint8_t>(best);
}

}  // namespace

QuantizedImage median_cut(std::span<const std::uint8_t> rgba, std::uint64_t max_colors) {
  const std::size_t pixels = rgba.size() / 4;
  std::vector<Rgb> opaque;
  opaque.reserve(pixels);
  bool has_transparent = false;
  for (std::size_t i = 0; i < pixels; ++i) {
    const std::uint8_t* p = rgba.data() + 4 * i;
    if (p[3] >= kOpaqueAlpha)
      opaque.push_back(Rgb{p[0], p[1], p[2]});
    else
      has_transparent = true;
  }
  // The cap keeps every index within a byte. Transparency takes one place from the budget: 256
  // becomes 255 colours at 0 to 254, with the transparent entry at 255.
  std::uint64_t budget = std::min(max_colors, kMaxPalette);
  if (has_transparent && max_colors > 0) --budget;

  QuantizedImage out;
  if (opaque.empty() || budget == 0)
    out.palette.push_back(Rgb{0, 0, 0});
  else
    out.palette = mean_box_colors(cut(std::move(opaque), static_cast<std::size_t>(budget)));
  // Taken before the transparent entry is added, so that `nearest` cannot map an opaque pixel to
  // it.
  const std::size_t colours = out.palette.size();
  if (has_transparent) {
    out.transparent = static_cast<std::uint8_t>(colours);
    out.palette.push_back(Rgb{0, 0, 0});
  }

  // Frames hold few distinct colours next to many pixels: search each colour once.
  out.indices.resize(pixels);
  std::unordered_map<std::uint32_t, std::uint8_t> seen;
  // Keys use only 24 bits, so this start value matches no colour and the first opaque pixel is
  // looked up.
  std::uint32_t last_key = 0xFFFFFFFFu;
  std::uint8_t last_index = 0;
  for (std::size_t i = 0; i < pixels; ++i) {
    if ((i & kCancelMask) == 0) base::check_cancel();
    const std::uint8_t* p = rgba.data() + 4 * i;
    if (p[3] < kOpaqueAlpha) {
      // Set whenever this branch runs, because the first pass applied the same alpha test.
      out.indices[i] = *out.transparent;
      continue;
    }
    const std::uint32_t key = (std::uint32_t(p[0]) << 16) | (std::uint32_t(p[1]) << 8) | p[2];
    if (key != last_key) {
      auto it = seen.find(key);
      if (it == seen.end()) it = seen.emplace(key, nearest(out.palette, colours, Rgb{p[0], p[1], p[2]})).first;
      last_key = key;
      last_index = it->second;
    }
    out.indices[i] = last_index;
  }
  return out;
}

}  // namespace varodo_duz::animation::quantize
