// The cgroup part of the memory budget, over fake copies of the files the
// kernel shows (/proc/self/cgroup, /proc/self/mountinfo and the cgroup mounts).
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/memory.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr const char* kNoLimitV1 = "9223372036854771712";

class FakeTree {
 public:
  FakeTree() {
    std::string pattern = (fs::temp_directory_path() / "cgroup-room-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
  }
  ~FakeTree() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  FakeTree(const FakeTree&) = delete;
  FakeTree& operator=(const FakeTree&) = delete;

  void write(const std::string& path, const std::string& text) const {
    const fs::path full = root_ + path;
    fs::create_directories(full.parent_path());
    std::ofstream(full) << text;
  }
  // A group's limit, usage and statistics (file cache lines only).
  void v1_group(const std::string& dir, const std::string& limit, std::uint64_t usage, std::uint64_t inactive,
                std::uint64_t active) const {
    write(dir + "/memory.limit_in_bytes", limit + "\n");
    write(dir + "/memory.usage_in_bytes", std::to_string(usage) + "\n");
    write(dir + "/memory.stat", "cache 1\nrss 2\ninactive_file 0\nactive_file 0\ntotal_cache 1\ntotal_rss 2\n"
                                "total_inactive_file " + std::to_string(inactive) +
                                    "\ntotal_active_file " + std::to_string(active) + "\n");
  }
  void v2_group(const std::string& dir, const std::string& max, std::uint64_t current, std::uint64_t inactive,
                std::uint64_t active) const {
    write(dir + "/memory.max", max + "\n");
    write(dir + "/memory.current", std::to_string(current) + "\n");
    write(dir + "/memory.stat", "anon 5\nfile 9\nshmem 4\ninactive_anon 3\nactive_anon 2\ninactive_file " +
                                    std::to_string(inactive) + "\nactive_file " + std::to_string(active) + "\n");
  }
  std::uint64_t room() const { return base::cgroup_room(root_); }

 private:
  std::string root_;
};

const char* kMountsV1 =
    "32 23 0:29 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "33 32 0:30 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
    "36 32 0:33 / /sys/fs/cgroup/memory rw,relatime shared:9 - cgroup cgroup rw,memory\n"
    "42 32 0:39 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
const char* kCgroupV1 = "4:memory:/jobs/job7\n1:cpu,cpuacct:/\n0::/\n";

// Under v1, the limit of the process's own group, and of each parent, counts,
// not only the mount's root; file cache, active or not, is room.
TEST(CgroupRoom, V1ReadsTheOwnGroupAndItsParents) {
  FakeTree t;
  t.write("/proc/self/cgroup", kCgroupV1);
  t.write("/proc/self/mountinfo", kMountsV1);
  t.v1_group("/sys/fs/cgroup/memory", kNoLimitV1, 900 * kMiB, 0, 0);
  t.v1_group("/sys/fs/cgroup/memory/jobs", kNoLimitV1, 300 * kMiB, 0, 0);
  t.v1_group("/sys/fs/cgroup/memory/jobs/job7", std::to_string(512 * kMiB), 200 * kMiB, 20 * kMiB, 30 * kMiB);
  // 512 - (200 - 20 - 30)
  EXPECT_EQ(t.room(), 362 * kMiB);

  // A parent with less room left wins.
  t.v1_group("/sys/fs/cgroup/memory/jobs", std::to_string(400 * kMiB), 300 * kMiB, 0, 10 * kMiB);
  EXPECT_EQ(t.room(), 110 * kMiB);

  // Nor is a group's room below zero when it holds more than its limit.
  t.v1_group("/sys/fs/cgroup/memory/jobs", std::to_string(100 * kMiB), 300 * kMiB, 0, 0);
  EXPECT_EQ(t.room(), 0u);
}

TEST(CgroupRoom, V1MountShowingOnlyTheOwnGroup) {
  // A container's mount whose root is its own group: the group's path from
  // /proc/self/cgroup is the mount's root.
  FakeTree t;
  t.write("/proc/self/cgroup", "5:memory:/docker/abc\n");
  t.write("/proc/self/mountinfo", "36 32 0:33 /docker/abc /sys/fs/cgroup/memory ro - cgroup cgroup rw,memory\n");
  t.v1_group("/sys/fs/cgroup/memory", std::to_string(256 * kMiB), 100 * kMiB, 0, 6 * kMiB);
  EXPECT_EQ(t.room(), 162 * kMiB);

  // A path outside what the mount shows: the mount's root is read.
  t.write("/proc/self/cgroup", "5:memory:/elsewhere/xyz\n");
  EXPECT_EQ(t.room(), 162 * kMiB);
}

TEST(CgroupRoom, V2ReadsEachAncestorAndCountsActiveFileCacheAsRoom) {
  FakeTree t;
  t.write("/proc/self/cgroup", "0::/user.slice/app.scope\n");
  t.write("/proc/self/mountinfo", "30 23 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw,nsdelegate\n");
  t.v2_group("/sys/fs/cgroup/user.slice/app.scope", std::to_string(1024 * kMiB), 700 * kMiB, 100 * kMiB,
             200 * kMiB);
  t.v2_group("/sys/fs/cgroup/user.slice", "max", 5000 * kMiB, 0, 0);
  // 1024 - (700 - 100 - 200)
  EXPECT_EQ(t.room(), 624 * kMiB);
  t.v2_group("/sys/fs/cgroup/user.slice", std::to_string(2048 * kMiB), 1900 * kMiB, 0, 48 * kMiB);
  EXPECT_EQ(t.room(), 196 * kMiB);
}

TEST(CgroupRoom, NoLimitAnywhere) {
  FakeTree t;
  t.write("/proc/self/cgroup", kCgroupV1);
  t.write("/proc/self/mountinfo", kMountsV1);
  t.v1_group("/sys/fs/cgroup/memory", kNoLimitV1, 900 * kMiB, 0, 0);
  t.v1_group("/sys/fs/cgroup/memory/jobs/job7", kNoLimitV1, 200 * kMiB, 0, 0);
  EXPECT_EQ(t.room(), UINT64_MAX);
  // Nothing readable at all.
  FakeTree empty;
  EXPECT_EQ(empty.room(), UINT64_MAX);
}

TEST(CgroupRoom, WithoutMountinfoTheUsualMountsAreRead) {
  FakeTree t;
  t.write("/proc/self/cgroup", "7:memory:/a/b\n");
  t.v1_group("/sys/fs/cgroup/memory/a", std::to_string(64 * kMiB), 60 * kMiB, 0, 0);
  EXPECT_EQ(t.room(), 4 * kMiB);
}

}  // namespace
