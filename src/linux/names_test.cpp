// Unit tests of the naming of directories: the path learned by climbing, as
// where there is no /proc, against the one the kernel gives, across a mount
// point where the process may mount. What they cannot show: a /proc that is
// missing for the whole process, which the black-box tests' chroot shows.

#include "names.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

namespace {

class Names : public testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    root_ = std::string(tmp != nullptr ? tmp : "/tmp") + "/names_test.XXXXXX";
    ASSERT_NE(mkdtemp(root_.data()), nullptr);
  }
  void TearDown() override {
    if (mounted_) umount2((root_ + "/m").c_str(), MNT_DETACH);
    for (const char* name : {"/a/b/c", "/a/b", "/a", "/m/d", "/m", ""}) {
      rmdir((root_ + name).c_str());
    }
  }

  // The path climbing gives of the directory at path, or "" where it fails.
  static std::string Climbed(const std::string& path, std::size_t size) {
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return "open failed";
    char named[PATH_MAX] = {};
    const bool ok = PathByClimbing(fd, named, size);
    close(fd);
    return ok ? named : "";
  }

  static std::string Real(const std::string& path) {
    char real[PATH_MAX];
    return realpath(path.c_str(), real) != nullptr ? real : "";
  }

  std::string root_;
  bool mounted_ = false;
};

TEST_F(Names, ClimbingNamesADirectoryAsTheKernelDoes) {
  ASSERT_EQ(mkdir((root_ + "/a").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((root_ + "/a/b").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((root_ + "/a/b/c").c_str(), 0755), 0);
  for (const char* name : {"", "/a", "/a/b/c"}) {
    EXPECT_EQ(Climbed(root_ + name, PATH_MAX), Real(root_ + name)) << name;
  }
  EXPECT_EQ(Climbed("/", PATH_MAX), "/");
  // The path and its zero, and not a byte less.
  const std::string deep = Real(root_ + "/a/b/c");
  EXPECT_EQ(Climbed(deep, deep.size() + 1), deep);
  EXPECT_EQ(Climbed(deep, deep.size()), "");
}

TEST_F(Names, ClimbingCrossesAMountPoint) {
  ASSERT_EQ(mkdir((root_ + "/m").c_str(), 0755), 0);
  // In a mount namespace of the test's own, where nothing it mounts is
  // seen outside.
  if (unshare(CLONE_NEWNS) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("names_test", (root_ + "/m").c_str(), "tmpfs", 0, nullptr) != 0) {
    GTEST_SKIP() << "no mount namespace of its own, with a tmpfs in it";
  }
  mounted_ = true;
  ASSERT_EQ(mkdir((root_ + "/m/d").c_str(), 0755), 0);
  EXPECT_EQ(Climbed(root_ + "/m", PATH_MAX), Real(root_ + "/m"));
  EXPECT_EQ(Climbed(root_ + "/m/d", PATH_MAX), Real(root_ + "/m/d"));
}

TEST_F(Names, ARemovedDirectoryHasNoName) {
  const std::string gone = root_ + "/a";
  ASSERT_EQ(mkdir(gone.c_str(), 0755), 0);
  const int fd = open(gone.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(rmdir(gone.c_str()), 0);
  char named[PATH_MAX] = {};
  EXPECT_FALSE(DirectoryPath(fd, named, sizeof named));
  close(fd);
}

}  // namespace
