#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "../counting_host.hpp"
#include "base/file.hpp"

namespace {

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/base-file-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override {
    ::unlink(path("f").c_str());
    ::rmdir(dir_.c_str());
  }
  std::string path(const char* name) const { return dir_ + "/" + name; }

  static long size_of(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
  }
  // A file at p holding n bytes, its descriptor still open for writing.
  static base::file::Opened written(const std::string& p, std::size_t n) {
    base::file::Opened f = base::file::create_for_writing(p);
    const std::string bytes(n, 'x');
    EXPECT_EQ(::write(f.fd, bytes.data(), bytes.size()), static_cast<ssize_t>(n));
    return f;
  }

  std::string dir_;
};

void on_tick(int) {}

// SIGALRM every 50 ms to a handler installed without SA_RESTART, as the
// Python interpreter installs its own: a call that waits returns EINTR.
class Ticks {
 public:
  Ticks() {
    struct sigaction sa {};
    sa.sa_handler = on_tick;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGALRM, &sa, &old_);
    const itimerval every{{0, 50'000}, {0, 50'000}};
    ::setitimer(ITIMER_REAL, &every, nullptr);
  }
  ~Ticks() {
    const itimerval off{};
    ::setitimer(ITIMER_REAL, &off, nullptr);
    ::sigaction(SIGALRM, &old_, nullptr);
  }
  Ticks(const Ticks&) = delete;
  Ticks& operator=(const Ticks&) = delete;

 private:
  struct sigaction old_ {};
};

}  // namespace

TEST_F(FileTest, AnOpenWaitingForTheFifosOtherEndAsksTheHostBeforeItAndAfterEachSignal) {
  // Question 1 comes before the open; the host's "go on" after a signal
  // sends the open back to its wait, and only its "stop" ends it.
  const std::string p = path("f");
  ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
  for (int stop : {1, 3}) {
    for (int flags : {O_RDONLY, O_WRONLY | O_CREAT | O_TRUNC}) {
      Ticks ticks;
      counting_host::Host host(stop);
      const base::file::Opened f = base::file::open_with(p, flags);
      EXPECT_TRUE(f.cancelled) << stop << " " << flags;
      EXPECT_EQ(f.fd, -1) << stop << " " << flags;
      EXPECT_EQ(f.os_error, 0) << stop << " " << flags;
      EXPECT_EQ(counting_host::asked, stop) << stop << " " << flags;
    }
  }
  // stopped before its open, a writer creates nothing
  {
    counting_host::Host host(1);
    EXPECT_TRUE(base::file::create_for_writing(path("g")).cancelled);
  }
  EXPECT_EQ(size_of(path("g")), -1);
  // a host that never stops leaves a file that opens at once alone
  counting_host::Host host(0);
  const base::file::Opened g = base::file::create_for_writing(path("g"));
  EXPECT_TRUE(g.ok());
  EXPECT_FALSE(g.cancelled);
  EXPECT_EQ(counting_host::asked, 1);
  ::close(g.fd);
  ::unlink(path("g").c_str());
}

TEST_F(FileTest, AReadWaitingForBytesAsksTheHostAfterEachSignal) {
  // The FIFO is held open at both ends and nothing is written to it.
  const std::string p = path("f");
  ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
  const int both = ::open(p.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(both, 0);
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  char c = 0;
  {
    Ticks ticks;
    counting_host::Host host(2);
    const base::file::Transfer r = base::file::read_some(fd, &c, 1);
    EXPECT_EQ(r.outcome, base::file::Transfer::cancelled);
    EXPECT_EQ(counting_host::asked, 2);
  }
  // bytes that are there are read without a question
  ASSERT_EQ(::write(both, "z", 1), 1);
  counting_host::Host host(1);
  const base::file::Transfer r = base::file::read_some(fd, &c, 1);
  EXPECT_EQ(r.outcome, base::file::Transfer::moved);
  EXPECT_EQ(r.n, 1u);
  EXPECT_EQ(c, 'z');
  EXPECT_EQ(counting_host::asked, 0);
  ::close(fd);
  ::close(both);
}

TEST_F(FileTest, ReplacedTellsWhetherTheOpenTruncatedAFileThatWasThere) {
  const std::string p = path("f");
  base::file::Opened fresh = base::file::create_for_writing(p);
  ASSERT_TRUE(fresh.ok());
  EXPECT_FALSE(fresh.replaced);
  ::close(fresh.fd);
  // an empty file is truncated (and written out at its close) all the same
  for (std::size_t n : {0, 5}) {
    ::close(written(p, n).fd);
    base::file::Opened again = base::file::create_for_writing(p);
    EXPECT_TRUE(again.replaced) << n;
    EXPECT_EQ(size_of(p), 0);
    ::close(again.fd);
  }
  EXPECT_FALSE(base::file::create_for_writing(path("missing/f")).replaced);
}

TEST_F(FileTest, AReplacedFileHoldsOnlyTheNewBytesWhileTheDiskStillWritesTheOld) {
  // Each round writes 48 MiB handed to the disk as they go, then replaces
  // them at once with a few bytes, the descriptor closed first or last.
  const std::string p = path("f");
  std::string block(std::size_t{6} << 20, 'o');
  for (int round = 0; round < 4; ++round) {
    base::file::Opened f = base::file::create_for_writing(p);
    ASSERT_TRUE(f.ok());
    base::file::WriteOut out(true);
    for (int i = 0; i < 8; ++i) {
      ASSERT_EQ(base::file::write_pieces(f.fd, block.data(), block.size(), out).outcome,
                base::file::WriteResult::all);
    }
    if (round % 2 == 0) ::close(f.fd);
    base::file::Opened g = base::file::create_for_writing(p);
    if (round % 2 == 1) ::close(f.fd);
    ASSERT_TRUE(g.ok());
    EXPECT_TRUE(g.replaced);
    const std::string fresh = "new " + std::to_string(round);
    ASSERT_EQ(::write(g.fd, fresh.data(), fresh.size()), static_cast<ssize_t>(fresh.size()));
    ::close(g.fd);
    std::string back(64, '\0');
    const int fd = ::open(p.c_str(), O_RDONLY);
    back.resize(static_cast<std::size_t>(::read(fd, back.data(), back.size())));
    ::close(fd);
    EXPECT_EQ(back, fresh) << round;
  }
}

TEST_F(FileTest, WriteOutKeepsEveryByteOfAFileOrAPipe) {
  // a replaced file handed to the disk as it is written, and a pipe, on which
  // the hand-off is refused and turned off
  const std::string p = path("f");
  ::close(written(p, 1).fd);
  base::file::Opened f = base::file::create_for_writing(p);
  ASSERT_TRUE(f.replaced);
  base::file::WriteOut out(f.replaced);
  std::string piece(3 << 20, '\0');
  for (int i = 0; i < 8; ++i) {
    piece.assign(piece.size(), static_cast<char>('a' + i));
    ASSERT_EQ(::write(f.fd, piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
    out.wrote(f.fd, piece.size());
  }
  ::close(f.fd);
  EXPECT_EQ(size_of(p), 8L * (3 << 20));
  const int fd = ::open(p.c_str(), O_RDONLY);
  for (int i = 0; i < 8; ++i) {
    char c = 0;
    ASSERT_EQ(::pread(fd, &c, 1, static_cast<off_t>(i) * (3 << 20) + (3 << 20) - 1), 1);
    EXPECT_EQ(c, 'a' + i);
  }
  ::close(fd);

  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  base::file::WriteOut piped(true);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(::write(ends[1], "abcd", 4), 4);
    piped.wrote(ends[1], std::size_t{8} << 20);  // past the span: the pipe refuses the hand-off
  }
  ::close(ends[1]);
  char got[13] = {};
  EXPECT_EQ(::read(ends[0], got, 12), 12);
  EXPECT_STREQ(got, "abcdabcdabcd");
  ::close(ends[0]);
}

TEST_F(FileTest, WritePiecesAsksTheHostBetweenPiecesOfTheBoundedSize) {
  // four pieces, the last one short: three questions, and a stop at the second
  // leaves exactly two whole pieces in the file
  const std::size_t piece = base::file::kWritePiece;
  std::string bytes(3 * piece + 5, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / piece);
  for (int stop : {0, 2}) {
    const std::string p = path("f");
    base::file::Opened f = base::file::create_for_writing(p);
    ASSERT_TRUE(f.ok());
    base::file::WriteOut out(f.replaced);
    base::file::WriteResult r;
    {
      counting_host::Host host(stop);
      r = base::file::write_pieces(f.fd, bytes.data(), bytes.size(), out);
    }
    ::close(f.fd);
    const std::size_t kept = stop == 0 ? bytes.size() : stop * piece;
    EXPECT_EQ(r.outcome, stop == 0 ? base::file::WriteResult::all : base::file::WriteResult::cancelled) << stop;
    EXPECT_EQ(counting_host::asked, stop == 0 ? 3 : stop) << stop;
    EXPECT_EQ(out.written(), kept) << stop;
    std::string back(kept + 1, '\0');
    const int fd = ::open(p.c_str(), O_RDONLY);
    ASSERT_EQ(::read(fd, back.data(), back.size()), static_cast<ssize_t>(kept)) << stop;
    ::close(fd);
    EXPECT_EQ(back.substr(0, kept), bytes.substr(0, kept)) << stop;
  }
}

TEST_F(FileTest, AFailedWriteIsReportedWithItsCause) {
  int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (fd < 0) GTEST_SKIP() << "no /dev/full";
  base::file::WriteOut out(false);
  const std::string bytes(std::size_t{9} << 20, 'x');
  const base::file::WriteResult r = base::file::write_pieces(fd, bytes.data(), bytes.size(), out);
  EXPECT_EQ(r.outcome, base::file::WriteResult::failed);
  EXPECT_EQ(r.os_error, ENOSPC);
  EXPECT_EQ(out.written(), 0u);
  ::close(fd);
}
