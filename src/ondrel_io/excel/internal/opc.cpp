/*
 * Turns the relationship parts of a zip package into member names, and finds sheets and decodes
 * character escapes for its readers. read_relationships works out the relationship part's name
 * from the source part, streams it through RelsHandler and gets back targets already resolved. The
 * two finders search that list and return pointers into it, so the list must stay alive and
 * unchanged while a result is in use; is_worksheet accepts such a pointer, null included.
 */
#include "ondrel_io/excel/internal/opc.hpp"

#include "ondrel_io/excel/internal/text.hpp"
#include "ondrel_io/excel/internal/xml.hpp"
#include "ondrel_io/excel/internal/zip.hpp"
#include "ondrel_io/error.hpp"

namespace ondrel_io::excel::internal {

namespace {

// The slash is kept so that a relative target can be appended directly: "xl/workbook.xml" gives
// "xl/", and a part at the root gives "".
std::string directory_of(const std::string& part) {
  const std::size_t slash = part.rfind('/');
  return slash == std::string::npos ? std::string() : part.substr(0, slash + 1);
}

// "xl/worksheets/../sharedStrings.xml" -> "xl/sharedStrings.xml".
std::string normalise(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view seg = path.substr(0, slash);
    if (seg == "..") {
      // A ".." with nothing left to drop is ignored, so a path cannot climb above the package
      // root: "../a.xml" gives "a.xml".
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    // The last segment must end the loop here: npos + 1 wraps to 0, which would remove nothing and
    // repeat the segment forever.
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i != 0) out.push_back('/');
    out.append(parts[i]);
  }
  return out;
}

class RelsHandler : public XmlHandler {
 public:
  RelsHandler(std::vector<Relationship>& out, std::string base) : out_(out), base_(std::move(base)) {}
  void start(std::string_view, std::string_view local, XmlAttributes attrs) override {
    if (local != "Relationship") return;
    const char* id = attrs.get("Id");
    const char* type = attrs.get("Type");
    const char* target = attrs.get("Target");
    const char* mode = attrs.get("TargetMode");
    // An entry lacking any of the three is passed over rather than failing the whole part.
    if (id == nullptr || type == nullptr || target == nullptr) return;
    // An external target lies outside the package, so it has no member name to resolve.
    if (mode != nullptr && std::string_view(mode) == "External") return;
    const std::string_view t(target);
    // With base "xl/", "worksheets/sheet1.xml" becomes "xl/worksheets/sheet1.xml", while
    // "/xl/styles.xml" starts at the root and only loses its slash.
    out_.push_back(Relationship{id, type, t.starts_with('/') ? normalise(t) : normalise(base_ + std::string(t))});
  }
  void end(std::string_view, std::string_view) override {}
  void text(std::string_view) override {}

 private:
  std::vector<Relationship>& out_;
  std::string base_;
};

// The relationship types of the sheets that are not worksheets.
constexpr std::string_view kOtherSheetTypes[] = {"chartsheet", "dialogsheet", "xlMacrosheet", "xlIntlMacrosheet"};

// Whether the relationship's type URI ends with `/suffix`.
bool has_type(const Relationship& r, std::string_view suffix) noexcept {
  const std::string_view t(r.type);
  // The strict size test comes first because it keeps the index of the preceding slash in range.
  // Requiring that slash stops "sheet" from matching a type ending in "/worksheet".
  return t.size() > suffix.size() && t.ends_with(suffix) && t[t.size() - suffix.size() - 1] == '/';
}

int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::vector<Relationship> read_relationships(const ZipArchive& zip, const std::string& source) {
  const std::string dir = directory_of(source);
  // For "xl/workbook.xml" this gives "xl/_rels/workbook.xml.rels".
  const std::string name = source.empty() ? "_rels/.rels" : dir + "_rels/" + source.substr(dir.size()) + ".rels";
  std::vector<Relationship> out;
  if (!zip.has(name)) return out;
  RelsHandler h(out, dir);
  parse_xml_part(zip, name, h);
  return out;
}

const Relationship* find_by_type(const std::vector<Relationship>& rels, std::string_view suffix) noexcept {
  for (const Relationship& r : rels) {
    if (has_type(r, suffix)) return &r;
  }
  return nullptr;
}

const Relationship* find_by_id(const std::vector<Relationship>& rels, std::string_view id) noexcept {
  for (const Relationship& r : rels) {
    if (r.id == id) return &r;
  }
  return nullptr;
}

bool is_worksheet(const Relationship* r) noexcept {
  if (r == nullptr) return true;
  for (std::string_view other : kOtherSheetTypes) {
    if (has_type(*r, other)) return false;
  }
  return true;
}

void unescape_hex_chars(std::string& text) {
  if (text.find("_x") == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    // The length test precedes the look at text[i + 6], the closing underscore of the
    // seven-character form.
    if (text[i] == '_' && i + 7 <= text.size() && text[i + 1] == 'x' && text[i + 6] == '_') {
      int v = 0;
      bool ok = true;
      for (std::size_t k = 2; k < 6; ++k) {
        const int d = hex_digit(text[i + k]);
        ok = ok && d >= 0;
        v = v * 16 + (d < 0 ? 0 : d);
      }
      if (ok) {
        append_utf8(out, static_cast<char32_t>(v));
        // Decoded output is not scanned again, so an escaped underscore protects what follows:
        // "_x005F_x000D_" becomes the literal "_x000D_".
        i += 7;
        continue;
      }
    }
    out.push_back(text[i++]);
  }
  text.swap(out);
}

// Names are compared exactly and the first match decides, even if it then fails for want of a
// part. The reference returned points into `sheets`.
const SheetEntry& find_sheet(const ZipArchive& zip, const std::vector<SheetEntry>& sheets, std::string_view name,
                             const char* format) {
  const auto fail = [&](const std::string& message) {
    throw IoError::format(std::string(format) + ": " + message);
  };
  for (const SheetEntry& s : sheets) {
    if (s.name != name) continue;
    if (s.part.empty() || !zip.has(s.part)) fail("worksheet '" + s.name + "' has no part");
    return s;
  }
  fail("no worksheet named '" + std::string(name) + "'");
  return sheets.front();  // not reached: fail throws
}

}  // namespace ondrel_io::excel::internal
