/*
 * Lays out a table as ORC bytes from front to back: the magic, the stripes, the file footer, the
 * PostScript and a last byte with the PostScript's length. Offsets and stored sizes are taken from
 * the growing output as the parts are appended, so their order matters. Saving to a path builds
 * all the bytes before it opens the file.
 */
#include "ondrel_io/orc/writer.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/cancel.hpp"
#include "base/file.hpp"
#include "ondrel_io/error.hpp"
#include "ondrel_io/file.hpp"
#include "ondrel_io/orc/stripe.hpp"

namespace ondrel_io::orc {

namespace {

constexpr std::size_t kMaxPostScript = 255;

}  // namespace

std::string write_orc_to_bytes(const ondrel_frame::DataFrame& df, CompressionKind compression,
                               std::size_t stripe_size) {
  const std::size_t rows = df.nrows();
  const std::size_t per_stripe = stripe_size == 0 ? kDefaultStripeRows : stripe_size;
  const StripeContext context{compression, kDefaultBlockSize};
  const auto stored = [&](const std::string& b) {
    return compress({reinterpret_cast<const std::uint8_t*>(b.data()), b.size()}, compression, kDefaultBlockSize);
  };

  Footer footer;
  OrcType root;
  root.kind = TypeKind::Struct;
  std::vector<TypeKind> kinds;
  for (const auto& c : df.columns()) {
    kinds.push_back(kind_for(c->dtype()));
    // The root struct is type 0, so taking the size after the push gives the first column id 1;
    // its streams use the same i + 1 below.
    root.subtypes.push_back(static_cast<std::uint32_t>(kinds.size()));
    root.field_names.emplace_back(c->name());
  }
  footer.types.push_back(std::move(root));
  for (TypeKind k : kinds) footer.types.push_back(OrcType{k, {}, {}});

  std::string out = "ORC";
  // With 25000 rows and 10000 per stripe this writes 10000, 10000 and 5000. An empty table still
  // gets one stripe of zero rows, and the break below ends the loop, as start would stay 0.
  for (std::size_t start = 0; start < rows || (rows == 0 && start == 0);) {
    base::check_cancel();
    const std::size_t n = std::min(per_stripe, rows - start);
    StripeInformation info;
    info.offset = out.size();
    StripeFooter sf;
    sf.columns.push_back(ColumnEncoding{});
    for (std::size_t i = 0; i < kinds.size(); ++i) {
      EncodedColumn e = encode_column(*df.columns()[i], kinds[i], start, n, context);
      for (auto& [kind, bytes] : e.streams) {
        sf.streams.push_back(Stream{kind, static_cast<std::uint32_t>(i + 1), bytes.size()});
        info.data_length += bytes.size();
        out += bytes;
      }
      sf.columns.push_back(e.encoding);
    }
    const std::string sf_bytes = stored(sf.encode());
    out += sf_bytes;
    info.footer_length = sf_bytes.size();
    info.number_of_rows = n;
    footer.stripes.push_back(info);
    start += n;
    if (rows == 0) break;
  }

  footer.header_length = 3;
  // Measured before the footer is appended, so it covers the stripes without the magic or the
  // footer.
  footer.content_length = out.size() - 3;
  footer.number_of_rows = rows;
  const std::string footer_bytes = stored(footer.encode());
  out += footer_bytes;

  PostScript ps;
  ps.footer_length = footer_bytes.size();
  ps.compression = compression;
  ps.compression_block_size = kDefaultBlockSize;
  ps.version = {0, 12};
  ps.magic = "ORC";
  // Stays uncompressed, since a reader learns the compression from it; its length must fit the
  // single byte that ends the file.
  const std::string ps_bytes = ps.encode();
  if (ps_bytes.size() > kMaxPostScript) throw IoError::format("PostScript too large (> 255 bytes)");
  out += ps_bytes;
  out.push_back(static_cast<char>(ps_bytes.size()));
  return out;
}

void write_orc_with_options(const ondrel_frame::DataFrame& df, const std::string& path,
                            const OrcWriteOptions& options) {
  const std::string bytes = write_orc_to_bytes(df, options.compression, options.stripe_size);
  const base::file::Opened f = file::create_file(path);
  // Closes the descriptor also when the write throws.
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close{f.fd};
  base::file::WriteOut out(f.replaced);
  file::write_all(f.fd, bytes, out);
}

}  // namespace ondrel_io::orc
