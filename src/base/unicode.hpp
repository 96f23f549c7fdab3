#pragma once
// Unicode services over UTF-8 text: case mapping and code-point stepping,
// through ICU (which stays out of this header).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct UCaseMap;

namespace base::unicode {

// The root-locale case mapper: default full case mappings with the
// final-sigma context, no language tailoring. Creating one is not free: keep
// it for a whole column.
class CaseMapper {
 public:
  CaseMapper();
  ~CaseMapper();
  CaseMapper(const CaseMapper&) = delete;
  CaseMapper& operator=(const CaseMapper&) = delete;

  // Appends the mapped text of `s` to `out`.
  void append_lower(std::string& out, std::string_view s) { append(out, s, false); }
  void append_upper(std::string& out, std::string_view s) { append(out, s, true); }

 private:
  void append(std::string& out, std::string_view s, bool upper);
  void append_piece(std::string& out, std::string_view s, bool upper);

  UCaseMap* map_ = nullptr;
};

// Code points in `s`, an ill-formed sequence counting as one.
std::uint64_t count_code_points(std::string_view s) noexcept;

// One past the end of the code point (or ill-formed sequence) starting at byte
// `i` of `s`; `i` must be below s.size().
std::size_t next_code_point(std::string_view s, std::size_t i) noexcept;

}  // namespace base::unicode
