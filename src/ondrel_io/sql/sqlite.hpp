#pragma once
// Queries of SQLite databases; the rows become a table.
#include <string>
#include <string_view>

#include "ondrel_frame/dataframe/dataframe.hpp"

struct sqlite3;

namespace ondrel_io::sql::sqlite {

// One open database connection, closed on destruction. One caller at a time:
// the connection has no lock of its own.
class SqliteConnection {
 public:
  // Opens the database read-only: a missing file is refused with its name,
  // never created, and statements that would write fail. URI file names
  // ("file:...") and the special names (":memory:", "") keep their meaning; a
  // URI whose mode is "rw" or "rwc" opens an existing file read-write, and
  // never creates a missing one either. A journal that a writer killed inside
  // its transaction left is rolled back first (through a read-write
  // connection, which creates nothing), so the committed rows read as before
  // the crash. Locked databases are waited for up to five seconds. Throws
  // IoError (Sql).
  static SqliteConnection open(const std::string& path);

  SqliteConnection(SqliteConnection&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  SqliteConnection& operator=(SqliteConnection&& other) noexcept;
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;
  ~SqliteConnection();

  // Runs the first statement of `query` (the rest of the text is ignored) and
  // returns its rows; a statement with parameters is refused, as no values are
  // bound. Without rows every result column is an empty text column; with
  // rows each column's type follows its values (see ResultColumn). Throws
  // IoError (Sql, FrameError); the connection stays usable.
  ondrel_frame::DataFrame read_sql(std::string_view query) const;

 private:
  explicit SqliteConnection(::sqlite3* db) noexcept : db_(db) {}
  ::sqlite3* db_;
};

}  // namespace ondrel_io::sql::sqlite
