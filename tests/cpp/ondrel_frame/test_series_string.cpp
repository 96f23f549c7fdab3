/*
 * Checks string columns from three sides: how rows and null flags are stored and printed, how text
 * operations treat Unicode and row boundaries, and which rows and flags come out of row selection.
 * Text operations give a typed column that is compared directly, while selections come back behind
 * a base-class pointer and pass through as_strings first. Null state has two forms, no mask at all
 * or a mask with one byte per row, and many checks pin down which of the two a result must have.
 * Most expected values are literals; the random search test derives its own from a per-row loop.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "base/fault.hpp"
#include "ondrel_frame/error.hpp"
#include "ondrel_frame/series/string.hpp"

using namespace ondrel_frame::series;
using ondrel_frame::DType;
using ondrel_frame::FrameError;

namespace {

// Returns a copy, so the result stays usable after the temporary pointer passed in has been
// destroyed. The type check comes before the dereference, so a wrong concrete type ends the test
// with an exception.
StringSeries as_strings(const std::unique_ptr<AnySeries>& p) {
  const StringSeries* s = p->as<StringSeries>();
  if (!s) throw std::runtime_error("result has another concrete type");
  return *s;
}

std::vector<std::string> rows(const StringSeries& s) { return s.data.to_vector(); }

StringSeries col(std::vector<std::string> v) { return StringSeries("s", v); }

}  // namespace

TEST(StringSeries, ConstructionAndAccess) {
  try {
    (void)StringSeries::with_nulls("s", std::vector<std::string>{"a", "b", "c"}, Mask{0, 1});
    ADD_FAILURE() << "mask of the wrong length accepted";
  } catch (const FrameError& e) {
    EXPECT_EQ(std::string(e.what()), "row count mismatch: expected 3, got 2");
  }
  // Row 0 stores "x" but is flagged null, while row 1 stores the word "null" and is not. Display
  // text cannot tell them apart; get can, because it returns nothing for row 0.
  const auto s = StringSeries::with_nulls("s", std::vector<std::string>{"x", "null", ""}, Mask{1, 0, 0});
  EXPECT_EQ(s.dtype(), DType::Str);
  EXPECT_EQ(s.len(), 3u);
  EXPECT_EQ(s.null_count(), 1u);
  EXPECT_EQ(s.display_value(0), "null");
  EXPECT_EQ(s.display_value(1), "null");  // a stored word and a null row look alike
  EXPECT_EQ(s.display_value(2), "");
  EXPECT_EQ(s.display_value(3), "");
  // Past the end, is_null answers false and get returns nothing, so an empty get alone does not
  // prove that a row is null.
  EXPECT_FALSE(s.is_null(3));
  EXPECT_FALSE(s.get(0).has_value());
  EXPECT_EQ(s.get(1), "null");
  EXPECT_FALSE(s.get(3).has_value());
  EXPECT_EQ(s.null_mask_vec(), (Mask{1, 0, 0}));
  EXPECT_EQ(col({"a", "b"}).null_mask_vec(), (Mask{0, 0}));
  EXPECT_EQ(StringSeries::with_nulls("s", std::vector<std::string>{"a", "b"}, Mask{0, 0}).null_count(), 0u);
}

TEST(StringData, BuildersAndAccess) {
  const StringData a{"x", "", "yz"};
  const std::vector<std::string_view> views{"x", "", "yz"};
  const StringData b{std::span<const std::string_view>(views)};
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.size(), 3u);
  EXPECT_EQ(a.at(2), "yz");
  EXPECT_EQ(a.bytes(), "xyz");
  // There is one more offset than rows, and row i is the byte range from offset i up to offset i +
  // 1. Row 1 is empty because its offsets are 1 and 1; row 2 runs from 1 to 3, which is "yz".
  EXPECT_EQ(a.offsets(), (std::vector<std::size_t>{0, 1, 1, 3}));
  EXPECT_EQ(StringData::from_parts("xyz", {0, 1, 1, 3}), a);
  EXPECT_THROW((void)a.at(3), base::InternalFault);
  // Offsets must not decrease: here row 1 would run from 2 back to 1.
  EXPECT_THROW((void)StringData::from_parts("xyz", {0, 2, 1, 3}), base::InternalFault);
  // Offsets 0 and 1 would leave the last two of the three bytes outside every row.
  EXPECT_THROW((void)StringData::from_parts("xyz", {0, 1}), base::InternalFault);
}

TEST(StringSeries, DebugText) {
  // The combining accent is printed as an escape, since it would otherwise merge with the letter
  // before it. Row 1 is null, yet its stored text still appears in data and only the mask marks
  // it.
  EXPECT_EQ(StringSeries::with_nulls("n\"m", std::vector<std::string>{"a\tb", "", "e\xcc\x81"}, Mask{0, 1, 0})
                .debug(),
            "StringSeries { name: \"n\\\"m\", data: [\"a\\tb\", \"\", \"e\\u{301}\"], null_mask: Some([false, "
            "true, false]) }");
  EXPECT_EQ(col({}).debug(), "StringSeries { name: \"s\", data: [], null_mask: None }");
}

TEST(StringSeries, ReplaceAll) {
  const auto s = StringSeries::with_nulls("s", std::vector<std::string>{"aaa", "banana", "", "ab"}, Mask{0, 0, 1, 0});
  const auto r = s.replace_all("aa", "b");
  // In "aaa" the match at 0 uses up two letters, leaving a single "a" that cannot match again,
  // hence "ba".
  EXPECT_EQ(rows(r), (std::vector<std::string>{"ba", "banana", "", "ab"}));  // non-overlapping, from the left
  EXPECT_EQ(r.null_mask, s.null_mask);
  EXPECT_EQ(r.name(), "s");
  EXPECT_EQ(rows(s.replace_all("an", "AN")), (std::vector<std::string>{"aaa", "bANANa", "", "ab"}));
  EXPECT_EQ(rows(s.replace_all("a", "")), (std::vector<std::string>{"", "bnn", "", "b"}));
  // An empty pattern matches before every character and at the end.
  EXPECT_EQ(rows(col({"ab", "", "\xc3\xa9z"}).replace_all("", "X")),
            (std::vector<std::string>{"XaXbX", "X", "X\xc3\xa9XzX"}));
  // Longer than every value: unchanged.
  EXPECT_EQ(rows(s.replace_all("bananas", "x")), rows(s));
  // A match may not straddle two rows.
  EXPECT_EQ(rows(col({"xa", "bx"}).replace_all("ab", "!")), (std::vector<std::string>{"xa", "bx"}));
}

TEST(StringSeries, CaseMappingFollowsFullUnicodeRules) {
  // Expected values from Python's str.lower / str.upper.
  const std::vector<std::string> in{
      "abc DEF",  "Stra\xc3\x9f" "e",  "\xce\x9f\xce\x94\xce\x9f\xce\xa3", "\xce\xa3\xce\x91\xce\xa3 \xce\xa3",
      "\xc4\xb0stanbul", "\xef\xac\x81", "\xc7\x85", "", "MiXeD 123 \xc3\x89t\xc3\xa9",
  };
  const std::vector<std::string> lower{
      "abc def", "stra\xc3\x9f" "e", "\xce\xbf\xce\xb4\xce\xbf\xcf\x82", "\xcf\x83\xce\xb1\xcf\x82 \xcf\x83",
      "i\xcc\x87stanbul", "\xef\xac\x81", "\xc7\x86", "", "mixed 123 \xc3\xa9t\xc3\xa9",
  };
  // One character may become two here: sharp s gives SS and the fi ligature gives FI, so output
  // cannot be written over the input in place. The titlecase digraph has separate lower and upper
  // forms.
  const std::vector<std::string> upper{
      "ABC DEF", "STRASSE", "\xce\x9f\xce\x94\xce\x9f\xce\xa3", "\xce\xa3\xce\x91\xce\xa3 \xce\xa3",
      "\xc4\xb0STANBUL", "FI", "\xc7\x84", "", "MIXED 123 \xc3\x89T\xc3\x89",
  };
  // The mask is present but all zeros, which shows that it is carried over as it is; the column
  // without a mask further down must stay without one.
  const auto s = StringSeries::with_nulls("s", in, Mask(in.size(), 0));
  const auto lo = s.to_lowercase();
  const auto up = s.to_uppercase();
  EXPECT_EQ(rows(lo), lower);
  EXPECT_EQ(rows(up), upper);
  EXPECT_EQ(lo.null_mask, s.null_mask);
  EXPECT_FALSE(col({"x"}).to_uppercase().null_mask.has_value());
  // Whole-ASCII columns take the byte path; it must agree on every ASCII byte.
  std::string all;
  for (int c = 1; c < 128; ++c) all += static_cast<char>(c);
  std::string want_lo = all, want_up = all;
  for (char& c : want_lo) if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  for (char& c : want_up) if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  // The accented second row makes the column as a whole non-ASCII, so the same ASCII text is also
  // checked off the byte path.
  EXPECT_EQ(rows(col({all, "\xc3\xa9"}).to_lowercase())[0], want_lo);
  EXPECT_EQ(rows(col({all}).to_lowercase())[0], want_lo);
  EXPECT_EQ(rows(col({all}).to_uppercase())[0], want_up);
  // Growth beyond the first output guess: each of these grows from 2 to 6 bytes.
  std::string grows, grown;
  for (int i = 0; i < 40; ++i) {
    grows += "\xce\x90";                  // GREEK SMALL LETTER IOTA WITH DIALYTIKA AND TONOS
    grown += "\xce\x99\xcc\x88\xcc\x81";  // its upper case: three code points
  }
  EXPECT_EQ(rows(col({"a", grows, "b"}).to_uppercase()), (std::vector<std::string>{"A", grown, "B"}));
}

TEST(StringSeries, ContainsAndCharacterCounts) {
  const auto s = StringSeries::with_nulls("s", std::vector<std::string>{"hello", "", "yellow", "lo", "l", "xlo"},
                                          Mask{0, 1, 0, 0, 0, 0});
  EXPECT_EQ(s.contains("lo"), (Mask{1, 0, 1, 1, 0, 1}));
  // An empty pattern is found in each row, including the empty one.
  EXPECT_EQ(s.contains(""), Mask(6, 1));  // null rows included
  EXPECT_EQ(s.contains("hello yellow"), Mask(6, 0));
  // Hits that straddle row boundaries do not count.
  EXPECT_EQ(col({"ab", "cd", "", "abcd"}).contains("bc"), (Mask{0, 0, 0, 1}));
  // Joined together, the first four rows read "ab" across two empty rows. Only the last row holds
  // the pattern itself.
  EXPECT_EQ(col({"a", "", "", "b", "ab"}).contains("ab"), (Mask{0, 0, 0, 0, 1}));
  EXPECT_EQ(col({}).contains("a"), Mask{});

  // The count is of code points, not bytes or visible characters: e plus a combining accent is 2,
  // the single accented letter is 1, and the four-byte emoji with its exclamation mark is 2.
  const auto counts = col({"abc", "", "e\xcc\x81", "\xc3\xa9", "\xf0\x9f\x98\x80!", "\xe4\xb8\xad\xe6\x96\x87"})
                          .len_chars();
  EXPECT_EQ(counts, (std::vector<std::uint64_t>{3, 0, 2, 1, 2, 2}));
}

TEST(StringSeries, SearchAndReplaceAgreeWithPerRowRules) {
  // Whole-buffer search must never let a match run across a row boundary;
  // compare with the plain per-row rule on many short rows over a tiny alphabet.
  std::uint32_t state = 2463534242u;
  // Xorshift generator with a fixed seed, so a failing round repeats on each run. The state must
  // not start at zero, because it would then stay zero.
  const auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  };
  for (int round = 0; round < 200; ++round) {
    std::vector<std::string> v(1 + next() % 30);
    for (auto& r : v) {
      const std::size_t len = next() % 5;
      for (std::size_t k = 0; k < len; ++k) r += static_cast<char>('a' + next() % 2);
    }
    std::string pat;
    // The pattern has one to three letters. It must not be empty, or the reference loop below
    // would find a match at the same position forever.
    for (std::size_t k = 0, len = 1 + next() % 3; k < len; ++k) pat += static_cast<char>('a' + next() % 2);
    const StringSeries s("s", v);
    const Mask got = s.contains(pat);
    const auto replaced = rows(s.replace_all(pat, "<>"));
    for (std::size_t i = 0; i < v.size(); ++i) {
      ASSERT_EQ(got[i] != 0, v[i].find(pat) != std::string::npos) << v[i] << " / " << pat;
      std::string want;
      std::size_t pos = 0;
      // Copies the text before each match, then resumes just after it, so matches never overlap.
      // For "aaa" and "aa" the match at 0 moves pos to 2, and the rest "a" is appended after the
      // loop.
      for (std::size_t at; (at = v[i].find(pat, pos)) != std::string::npos; pos = at + pat.size()) {
        want += v[i].substr(pos, at - pos) + "<>";
      }
      want += v[i].substr(pos);
      ASSERT_EQ(replaced[i], want) << v[i] << " / " << pat;
    }
  }
}

TEST(StringSeries, RowSelection) {
  const auto s = StringSeries::with_nulls("s", std::vector<std::string>{"a", "bb", "", "dddd"}, Mask{0, 1, 0, 0});
  // The selection has six entries for four rows, and the two extra ones are ignored. Null flags
  // move with their rows, so "bb" stays flagged at its new position.
  auto f = as_strings(s.filter_mask(Mask{1, 1, 0, 1, 1, 1}));
  EXPECT_EQ(rows(f), (std::vector<std::string>{"a", "bb", "dddd"}));
  EXPECT_EQ(f.null_mask, (Mask{0, 1, 0}));
  EXPECT_EQ(as_strings(s.filter_mask(Mask{1})).len(), 1u);
  // A source with a mask gives an empty mask here, not an absent one.
  EXPECT_EQ(as_strings(s.filter_mask(Mask{})).null_mask, Mask{});
  EXPECT_FALSE(as_strings(col({"x"}).filter_mask(Mask{1})).null_mask.has_value());

  const std::vector<std::size_t> idx{3, 1, 3};
  auto t = as_strings(s.take_indices(idx));
  EXPECT_EQ(rows(t), (std::vector<std::string>{"dddd", "bb", "dddd"}));
  EXPECT_EQ(t.null_mask, (Mask{0, 1, 0}));
  try {
    (void)s.take_indices(std::vector<std::size_t>{4});
    ADD_FAILURE();
  } catch (const base::InternalFault& e) {
    EXPECT_STREQ(e.what(), "index out of bounds: the len is 4 but the index is 4");
  }

  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  // Start plus length would wrap around to 0 here, so the length has to be limited to the rows
  // that remain.
  auto sl = as_strings(s.slice(1, kMax));
  EXPECT_EQ(rows(sl), (std::vector<std::string>{"bb", "", "dddd"}));
  EXPECT_EQ(sl.null_mask, (Mask{1, 0, 0}));
  EXPECT_EQ(as_strings(s.slice(4, 5)).null_mask, Mask{});
  EXPECT_EQ(s.slice(7, 1)->len(), 0u);  // past the end: empty, not a failure

  auto d = as_strings(s.drop_nulls());
  EXPECT_EQ(rows(d), (std::vector<std::string>{"a", "", "dddd"}));
  // The mask stays after the nulls are gone, now all zeros.
  EXPECT_EQ(d.null_mask, (Mask{0, 0, 0}));
  EXPECT_FALSE(as_strings(col({"q"}).drop_nulls()).null_mask.has_value());

  const std::vector<OptionalIndex> present{0, 2};
  // Rows 0 and 2 are both valid, so the result has no mask although the source has one. This
  // differs from take_indices and drop_nulls, which keep it.
  EXPECT_FALSE(as_strings(s.take_optional(present)).null_mask.has_value());
  const std::vector<OptionalIndex> with_absent{std::nullopt, 3, 1};
  // An absent index gives an empty, flagged row. Row 1 is null in the source, so it is flagged as
  // well but keeps its stored "bb".
  auto o = as_strings(s.take_optional(with_absent));
  EXPECT_EQ(rows(o), (std::vector<std::string>{"", "dddd", "bb"}));
  EXPECT_EQ(o.null_mask, (Mask{1, 0, 1}));
  EXPECT_FALSE(as_strings(s.take_optional({})).null_mask.has_value());

  auto n = as_strings(s.null_series("x", 2));
  EXPECT_EQ(n.name(), "x");
  EXPECT_EQ(rows(n), (std::vector<std::string>{"", ""}));
  EXPECT_EQ(n.null_mask, (Mask{1, 1}));
  // Zero rows still come with a mask, though an empty one.
  EXPECT_EQ(as_strings(s.null_series("x", 0)).null_mask, Mask{});

  auto r = as_strings(s.rename_box("new"));
  EXPECT_EQ(r.name(), "new");
  EXPECT_EQ(s.name(), "s");
  EXPECT_EQ(r.data, s.data);
  EXPECT_EQ(as_strings(s.clone_box()).null_mask, s.null_mask);
}
