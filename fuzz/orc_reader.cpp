// The ORC reader on arbitrary bytes. A read either gives a table or throws
// IoError; anything else (a crash, a hang, a sanitizer report, another
// exception) is a finding. A table read is written back, with and without
// zlib, and must read again to the same shape.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "ondrel_io/error.hpp"
#include "ondrel_io/orc/reader.hpp"
#include "ondrel_io/orc/writer.hpp"

namespace {

namespace orc = ondrel_io::orc;

void round_trip(const ondrel_frame::DataFrame& df, orc::CompressionKind compression) {
  std::string file;
  try {
    file = orc::write_orc_to_bytes(df, compression, 1000);
  } catch (const ondrel_io::IoError&) {
    return;  // a column kind the writer does not hold
  }
  try {
    const auto back = orc::read_orc_bytes(std::span(reinterpret_cast<const std::uint8_t*>(file.data()), file.size()));
    if (back.shape() != df.shape() || back.column_names() != df.column_names()) std::abort();
  } catch (const ondrel_io::IoError&) {
    std::abort();  // our own file must read
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const auto df = orc::read_orc_bytes(std::span(data, size));
    // Stripes that claim many rows of columns of few bytes are legitimate
    // but cost more memory than a campaign allows to write back.
    if (df.nrows() > 20000) return 0;
    round_trip(df, orc::CompressionKind::None);
    round_trip(df, orc::CompressionKind::Zlib);
  } catch (const ondrel_io::IoError&) {
  }
  return 0;
}
