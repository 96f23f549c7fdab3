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

std::string image_text(std::uint64_t width, std::uint64_t height) {
  return "an image of " + std::to_string(width) + " x " + std::to_string(height) + " pixels";
}

}  // namespace virozi_dedor::io

namespace virozi_dedor::io::ppm {

using image::u8;

namespace {

bool is_space(int b) { return b == ' ' || b == '\t' || b == '\n' || b == '\f' || b == '\r'; }

// A comment is any bytes up to the end of its line (a line feed or a carriage
// return) or of the file: writers put free text there, in any encoding.
void skip_comment(stream::Reader& r) {
  int b;
  do b = r.get();
  while (b >= 0 && b != '\n' && b != '\r');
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

// The next token read as a number; a failure names the field, and a byte
// outside ASCII (which no number holds) also where it lies in the file.
template <class U>
U number(stream::Reader& r, std::string& token, const char* name) {
  const std::optional<NonAscii> odd = read_token(r, token);
  if (auto v = parse<U>(token)) return *v;
  std::string text = std::string("invalid PPM ") + name;
  if (odd) {
    static const char hex[] = "0123456789ABCDEF";
    text += ": non-ASCII byte 0x";
    text += hex[odd->byte >> 4];
    text += hex[odd->byte & 0xF];
    text += " at byte offset " + std::to_string(odd->offset);
  }
  throw ImageError::unsupported_format(std::move(text));
}

// Text samples are appended as they are read, so a header that promises more
// samples than the file holds fails at the file's end, not at an allocation.
std::vector<u8> read_text_samples(stream::Reader& r, std::size_t count) {
  std::vector<u8> out;
  std::string token;
  for (std::size_t i = 0; i < count; ++i) out.push_back(number<std::uint8_t>(r, token, "pixel value"));
  return out;
}

}  // namespace

constexpr std::size_t kMaxToken = std::size_t{1} << 20;

std::optional<NonAscii> read_token(stream::Reader& r, std::string& token) {
  token.clear();
  std::optional<NonAscii> odd;
  for (;;) {
    const int b = r.get();
    if (b < 0) {
      if (!token.empty()) return odd;
      throw ImageError::unsupported_format("unexpected end of file");
    }
    if (is_space(b)) {
      if (!token.empty()) return odd;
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
      return odd;
    }
    if (b < 0x80) {
      token.push_back(static_cast<char>(b));
    } else {  // the Latin-1 character of that code, in UTF-8
      if (!odd) odd = NonAscii{static_cast<std::uint8_t>(b), r.offset() - 1};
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
  const auto width = number<std::uint64_t>(r, token, "width");
  const auto height = number<std::uint64_t>(r, token, "height");
  const auto maxval = number<std::uint32_t>(r, token, "maxval");
  if (maxval == 0 || maxval > 65535) throw ImageError::unsupported_format("invalid PPM maxval");
  // Samples are read as single bytes: a maximum above 255 means two-byte samples.
  if (maxval > 255) throw ImageError::unsupported_format("16-bit PNM samples are not supported");
  const PixelFormat format = colour ? PixelFormat::Rgb : PixelFormat::Gray;
  const std::size_t count = image::sample_count(width, height, image::channels_of(format));
  if (text) return Image<u8>::from_raw(read_text_samples(r, count), width, height, format);
  // A pipe's length is unknown until its end: a declared size the file may
  // hold asks the budget first (a regular file too short for it is refused
  // as a short read).
  const std::string what = image_text(width, height);
  if (r.may_hold(count)) base::require_memory(count, what);
  std::vector<u8> samples = r.read_vector(count, what);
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
