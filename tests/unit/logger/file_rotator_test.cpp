/*
 * Drives the file rotator in a real temporary directory. Construction creates the parent
 * directories; the first write creates the file. It rotates after the write that crosses the size
 * limit, or once the file is older than the age limit, shifting numbered copies up and keeping
 * four. A failed rename, remove or open is reported naming that step, and the next write recovers.
 * Files lists the log directory sorted, so expectations have a fixed order.
 */
#include "logger/file_rotator.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using logger::NewFileRotator;

class FileRotatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the X's in place, so the template must be a writable array.
    char tmpl[] = "/tmp/velkor-rot-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    base_ = dir_ + "/logs/app.log";
  }
  // Write permission is restored first, because a test may leave the log directory read-only and
  // remove_all would then fail.
  void TearDown() override {
    ::chmod((dir_ + "/logs").c_str(), 0755);
    fs::remove_all(dir_);
  }
  static std::string Read(const std::string& p) {
    std::ifstream f(p);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  static void Write(const std::string& p, const std::string& s) { std::ofstream(p) << s; }
  std::vector<std::string> Files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_ + "/logs")) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string dir_, base_;
};

// Long enough that age never causes a rotation within a test.
constexpr utils::Duration kLong = 1000 * utils::kHour;

TEST_F(FileRotatorTest, CreatesTheDirectoryButNotTheFile) {
  auto r = NewFileRotator(dir_ + "/logs/deeper/x.log", 100, kLong);
  EXPECT_TRUE(fs::is_directory(dir_ + "/logs/deeper"));
  EXPECT_FALSE(fs::exists(dir_ + "/logs/deeper/x.log"));
  ASSERT_TRUE(r->Write("line\n"));
  EXPECT_EQ(Read(dir_ + "/logs/deeper/x.log"), "line\n");
}

TEST_F(FileRotatorTest, RotatesAfterTheLineThatCrossesTheLimit) {
  auto r = NewFileRotator(base_, 10, kLong);
  ASSERT_TRUE(r->Write("0123456789"));  // exactly the limit: no rotation yet
  ASSERT_TRUE(r->Write("a\n"));         // 12 > 10, but written before rotating
  EXPECT_EQ(Files(), (std::vector<std::string>{"app.log"}));
  ASSERT_TRUE(r->Write("b\n"));
  EXPECT_EQ(Files(), (std::vector<std::string>{"app.log", "app.log.1"}));
  EXPECT_EQ(Read(base_ + ".1"), "0123456789a\n");
  EXPECT_EQ(Read(base_), "b\n");
}

TEST_F(FileRotatorTest, KeepsFourRotatedFilesAndLeavesStrangersAlone) {
  fs::create_directories(dir_ + "/logs");
  Write(base_ + ".5", "stray");
  auto r = NewFileRotator(base_, 0, kLong);  // every file holds one line
  for (int i = 1; i <= 7; ++i) ASSERT_TRUE(r->Write("line " + std::to_string(i) + "\n"));
  EXPECT_EQ(Files(), (std::vector<std::string>{"app.log", "app.log.1", "app.log.2", "app.log.3",
                                               "app.log.4", "app.log.5"}));
  EXPECT_EQ(Read(base_), "line 7\n");
  EXPECT_EQ(Read(base_ + ".1"), "line 6\n");
  EXPECT_EQ(Read(base_ + ".4"), "line 3\n");
  EXPECT_EQ(Read(base_ + ".5"), "stray");
}

TEST_F(FileRotatorTest, GapsAreNotClosed) {
  fs::create_directories(dir_ + "/logs");
  Write(base_, "active\n");
  Write(base_ + ".1", "one\n");
  Write(base_ + ".3", "three\n");
  auto r = NewFileRotator(base_, 0, kLong);  // the existing file is over the limit
  ASSERT_TRUE(r->Write("new\n"));
  // Only the numbers in use shift: .3 becomes .4 and .1 becomes .2, which leaves no .3, and the
  // active file takes .1.
  EXPECT_EQ(Files(), (std::vector<std::string>{"app.log", "app.log.1", "app.log.2", "app.log.4"}));
  EXPECT_EQ(Read(base_ + ".1"), "active\n");
  EXPECT_EQ(Read(base_ + ".2"), "one\n");
  EXPECT_EQ(Read(base_ + ".4"), "three\n");
}

TEST_F(FileRotatorTest, ExistingFileIsContinuedAndItsAgeCounts) {
  fs::create_directories(dir_ + "/logs");
  Write(base_, "old\n");
  {
    auto r = NewFileRotator(base_, 1000, kLong);
    ASSERT_TRUE(r->Write("more\n"));
    EXPECT_EQ(Read(base_), "old\nmore\n");
  }
  // Untouched for two hours, with an age limit of one: rotated at the first line.
  struct utimbuf old {};
  old.actime = old.modtime = ::time(nullptr) - 7200;
  ::utime(base_.c_str(), &old);
  // The existing file's timestamps count toward its age, so a new rotator with a one-hour limit
  // rotates it at once.
  auto r = NewFileRotator(base_, 1000, utils::kHour);
  ASSERT_TRUE(r->Write("fresh\n"));
  EXPECT_EQ(Read(base_ + ".1"), "old\nmore\n");
  EXPECT_EQ(Read(base_), "fresh\n");
}

TEST_F(FileRotatorTest, ZeroAgeRotatesOnceTimeHasPassed) {
  auto r = NewFileRotator(base_, 1000, 0);
  ASSERT_TRUE(r->Write("a\n"));
  ::usleep(2000);
  // With a zero age limit, the 2 ms pause makes the file older than the limit, so this write
  // rotates a away.
  ASSERT_TRUE(r->Write("b\n"));
  EXPECT_EQ(Read(base_ + ".1"), "a\n");
  EXPECT_EQ(Read(base_), "b\n");
}

TEST_F(FileRotatorTest, FailedRotationHoldsNoFileAndRecovers) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores directory permissions";
  auto r = NewFileRotator(base_, 0, kLong);
  ASSERT_TRUE(r->Write("a\n"));
  ::chmod((dir_ + "/logs").c_str(), 0555);
  auto failed = r->Write("b\n");
  // The read-only directory blocks renaming the active file, so the error names rename.
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().What().find("rename"), std::string::npos) << failed.error().What();
  ::chmod((dir_ + "/logs").c_str(), 0755);
  ASSERT_TRUE(r->Write("c\n"));  // reopens the active file and retries the rotation
  EXPECT_EQ(Read(base_ + ".1"), "a\n");
  EXPECT_EQ(Read(base_), "c\n");
}

TEST_F(FileRotatorTest, FailedDeleteIsReportedAndTheNextLineRetries) {
  auto r = NewFileRotator(base_, 0, kLong);
  ASSERT_TRUE(r->Write("a\n"));
  ASSERT_TRUE(r->Write("b\n"));                  // app.log.1 = a, app.log = b
  fs::create_directories(base_ + ".4/blocker");  // the oldest cannot be deleted
  auto failed = r->Write("c\n");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().What().find("remove"), std::string::npos) << failed.error().What();
  fs::remove_all(base_ + ".4");
  ASSERT_TRUE(r->Write("d\n"));  // reopens the active file, rotates, writes
  EXPECT_EQ(Read(base_), "d\n");
  EXPECT_EQ(Read(base_ + ".1"), "b\n");
  EXPECT_EQ(Read(base_ + ".2"), "a\n");
}

TEST_F(FileRotatorTest, ActiveFileDeletedBySomebodyElse) {
  // The five-byte limit is crossed by bbbb, so the next write tries to rotate a path that no
  // longer exists.
  auto r = NewFileRotator(base_, 5, kLong);
  ASSERT_TRUE(r->Write("a\n"));
  fs::remove(base_);
  ASSERT_TRUE(r->Write("bbbb\n"));  // still into the open (deleted) file
  auto failed = r->Write("c\n");    // rotation: the rename of the active file fails
  ASSERT_FALSE(failed);
  ASSERT_TRUE(r->Write("d\n"));  // a new active file
  EXPECT_EQ(Read(base_), "d\n");
  EXPECT_FALSE(fs::exists(base_ + ".1"));  // the new file is not rotated away empty
}

TEST_F(FileRotatorTest, FailedCreateAfterRotationLosesNoFile) {
  auto r = NewFileRotator(base_, 0, kLong);  // every line rotates
  ASSERT_TRUE(r->Write("a\n"));
  ASSERT_TRUE(r->Write("b\n"));  // app.log.1 = a, app.log = b
  // Creating the new active file fails: every descriptor below the
  // rotator's own is taken and the limit is set to that one, so once the
  // rotation has closed it no descriptor is left to open.
  int held = -1;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // The rotator's descriptor is found by its link target under /proc/self/fd, which needs Linux.
    if (fs::read_symlink(e.path(), ec) == fs::path(base_)) held = std::stoi(e.path().filename());
  }
  ASSERT_GE(held, 0);
  std::vector<int> fillers;
  // open returns the lowest free descriptor, so this fills every gap below held with /dev/null.
  // The first descriptor above held is closed and ends the loop.
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
    if (fd > held) {
      ::close(fd);
      break;
    }
    fillers.push_back(fd);
  }
  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  rlimit low = saved;
  // A soft limit equal to held allows descriptors 0 to held-1 only; with held = 5, only 0 to 4 may
  // be open. Once rotation closes held, the new file cannot take it back.
  low.rlim_cur = static_cast<rlim_t>(held);
  ::setrlimit(RLIMIT_NOFILE, &low);
  // The limit and the fillers are restored before any assertion, so a failure does not leave the
  // process short of descriptors.
  auto failed = r->Write("c\n");
  ::setrlimit(RLIMIT_NOFILE, &saved);
  for (int fd : fillers) ::close(fd);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().What().find("open"), std::string::npos) << failed.error().What();
  ASSERT_TRUE(r->Write("d\n"));
  EXPECT_EQ(Read(base_), "d\n");
  EXPECT_EQ(Read(base_ + ".1"), "b\n");
  EXPECT_EQ(Read(base_ + ".2"), "a\n");
  // d goes into a freshly created active file without the copies shifting again.
  EXPECT_FALSE(fs::exists(base_ + ".3"));
}

}  // namespace
