// What Python cannot reach of the query reader: the typed column buffer and
// the connection's life.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ondrel_io/error.hpp"
#include "ondrel_io/sql/column_data.hpp"
#include "ondrel_io/sql/sqlite.hpp"
#include "base/fault.hpp"

using ondrel_frame::DType;
using ondrel_io::IoError;
using ondrel_io::sql::ColumnData;
using ondrel_io::sql::sqlite::SqliteConnection;

TEST(ColumnData, PushesOfAnotherKindAreInternalFaults) {
  ColumnData c(ColumnData::Kind::Int);
  c.push_int(1);
  c.push_null();
  EXPECT_THROW(c.push_str("x"), base::InternalFault);
  EXPECT_THROW(c.push_real(1.0), base::InternalFault);
  auto s = std::move(c).into_series("n");
  EXPECT_EQ(s->dtype(), DType::I64);
  EXPECT_EQ(s->len(), 2u);
  EXPECT_TRUE(s->is_null(1));
}

TEST(ColumnData, BuildDataFrameReportsRepeatedNamesAsFrameErrors) {
  std::vector<ColumnData> cols;
  cols.emplace_back(ColumnData::Kind::Text);
  cols.emplace_back(ColumnData::Kind::Text);
  try {
    (void)ondrel_io::sql::build_dataframe({"a", "a"}, std::move(cols));
    FAIL() << "no error";
  } catch (const IoError& e) {
    EXPECT_EQ(e.kind(), IoError::Kind::FrameError);
  }
}

// A failed query leaves the connection usable, and one connection serves
// several queries. The database is read-only, the in-memory one too: a
// statement that would write fails and changes nothing.
TEST(SqliteConnection, ServesQueriesAfterAFailureAndNeverWrites) {
  SqliteConnection db = SqliteConnection::open(":memory:");
  EXPECT_THROW((void)db.read_sql("SELECT * FROM missing"), IoError);
  try {
    (void)db.read_sql("CREATE TABLE t (a)");
    FAIL() << "no error";
  } catch (const IoError& e) {
    EXPECT_EQ(std::string(e.what()), "SQL error: attempt to write a readonly database");
  }
  const auto df = db.read_sql("SELECT column1 AS a FROM (VALUES (1), ('x'))");
  EXPECT_EQ(df.dtypes(), std::vector<DType>{DType::Str});
  EXPECT_EQ(df.column("a").display_value(0), "1");
  SqliteConnection moved = std::move(db);
  EXPECT_EQ(moved.read_sql("SELECT count(*) AS n FROM sqlite_master").column("n").display_value(0), "0");
}

TEST(SqliteConnection, AMissingFileIsRefusedByName) {
  const std::string path = "/nonexistent-dir-of-the-test/missing.db";
  try {
    (void)SqliteConnection::open(path);
    FAIL() << "no error";
  } catch (const IoError& e) {
    EXPECT_EQ(std::string(e.what()), "SQL error: unable to open database file: " + path);
  }
}
