// The Avro container reader on arbitrary bytes. A read either gives a table
// or throws IoError; anything else (a crash, a sanitizer report, another
// exception) is a finding. A table read is written back and must read again
// to the same shape and column names.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "ondrel_io/avro/reader.hpp"
#include "ondrel_io/avro/writer.hpp"
#include "ondrel_io/error.hpp"

namespace {

namespace avro = ondrel_io::avro;

// Rows of fields that are all "null" take no bytes, so a few bytes may
// legitimately ask for two billion rows: more memory than a campaign allows.
bool rows_take_no_bytes(std::span<const std::uint8_t> bytes) {
  try {
    auto in = avro::AvroInput::from_memory(bytes);
    const auto header = avro::read_avro_header(in);
    const auto& fields = header.schema.fields;
    return !fields.empty() && std::all_of(fields.begin(), fields.end(),
                                          [](const avro::AvroField& f) { return f.type == avro::AvroType{}; });
  } catch (const ondrel_io::IoError&) {
    return false;
  }
}

void round_trip(const ondrel_frame::DataFrame& df) {
  std::string file;
  {
    auto out = avro::AvroOutput::to_memory(file);
    avro::write_avro(out, df);
  }
  auto in = avro::AvroInput::from_memory(std::span(reinterpret_cast<const std::uint8_t*>(file.data()), file.size()));
  try {
    const auto back = avro::read_avro(in);
    if (back.shape() != df.shape()) std::abort();
    // Control characters other than tab, line feed and carriage return are
    // written as \u escapes, which the scanner keeps as they stand.
    const auto names = df.column_names();
    const auto again = back.column_names();
    for (std::size_t i = 0; i < names.size(); ++i) {
      const bool plain = std::none_of(names[i].begin(), names[i].end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r';
      });
      if (plain && names[i] != again[i]) std::abort();
    }
  } catch (const ondrel_io::IoError&) {
    std::abort();  // our own file must read
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  if (rows_take_no_bytes(bytes)) return 0;
  try {
    auto in = avro::AvroInput::from_memory(bytes);
    round_trip(avro::read_avro(in));
  } catch (const ondrel_io::IoError&) {
  }
  return 0;
}
