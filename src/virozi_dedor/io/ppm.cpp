#include <charconv>
#include <cstdint>
#include <string_view>

#include "base/memory.hpp"
#include "virozi_dedor/io/internal/codecs.hpp"

namespace virozi_dedor::io {

// Whether bytes form well-formed UTF-8 (no overlong forms, surrogates or
// code points above U+10FFFF).
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  const auto cont = [&](std::size_t k) { return k < s.size() && (static_cast<std::uint8_t>(s[k]) & 0xC0) == 0x80; };
  while (i < s.size()) {
    const std::uint8_t c = static_cast<std::uint8_t>(s[i]);
    if (c < 0x80) {
      ++i;
    } else if (c >= 0xC2 && c <= 0xDF) {
      if (!cont(i + 1)) return false;
      i += 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      if (!cont(i + 1) || !cont(i + 2)) return false;
      const std::uint8_t c1 = static_cast<std::uint8_t>(s[i + 1]);
      if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F)) return false;
      i += 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return false;
      const std::uint8_t c1 = static_cast<std::uint8_t>(s[i + 1]);
      if ((c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 > 0x8F)) return false;
      i += 4;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace virozi_dedor::io

namespace virozi_dedor::io::ppm {

using image::u8;

namespace {

bool is_space(int b) { return b == ' ' || b == '\t' || b == '\n' || b == '\f' || b == '\r'; }

// Comments are checked piece by piece, so a long one is never held whole.
constexpr std::size_t kCommentPiece = 4096;

void skip_comment(stream::Reader& r) {
  std::string piece;
  const auto check = [&](bool last) {
    // Before the last piece, the last character (whose bytes may not all be
    // here yet) is kept back for the next piece.
    std::size_t cut = piece.size();
    if (!last) {
      cut = piece.size() - 1;
      while (cut > 0 && (static_cast<std::uint8_t>(piece[cut]) & 0xC0) == 0x80) --cut;
      if (cut == 0) cut = piece.size();
    }
    if (!valid_utf8(std::string_view(piece).substr(0, cut)))
      throw ImageError::io("stream did not contain valid UTF-8");
    piece.erase(0, cut);
  };
  for (int b = r.get(); b >= 0; b = r.get()) {
    piece.push_back(static_cast<char>(b));
    if (b == '\n') break;
    if (piece.size() >= kCommentPiece) check(false);
  }
  check(true);
}

// A decimal number with an optional leading "+", or nothing.
template <class U>
std::optional<U> parse(std::string_view t) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  U v{};
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc{} || end != t.data() + t.size()) return std::nullopt;
  return v;
}

template <class U>
U field(stream::Reader& r, std::string& token, const char* name) {
  read_token(r, token);
  auto v = parse<U>(token);
  if (!v) throw ImageError::unsupported_format(std::string("invalid PPM ") + name);
  return *v;
}

// Text samples are appended as they are read, so a header that promises more
// samples than the file holds fails at the file's end, not at an allocation.
std::vector<u8> read_text_samples(stream::Reader& r, std::size_t count) {
  std::vector<u8> out;
  std::string token;
  for (std::size_t i = 0; i < count; ++i) {
    read_token(r, token);
    auto v = parse<std::uint8_t>(token);
    if (!v) throw ImageError::unsupported_format("invalid PPM pixel value");
    out.push_back(*v);
  }
  return out;
}

}  // namespace

constexpr std::size_t kMaxToken = std::size_t{1} << 20;

void read_token(stream::Reader& r, std::string& token) {
  token.clear();
  for (;;) {
    const int b = r.get();
    if (b < 0) {
      if (!token.empty()) return;
      throw ImageError::unsupported_format("unexpected end of file");
    }
    if (is_space(b)) {
      if (!token.empty()) return;
      continue;
    }
    if (b == '#') {
      skip_comment(r);
      continue;
    }
    // No field of a valid file comes near this length; a longer run is cut
    // into tokens so that an endless one cannot exhaust memory.
    if (token.size() >= kMaxToken) {
      r.unget();
      return;
    }
    if (b < 0x80) {
      token.push_back(static_cast<char>(b));
    } else {  // the Latin-1 character of that code, in UTF-8
      token.push_back(static_cast<char>(0xC0 | (b >> 6)));
      token.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
}

Image<u8> read_pnm(stream::Reader& r) {
  std::string token;
  read_token(r, token);
  if (token != "P2" && token != "P3" && token != "P5" && token != "P6")
    throw ImageError::unsupported_format("PPM magic: " + token);
  const bool colour = token == "P3" || token == "P6";
  const bool text = token == "P2" || token == "P3";
  const auto width = field<std::uint64_t>(r, token, "width");
  const auto height = field<std::uint64_t>(r, token, "height");
  const auto maxval = field<std::uint32_t>(r, token, "maxval");
  // Samples are read as single bytes: a wider maximum would need two-byte samples.
  if (maxval == 0 || maxval > 255) throw ImageError::unsupported_format("invalid PPM maxval");
  const PixelFormat format = colour ? PixelFormat::Rgb : PixelFormat::Gray;
  const std::size_t count = image::sample_count(width, height, image::channels_of(format));
  // A pipe's length is unknown until its end: a declared size the file may
  // hold asks the budget first (a regular file too short for it is refused
  // as a short read).
  if (!text && r.may_hold(count))
    base::require_memory(count, "an image of " + std::to_string(width) + " x " + std::to_string(height) + " pixels");
  std::vector<u8> samples = text ? read_text_samples(r, count) : r.read_vector(count);
  return Image<u8>::from_raw(std::move(samples), width, height, format);
}

void write_pnm(const Image<u8>& image, stream::Writer& w) {
  const bool grey = image.format() == PixelFormat::Gray;
  w.write(std::string(grey ? "P5\n" : "P6\n") + std::to_string(image.width()) + " " +
          std::to_string(image.height()) + "\n255\n");
  const auto s = image.samples();
  w.write(s.data(), s.size());
}

}  // namespace virozi_dedor::io::ppm
