#include "ondrel_io/sql/sqlite.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <new>
#include <string>
#include <span>
#include <utility>
#include <vector>

#include "base/cancel.hpp"
#include "base/memory.hpp"
#include "base/utf8.hpp"
#include "ondrel_io/error.hpp"
#include "ondrel_io/internal/growth_budget.hpp"
#include "ondrel_io/sql/column_data.hpp"

namespace ondrel_io::sql::sqlite {

namespace {

// Neither opening creates a file: a missing one is refused. Reads open
// read-only; read-write serves a URI that asks for it and the rollback of a
// journal a crashed writer left. URI names accepted; no mutex of its own.
constexpr int kReadOnly = SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
constexpr int kReadWrite = SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
constexpr int kBusyTimeoutMs = 5000;

std::string errmsg(::sqlite3* db) { return std::string(::sqlite3_errmsg(db)); }

// Finalizes the statement when the query ends, on every path.
struct Statement {
  ::sqlite3_stmt* p = nullptr;
  ~Statement() { ::sqlite3_finalize(p); }
};

// Lets a long statement be stopped from outside (Ctrl-C): SQLite calls back
// every kProgressSteps steps of its virtual machine (well under a millisecond)
// and a request interrupts the running step, which then ends the query with
// base::Cancelled.
class CancelWatch {
 public:
  explicit CancelWatch(::sqlite3* db) : db_(db) { ::sqlite3_progress_handler(db_, kProgressSteps, &on_progress, this); }
  ~CancelWatch() { ::sqlite3_progress_handler(db_, 0, nullptr, nullptr); }
  CancelWatch(const CancelWatch&) = delete;
  CancelWatch& operator=(const CancelWatch&) = delete;
  bool cancelled() const noexcept { return cancelled_; }

 private:
  static constexpr int kProgressSteps = 10000;
  static int on_progress(void* self) noexcept {
    auto* w = static_cast<CancelWatch*>(self);
    if (!w->cancelled_) w->cancelled_ = base::cancel_requested();
    return w->cancelled_ ? 1 : 0;
  }
  ::sqlite3* db_;
  bool cancelled_ = false;
};

// The row's values into the result columns, counting in `budget` the bytes
// they take there (a class byte and an 8-byte payload per value, and for a
// text or blob its bytes and their end offset).
void read_row(::sqlite3_stmt* st, std::vector<ResultColumn>& cols, internal::GrowthBudget& budget) {
  for (int c = 0; c < static_cast<int>(cols.size()); ++c) {
    ResultColumn& col = cols[static_cast<std::size_t>(c)];
    std::uint64_t bytes = 9;
    switch (::sqlite3_column_type(st, c)) {
      case SQLITE_INTEGER: col.push_integer(::sqlite3_column_int64(st, c)); break;
      case SQLITE_FLOAT: col.push_real(::sqlite3_column_double(st, c)); break;
      case SQLITE_TEXT: {
        const auto* p = reinterpret_cast<const char*>(::sqlite3_column_text(st, c));
        const int n = ::sqlite3_column_bytes(st, c);
        col.push_text(p ? std::string_view(p, static_cast<std::size_t>(n)) : std::string_view());
        bytes += static_cast<std::uint64_t>(n) + sizeof(std::size_t);
        break;
      }
      case SQLITE_BLOB: {
        const auto* p = static_cast<const std::uint8_t*>(::sqlite3_column_blob(st, c));
        const int n = ::sqlite3_column_bytes(st, c);
        col.push_blob(p ? std::span<const std::uint8_t>(p, static_cast<std::size_t>(n))
                        : std::span<const std::uint8_t>());
        bytes += static_cast<std::uint64_t>(n) + sizeof(std::size_t);
        break;
      }
      default: col.push_null(); break;
    }
    budget.add(static_cast<std::size_t>(c), bytes);
  }
  budget.end_row();
}


// A URI ("file:...") with a "mode" parameter that asks for writing: "rw", or
// "rwc", which asks to create a missing file as well and is rewritten to
// "rw" (SQLite would refuse it under flags without create). A mode written
// with escapes is not seen here and meets the read-only flags, which refuse
// it; either way nothing is created.
bool uri_asks_to_write(std::string& name) {
  if (!name.starts_with("file:")) return false;
  const std::size_t end = std::min(name.find('#'), name.size());
  const std::size_t query = name.find('?');
  if (query == std::string::npos || query >= end) return false;
  bool write = false;
  std::string out = name.substr(0, query + 1);
  for (std::size_t at = query + 1;;) {
    const std::size_t next = std::min(name.find('&', at), end);
    std::string_view param = std::string_view(name).substr(at, next - at);
    if (param == "mode=rw" || param == "mode=rwc") {
      write = true;
      param = "mode=rw";
    }
    out += param;
    if (next == end) break;
    out += '&';
    at = next + 1;
  }
  out += name.substr(end);
  name = std::move(out);
  return write;
}

// The system's file layer for SQLite, refusing to open a FIFO (CANTOPEN):
// SQLite's own open of one waits for a process at its other end for ever, and
// after each signal goes back to the wait without asking the host, so Ctrl-C
// could not end it; and a FIFO could never be read as a database, whose pages
// SQLite reads at their offsets. Every other call goes to the system's layer
// as it is.
::sqlite3_vfs* system_vfs = nullptr;

int open_refusing_fifos(::sqlite3_vfs*, const char* name, ::sqlite3_file* file, int flags, int* out_flags) {
  struct stat st {};
  if (name != nullptr && ::stat(name, &st) == 0 && S_ISFIFO(st.st_mode)) return SQLITE_CANTOPEN;
  return system_vfs->xOpen(system_vfs, name, file, flags, out_flags);
}

const char* fifo_refusing_vfs() {
  static const char* const name = [] {
    static ::sqlite3_vfs vfs;
    ::sqlite3_initialize();
    system_vfs = ::sqlite3_vfs_find(nullptr);
    vfs = *system_vfs;
    vfs.zName = "dizidoda-refusing-fifos";
    vfs.xOpen = &open_refusing_fifos;
    ::sqlite3_vfs_register(&vfs, 0);
    return vfs.zName;
  }();
  return name;
}

::sqlite3* open_database(const std::string& name, const std::string& shown, int flags) {
  ::sqlite3* db = nullptr;
  const int rc = ::sqlite3_open_v2(name.c_str(), &db, flags, fifo_refusing_vfs());
  if (rc != SQLITE_OK) {
    std::string msg = db ? errmsg(db) : std::string(::sqlite3_errstr(rc));
    if ((rc & 0xff) == SQLITE_CANTOPEN) msg += ": " + shown;
    ::sqlite3_close(db);
    throw IoError::sql(std::move(msg));
  }
  ::sqlite3_extended_result_codes(db, 1);
  ::sqlite3_busy_timeout(db, kBusyTimeoutMs);
  return db;
}

// Starts a read of the database. A journal that a writer killed inside its
// transaction left (a hot journal), or a write-ahead log to recover, stops a
// read-only connection there; other failures are left to the query, which
// reports them.
bool needs_recovery(::sqlite3* db) {
  Statement st;
  int rc = ::sqlite3_prepare_v2(db, "PRAGMA schema_version", -1, &st.p, nullptr);
  if (rc == SQLITE_OK && st.p) rc = ::sqlite3_step(st.p);
  return rc == SQLITE_READONLY_ROLLBACK || rc == SQLITE_READONLY_RECOVERY || rc == SQLITE_READONLY_CANTINIT ||
         (rc & 0xff) == SQLITE_CANTOPEN;
}

}  // namespace

SqliteConnection SqliteConnection::open(const std::string& path) {
  if (const auto nul = path.find('\0'); nul != std::string::npos) {
    throw IoError::sql("nul byte found in provided data at position: " + std::to_string(nul));
  }
  std::string name = path;
  if (uri_asks_to_write(name)) return SqliteConnection(open_database(name, path, kReadWrite));
  ::sqlite3* db = open_database(name, path, kReadOnly);
  if (needs_recovery(db)) {
    // A read-write connection rolls the journal back (or recovers the log) as
    // it starts reading; then the database is read read-only as any other.
    ::sqlite3_close(db);
    ::sqlite3* writer = open_database(name, path, kReadWrite);
    needs_recovery(writer);
    ::sqlite3_close(writer);
    db = open_database(name, path, kReadOnly);
  }
  return SqliteConnection(db);
}

SqliteConnection& SqliteConnection::operator=(SqliteConnection&& other) noexcept {
  if (this != &other) {
    ::sqlite3_close(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

SqliteConnection::~SqliteConnection() { ::sqlite3_close(db_); }

ondrel_frame::DataFrame SqliteConnection::read_sql(std::string_view query) const {
  if (query.size() > static_cast<std::size_t>(INT_MAX)) throw IoError::sql("string or blob too big");
  Statement st;
  if (::sqlite3_prepare_v3(db_, query.data(), static_cast<int>(query.size()), 0, &st.p, nullptr) != SQLITE_OK) {
    std::string msg = errmsg(db_);
    if (const int at = ::sqlite3_error_offset(db_); at >= 0) {
      msg += " in ";
      msg += query;
      msg += " at offset " + std::to_string(at);
    }
    throw IoError::sql(std::move(msg));
  }
  // Only white space or comments: no statement, no rows, no columns.
  if (st.p == nullptr) return ondrel_frame::DataFrame();

  const int ncols = ::sqlite3_column_count(st.p);
  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(ncols));
  for (int c = 0; c < ncols; ++c) {
    const char* name = ::sqlite3_column_name(st.p, c);
    if (name == nullptr) throw IoError::sql("out of memory");
    names.push_back(base::utf8::lossy(name));
  }
  if (const int params = ::sqlite3_bind_parameter_count(st.p); params > 0) {
    throw IoError::sql("Wrong number of parameters passed to query. Got 0, needed " + std::to_string(params));
  }

  std::vector<ResultColumn> cols(static_cast<std::size_t>(ncols));
  const CancelWatch watch(db_);
  internal::GrowthBudget budget("a query result");
  base::CancelCounter cancel(1024);
  for (;;) {
    const int rc = ::sqlite3_step(st.p);
    if (rc == SQLITE_ROW) {
      try {
        read_row(st.p, cols, budget);
      } catch (const std::bad_alloc&) {
        // What the budget's margin missed: the system's refusal, with the size.
        throw base::MemoryLimit(budget.text() + " does not fit in memory");
      }
      cancel.add();
      continue;
    }
    if (rc == SQLITE_DONE) break;
    std::string msg = errmsg(db_);
    ::sqlite3_reset(st.p);
    if (watch.cancelled()) throw base::Cancelled();
    throw IoError::sql(std::move(msg));
  }
  if (::sqlite3_reset(st.p) != SQLITE_OK) throw IoError::sql(errmsg(db_));

  std::vector<ColumnData> data;
  data.reserve(cols.size());
  const bool no_rows = cols.empty() || cols.front().size() == 0;
  try {
    for (const auto& c : cols) {
      base::check_cancel();
      data.push_back(no_rows ? ColumnData(ColumnData::Kind::Text) : c.to_column_data());
    }
  } catch (const std::bad_alloc&) {
    throw base::MemoryLimit("the table of " + budget.text() + " does not fit in memory");
  }
  return build_dataframe(std::move(names), std::move(data));
}

}  // namespace ondrel_io::sql::sqlite
