// Equality hash joins.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "base/memory.hpp"
#include "frame_builders.hpp"
#include "../case_names.hpp"

namespace {

using namespace frame_test;
using ondrel_frame::JoinType;
using Kind = FrameError::Kind;

// lid, and rid in the right table, hold each row's own position, so the joined output shows
// exactly which rows were paired. Key 2 occurs twice on both sides, key 1 only on the left and key
// 3 only on the right.
DataFrame left_122() { return frame({i64("k", {1, 2, 2}), i64("lid", {0, 1, 2})}); }
DataFrame right_223() { return frame({i64("k", {2, 2, 3}), i64("rid", {0, 1, 2})}); }

// The expected lid, rid and key columns of one join kind, as texts and in output row order.
struct KindCase {
  JoinType how;
  Texts lid, rid, key;
};

class JoinKinds : public ::testing::TestWithParam<KindCase> {};

TEST_P(JoinKinds, RowPairsInLeftOrderThenRightOnlyRows) {
  const KindCase& c = GetParam();
  // Left rows 1 and 2 each match right rows 0 and 1, giving four pairs in every kind. Left and
  // Outer add left row 0 at its place in left order, while Right and Outer add right row 2 at the
  // end.
  const DataFrame out = left_122().join(right_223(), {"k"}, c.how);
  EXPECT_EQ(names(out), (Texts{"k", "lid", "rid"}));
  EXPECT_EQ(cells(out, "lid"), c.lid);
  EXPECT_EQ(cells(out, "rid"), c.rid);
  EXPECT_EQ(cells(out, "k"), c.key);
}

INSTANTIATE_TEST_SUITE_P(
    All, JoinKinds,
    ::testing::Values(
        KindCase{JoinType::Inner, {"1", "1", "2", "2"}, {"0", "1", "0", "1"}, {"2", "2", "2", "2"}},
        KindCase{JoinType::Left,
                 {"0", "1", "1", "2", "2"},
                 {"<null>", "0", "1", "0", "1"},
                 {"1", "2", "2", "2", "2"}},
        // Right-only rows keep the right table's key value.
        KindCase{JoinType::Right,
                 {"1", "1", "2", "2", "<null>"},
                 {"0", "1", "0", "1", "2"},
                 {"2", "2", "2", "2", "3"}},
        KindCase{JoinType::Outer,
                 {"0", "1", "1", "2", "2", "<null>"},
                 {"<null>", "0", "1", "0", "1", "2"},
                 {"1", "2", "2", "2", "2", "3"}}),
    case_names::by([](const KindCase& c) {
      // Indexed by the enum's numeric value, so the names must stay in the order of JoinType.
      static constexpr const char* kNames[] = {"inner", "left", "right", "outer"};
      return kNames[static_cast<int>(c.how)];
    }));

TEST(Join, Errors) {
  const DataFrame l = left_122(), r = right_223();
  // All the named columns exist here; the differing number of keys alone is the error.
  auto e = error_of([&] { l.join_on(r, {"k", "lid"}, {"k"}, JoinType::Inner); });
  EXPECT_EQ(e.kind(), Kind::JoinKeyMismatch);
  EXPECT_STREQ(e.what(), "join key count mismatch: left has 2, right has 1");
  // "lid" is found on the left, so the error names the column missing on the right.
  EXPECT_EQ(error_of([&] { l.join_on(r, {"lid"}, {"nope"}, JoinType::Inner); }).name(), "nope");
  EXPECT_EQ(error_of([&] { DataFrame().join(r, {"k"}, JoinType::Inner); }).name(), "k");
  // v -> v_left next to an existing v_left.
  const DataFrame a = frame({i64("k", {1}), i64("v", {1}), i64("v_left", {1})});
  const DataFrame b = frame({i64("k", {1}), i64("v", {2})});
  // Both sides have a v, so the left one would be renamed to v_left, a name that a already uses.
  EXPECT_EQ(error_of([&] { a.join(b, {"k"}, JoinType::Inner); }).kind(), Kind::DuplicateColumnName);
}

TEST(Join, EmptyKeysGiveCrossProductAndSuffixes) {
  const DataFrame a = frame({i64("v", {1, 2})});
  const DataFrame b = frame({i64("v", {10, 20, 30})});
  // With no key columns every row has the same empty key, so each of the 2 left rows pairs with
  // all 3 right ones. Neither v is a key, so both get a suffix.
  const DataFrame out = a.join(b, {}, JoinType::Inner);
  EXPECT_EQ(names(out), (Texts{"v_left", "v_right"}));
  EXPECT_EQ(cells(out, "v_left"), (Texts{"1", "1", "1", "2", "2", "2"}));
  EXPECT_EQ(cells(out, "v_right"), (Texts{"10", "20", "30", "10", "20", "30"}));
}

TEST(Join, NamingOfClashingColumns) {
  // A right non-key column named like the left key gets _right; the key keeps its name.
  const DataFrame a = frame({i64("id", {1, 2}), str("v", {"a", "b"})});
  const DataFrame b = frame({i64("key", {2, 1}), i64("id", {7, 8}), str("v", {"x", "y"})});
  // Left id 1 meets key 1 in the second right row, hence 8 before 7 in id_right. The right key
  // column is left out, as its values equal those of id.
  const DataFrame out = a.join_on(b, {"id"}, {"key"}, JoinType::Inner);
  EXPECT_EQ(names(out), (Texts{"id", "v_left", "id_right", "v_right"}));
  EXPECT_EQ(cells(out, "id_right"), (Texts{"8", "7"}));
  EXPECT_EQ(cells(out, "v_right"), (Texts{"y", "x"}));
}

TEST(Join, EmptySidesAndNoMatches) {
  const DataFrame a = left_122();
  const DataFrame none = frame({i64("k", {}), i64("rid", {})});
  EXPECT_EQ(a.join(none, {"k"}, JoinType::Inner).nrows(), 0u);
  // A right join keeps the rows of the right table, and there are none; the three left rows are
  // dropped.
  EXPECT_EQ(a.join(none, {"k"}, JoinType::Right).nrows(), 0u);
  const DataFrame left = a.join(none, {"k"}, JoinType::Left);
  EXPECT_EQ(cells(left, "rid"), (Texts{"<null>", "<null>", "<null>"}));
  EXPECT_EQ(a.join(none, {"k"}, JoinType::Outer).nrows(), 3u);
  const DataFrame other = frame({i64("k", {9}), i64("rid", {0})});
  const DataFrame inner = a.join(other, {"k"}, JoinType::Inner);
  // An inner join without matches still has the full set of columns: k, lid and rid.
  EXPECT_EQ(inner.shape(), (std::pair<std::size_t, std::size_t>{0, 3}));
}

TEST(Join, MixedTypesMatchByText) {
  const DataFrame a = frame({i64("k", {3, 4}), i64("lid", {0, 1})});
  const DataFrame b = frame({f64("k", {3.0, 4.5}), i64("rid", {0, 1})});
  // The integer 3 and the double 3.0 both display as "3" and so match; 4 and 4.5 do not.
  const DataFrame inner = a.join(b, {"k"}, JoinType::Inner);
  EXPECT_EQ(cells(inner, "lid"), (Texts{"0"}));
  // Outer: the key column of differing types becomes text, so the right-only
  // key 4.5 survives.
  const DataFrame outer = a.join(b, {"k"}, JoinType::Outer);
  EXPECT_EQ(outer.column("k").dtype(), ondrel_frame::DType::Str);
  EXPECT_EQ(cells(outer, "k"), (Texts{"3", "4", "4.5"}));
}

TEST(Join, NullKeysMatchOnlyNulls) {
  const DataFrame a = frame({str("k", {std::nullopt, "null", "x"}), i64("lid", {0, 1, 2})});
  const DataFrame b = frame({str("k", {"null", std::nullopt}), i64("rid", {0, 1})});
  const DataFrame out = a.join(b, {"k"}, JoinType::Inner);
  // The null in left row 0 pairs with right row 1, and the text "null" in left row 1 pairs with
  // right row 0. "x" has no partner.
  EXPECT_EQ(cells(out, "lid"), (Texts{"0", "1"}));
  EXPECT_EQ(cells(out, "rid"), (Texts{"1", "0"}));
  EXPECT_EQ(cells(out, "k"), (Texts{"<null>", "null"}));
  // A null never matches a real 0 either.
  const DataFrame c = frame({i64("k", {std::nullopt, 0}), i64("lid", {0, 1})});
  const DataFrame d = frame({i64("k", {0}), i64("rid", {0})});
  // Only left row 1, the real 0, matches. Row 0 would appear too if a null's stored placeholder
  // were compared.
  EXPECT_EQ(cells(c.join(d, {"k"}, JoinType::Inner), "lid"), (Texts{"1"}));
}

TEST(Join, MultiColumnKeysAreTuples) {
  // Joined with a separator, ("a\0b", "c") and ("a", "b\0c") would collide.
  using namespace std::string_literals;
  const DataFrame a = frame({str("x", {"a\0b"s, "a"}), str("y", {"c", "b\0c"s}), i64("lid", {0, 1})});
  const DataFrame b = frame({str("x", {"a"}), str("y", {"b\0c"s}), i64("rid", {0})});
  const DataFrame out = a.join(b, {"x", "y"}, JoinType::Inner);
  EXPECT_EQ(cells(out, "lid"), (Texts{"1"}));
}

TEST(Join, ResultBeyondMemoryFailsAsAllocation) {
  // 2^17 x 2^17 equal keys: 2^34 result rows, far beyond any machine's memory.
  const std::size_t n = std::size_t{1} << 17;
  // Each input column is only 2^17 * 8 bytes, or 1 MiB, so the inputs fit easily and just the
  // result is too large.
  auto zeros = [&](const char* name) {
    return std::make_unique<Series<std::int64_t>>(name, std::vector<std::int64_t>(n, 0));
  };
  const DataFrame a = DataFrame(columns({zeros("k"), zeros("x")}));
  const DataFrame b = DataFrame(columns({zeros("k"), zeros("y")}));
  // The join must end in a catchable exception, not in a crash or in a row count that has
  // overflowed.
  EXPECT_THROW(a.join(b, {"k"}, JoinType::Inner), base::MemoryLimit);
}

TEST(Join, LargeKeysMatchMultimapReference) {
  // Many distinct keys, duplicates on both sides, hashed (spread integers and
  // strings) and array-coded (dense integers) paths.
  std::mt19937_64 rng(4);
  const std::size_t n = 20000;
  // A spread of 1 gives dense keys from 0 to 14999; the large one scatters the same range of draws
  // over values up to about 1.5e13.
  for (const std::int64_t spread : {std::int64_t{1}, std::int64_t{1000000007}}) {
    std::vector<std::optional<std::int64_t>> lk(n), rk(n), lid(n), rid(n);
    for (std::size_t i = 0; i < n; ++i) {
      // 20000 rows draw from 15000 values, so duplicates are certain on both sides.
      lk[i] = static_cast<std::int64_t>(rng() % 15000) * spread;
      rk[i] = static_cast<std::int64_t>(rng() % 15000) * spread;
      lid[i] = rid[i] = static_cast<std::int64_t>(i);
    }
    const DataFrame l = frame({i64("k", lk), i64("lid", lid)});
    const DataFrame r = frame({i64("k", rk), i64("rid", rid)});
    std::map<std::int64_t, std::vector<std::size_t>> index;
    // Rows are appended in ascending order, which fixes the expected order among several matches
    // of one left row.
    for (std::size_t i = 0; i < n; ++i) index[*rk[i]].push_back(i);
    Texts want_l, want_r;
    for (std::size_t a = 0; a < n; ++a) {
      auto it = index.find(*lk[a]);
      if (it == index.end()) {
        want_l.push_back(std::to_string(a));
        want_r.push_back("<null>");
        continue;
      }
      for (std::size_t b : it->second) {
        want_l.push_back(std::to_string(a));
        want_r.push_back(std::to_string(b));
      }
    }
    // A left join covers both cases at once: matched pairs and left rows whose key is absent on
    // the right.
    const DataFrame out = l.join(r, {"k"}, JoinType::Left);
    EXPECT_EQ(cells(out, "lid"), want_l) << spread;
    EXPECT_EQ(cells(out, "rid"), want_r) << spread;
  }
}

// The reference: nested loops over key tuples of texts, a null (nullopt)
// equal only to a null.
using KeyTuple = std::vector<std::optional<std::string>>;
// Builds the key tuple of one row. Values are compared by displayed text, so an f32 and an f64
// column can be matched, and nullopt keeps a null apart from the text "null".
KeyTuple key_of(const DataFrame& df, const std::vector<std::string>& on, std::size_t row) {
  KeyTuple k;
  for (const auto& n : on) {
    const auto& c = df.column(n);
    k.push_back(c.is_null(row) ? std::nullopt : std::optional<std::string>(c.display_value(row)));
  }
  return k;
}

TEST(Join, MatchesNestedLoopReference) {
  std::mt19937_64 rng(11);
  // As texts, 0 and -0 differ while NaN equals NaN, the opposite of comparing the doubles
  // themselves.
  const std::vector<std::optional<double>> fpool = {0.0, -0.0, kNaN, 1.0, 2.5, std::nullopt};
  // Holds the text "null" beside a real null, and "0" beside the zeros of the other pools, to
  // catch a null that is treated as its text or placeholder.
  const std::vector<std::optional<std::string>> spool = {"a", "b", "null", "0", std::nullopt};
  for (int trial = 0; trial < 40; ++trial) {
    // Sizes run from 0 to 39, so one or both sides may be empty.
    const std::size_t nl = rng() % 40, nr = rng() % 40;
    // Builds one random side with an integer, a float and a text key plus an id column, named by
    // the caller, that holds the row position.
    auto make = [&](std::size_t n, const char* id, bool f32_key) {
      std::vector<std::optional<std::int64_t>> ik, ids;
      std::vector<std::optional<double>> fk;
      std::vector<std::optional<std::string>> sk;
      for (std::size_t i = 0; i < n; ++i) {
        ik.push_back(rng() % 6 == 0 ? std::nullopt : std::optional<std::int64_t>(rng() % 4));
        fk.push_back(fpool[rng() % fpool.size()]);
        sk.push_back(spool[rng() % spool.size()]);
        ids.push_back(static_cast<std::int64_t>(i));
      }
      std::vector<SeriesBox> cols;
      cols.push_back(i64("ik", ik));
      if (f32_key) {
        std::vector<std::optional<float>> f32k;
        // Every number in the pool is exact as a float, so narrowing does not change its text.
        for (auto v : fk) f32k.push_back(v ? std::optional<float>(static_cast<float>(*v)) : std::nullopt);
        cols.push_back(num<float>("fk", f32k));
      } else {
        cols.push_back(f64("fk", fk));
      }
      cols.push_back(str("sk", sk));
      cols.push_back(i64(id, ids));
      return DataFrame(std::move(cols));
    };
    const DataFrame l = make(nl, "lid", false);
    const DataFrame r = make(nr, "rid", trial % 3 == 0);  // f32 against f64: text matching
    const std::vector<std::vector<std::string>> key_sets = {{"ik"}, {"fk"}, {"sk"}, {"ik", "sk"}, {"fk", "sk", "ik"}};
    for (const auto& on : key_sets) {
      for (JoinType how : {JoinType::Inner, JoinType::Left, JoinType::Right, JoinType::Outer}) {
        Texts want_l, want_r;
        // Remembers which right rows found a partner; the others are added after all left rows for
        // Right and Outer.
        std::vector<bool> matched(nr, false);
        for (std::size_t a = 0; a < nl; ++a) {
          bool any = false;
          for (std::size_t b = 0; b < nr; ++b) {
            // Comparing every pair with the left row in the outer loop produces the order the join
            // promises: left order first, then right order within it.
            if (key_of(l, on, a) == key_of(r, on, b)) {
              want_l.push_back(std::to_string(a));
              want_r.push_back(std::to_string(b));
              matched[b] = any = true;
            }
          }
          if (!any && (how == JoinType::Left || how == JoinType::Outer)) {
            want_l.push_back(std::to_string(a));
            want_r.push_back("<null>");
          }
        }
        if (how == JoinType::Right || how == JoinType::Outer) {
          for (std::size_t b = 0; b < nr; ++b) {
            if (!matched[b]) want_l.push_back("<null>"), want_r.push_back(std::to_string(b));
          }
        }
        const DataFrame out = l.join(r, on, how);
        // ASSERT, since the key check below uses want_l and want_r to look up rows for the joined
        // output.
        ASSERT_EQ(cells(out, "lid"), want_l) << "trial " << trial << " on " << on[0];
        ASSERT_EQ(cells(out, "rid"), want_r) << "trial " << trial << " on " << on[0];
        // Key cells come from the side the row exists on.
        const auto keys = cells(out, on[0]);
        for (std::size_t i = 0; i < keys.size(); ++i) {
          // Matched and left-only rows are checked against the left table. Only right-only rows
          // take their key from the right.
          const bool from_left = want_l[i] != "<null>";
          const DataFrame& side = from_left ? l : r;
          // Ids equal row positions, so the expected id text converts straight into a row number
          // of its side.
          const std::size_t row = std::stoul(from_left ? want_l[i] : want_r[i]);
          // Comparing displayed cells also works when f32 and f64 keys have turned into a text
          // column.
          EXPECT_EQ(keys[i], cells(side, on[0])[row]);
        }
      }
    }
  }
}

}  // namespace
