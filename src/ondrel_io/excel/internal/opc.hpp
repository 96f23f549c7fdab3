#pragma once
// The package conventions the zip-based office formats share: relationship
// parts, which name a part's neighbours by id and type, and the resolution
// of their targets to member names.
#include <string>
#include <string_view>
#include <vector>

namespace ondrel_io::excel::internal {

class ZipArchive;

struct Relationship {
  std::string id;
  std::string type;    // the type URI
  std::string target;  // the member name, resolved against the source part
};

// The relationships of the part `source` ("" for the package itself), read
// from its relationship part; none when that part is missing.
std::vector<Relationship> read_relationships(const ZipArchive& zip, const std::string& source);

// The first relationship whose type ends with `/suffix`, or null.
const Relationship* find_by_type(const std::vector<Relationship>& rels, std::string_view suffix) noexcept;
const Relationship* find_by_id(const std::vector<Relationship>& rels, std::string_view id) noexcept;

// Whether a sheet whose part the workbook's relationship `r` names is a
// worksheet. Chart sheets, dialog sheets and macro sheets are sheets of the
// workbook but not worksheets; a sheet without a relationship, or with one
// of a type not known here, counts as a worksheet (one without a part then
// fails when read).
bool is_worksheet(const Relationship* r) noexcept;

// A worksheet of a package workbook: its name and its part.
struct SheetEntry {
  std::string name;
  std::string part;
};

// The sheet named `name`, checked to have its part in the package; a
// format error for `format` ("xlsx", "xlsb") otherwise.
const SheetEntry& find_sheet(const ZipArchive& zip, const std::vector<SheetEntry>& sheets, std::string_view name,
                             const char* format);

// Replaces each "_xHHHH_" escape (the form the formats give characters XML
// cannot hold) with the character it names.
void unescape_hex_chars(std::string& text);

}  // namespace ondrel_io::excel::internal
