// The image decoders (PNM P2, P3, P5, P6 and BMP) on arbitrary bytes. The
// loader picks its decoder by the file name's extension, so the bytes go into
// a memory file reached through links named .pgm and .bmp; every input is
// offered to both. A read either gives an image whose pixel tensor agrees with
// its size and channels or throws ImageError; anything else (a crash, a
// sanitizer report, another exception) is a finding. A decoded image is saved
// again and must load back equal.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "memory_file.hpp"
#include "virozi_dedor/error.hpp"
#include "virozi_dedor/image.hpp"
#include "virozi_dedor/io/io.hpp"

namespace {

namespace vd = virozi_dedor;
using Image = vd::Image<vd::image::u8>;

// Links named by extension to a memory file, in a private directory.
struct LinkedFile {
  fuzz::MemoryFile file;
  std::string dir = make_dir();

  static std::string make_dir() {
    char tmpl[] = "/tmp/fuzz_image_XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    return tmpl;
  }
  std::string link(const char* ext) const {
    const std::string path = dir + "/image." + ext;
    unlink(path.c_str());
    if (file.fd < 0 || symlink(file.path.c_str(), path.c_str()) != 0) std::abort();
    return path;
  }
};

void check(const Image& image) {
  const auto& shape = image.data().shape();
  if (shape.size() != 3 || image.data().numel() != image.width() * image.height() * image.channels()) std::abort();
}

// Saving what was decoded may be refused (a channel count the format cannot
// hold, a size beyond the header's fields); what was saved must load back.
void round_trip(const Image& image, const std::string& path) {
  try {
    vd::io::save(image, path);
  } catch (const vd::ImageError&) {
    return;
  }
  try {
    if (!(vd::io::load(path) == image)) std::abort();
  } catch (const vd::ImageError&) {
    std::abort();
  }
}

void decode(const std::string& path, const std::string& again_gray, const std::string& again_rgb,
            const std::string& again_bmp) {
  std::optional<Image> image;
  try {
    image = vd::io::load(path);
  } catch (const vd::ImageError&) {
    return;
  }
  check(*image);
  round_trip(*image, image->channels() == 1 ? again_gray : again_rgb);
  round_trip(*image, again_bmp);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const LinkedFile in, out;
  static const std::string pnm = in.link("pgm"), bmp = in.link("bmp");
  static const std::string gray = out.link("pgm"), rgb = out.link("ppm"), bmp_out = out.link("bmp");
  in.file.write_all(data, size);
  const bool bmp_first = size > 0 && data[0] == 'B';
  decode(bmp_first ? bmp : pnm, gray, rgb, bmp_out);
  decode(bmp_first ? pnm : bmp, gray, rgb, bmp_out);
  return 0;
}
