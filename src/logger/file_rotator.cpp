/*
 * Writes log bytes to one file and rotates it by size or age into numbered siblings. Each Write
 * opens the active file if none is open, taking an existing file's size and modification time as
 * its count and start. It rotates when either limit is passed, then writes all the bytes. Rotation
 * closes the file, drops the highest numbered copy, shifts the others up by one, renames the
 * active file to number one and creates a fresh one.
 */
#include "logger/file_rotator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace logger {
namespace {

utils::Error OsError(const char* op, const std::string& path, int err) {
  return utils::Error(std::string(op) + " " + path + ": " + std::strerror(err));
}

std::string DirOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  // "/app.log" keeps the root as its directory rather than an empty string.
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

void MakeDirs(const std::string& dir) {
  // Create each missing ancestor in turn; failures surface at the first write.
  for (std::size_t pos = 1; pos <= dir.size(); ++pos) {
    // For "a/b/c" this tries "a", "a/b" and "a/b/c" in turn; starting at 1 skips a leading slash.
    if (pos == dir.size() || dir[pos] == '/') {
      std::string part = dir.substr(0, pos);
      if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return;
    }
  }
}

}  // namespace

std::shared_ptr<FileRotator> NewFileRotator(std::string path, std::int64_t maxSize,
                                            utils::Duration maxAge) {
  std::string dir = DirOf(path);
  struct stat st {};
  // Only a missing directory triggers creation; other stat failures are left alone here.
  if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) MakeDirs(dir);
  return std::shared_ptr<FileRotator>(new FileRotator(std::move(path), maxSize, maxAge));
}

FileRotator::FileRotator(std::string path, std::int64_t maxSize, utils::Duration maxAge)
    : basePath_(std::move(path)), maxSize_(maxSize), maxAge_(maxAge) {}

FileRotator::~FileRotator() {
  if (current_ >= 0) ::close(current_);
}

utils::Result<> FileRotator::Close() {
  if (current_ < 0) return {};
  int fd = current_;
  // Clearing the descriptor before closing means even a failed close leaves nothing for the
  // destructor or setupCurrent to reuse.
  current_ = -1;
  if (::close(fd) != 0) return std::unexpected(OsError("close", basePath_, errno));
  return {};
}

utils::Result<> FileRotator::openFresh() {
  // O_TRUNC makes the new active file start empty even if something already sits at the path.
  current_ = ::open(basePath_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (current_ < 0) return std::unexpected(OsError("open", basePath_, errno));
  return {};
}

utils::Result<> FileRotator::setupCurrent() {
  if (current_ >= 0) return {};
  struct stat st {};
  if (::stat(basePath_.c_str(), &st) != 0) {
    if (errno != ENOENT) return std::unexpected(OsError("stat", basePath_, errno));
    auto r = openFresh();
    if (!r) return r;
    size_ = 0;
    startTime_ = Clock::now();
    return {};
  }
  current_ = ::open(basePath_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (current_ < 0) return std::unexpected(OsError("open", basePath_, errno));
  struct stat now {};
  // The descriptor's own size and time replace the earlier stat when available, in case the file
  // changed between the two calls.
  if (::fstat(current_, &now) == 0) st = now;
  size_ = static_cast<std::int64_t>(st.st_size);
  startTime_ = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return {};
}

bool FileRotator::shouldRotate() const {
  // The size is checked before the new bytes are added, so the file can pass maxSize_ by one write
  // before it rotates.
  if (size_ > maxSize_) return true;
  auto age =
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - startTime_).count();
  return age > maxAge_;
}

utils::Result<> FileRotator::rotate() {
  // From here on the old descriptor is gone whatever happens: a failed step
  // leaves no file open, so the next line reopens the active file and retries.
  if (auto r = Close(); !r) return r;
  // The walk goes from the oldest number down so each rename targets a name already cleared: with
  // keepFiles_ 3, number 2 is removed, then 1 becomes 2.
  for (int n = keepFiles_ - 1; n >= 1; --n) {
    std::string path = getLogPath(n);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;
    if (n == keepFiles_ - 1) {
      if (::unlink(path.c_str()) != 0) return std::unexpected(OsError("remove", path, errno));
    } else {
      std::string next = getLogPath(n + 1);
      if (::rename(path.c_str(), next.c_str()) != 0)
        return std::unexpected(OsError("rename", path + " " + next, errno));
    }
  }
  std::string first = getLogPath(1);
  if (::rename(basePath_.c_str(), first.c_str()) != 0)
    return std::unexpected(OsError("rename", basePath_ + " " + first, errno));
  // The active file is gone now: its count must not make the next line
  // rotate the fresh file away, even when creating it fails here.
  size_ = 0;
  startTime_ = Clock::now();
  return openFresh();
}

utils::Result<std::size_t> FileRotator::Write(std::string_view bytes) {
  if (auto r = setupCurrent(); !r) return std::unexpected(r.error());
  if (shouldRotate()) {
    if (auto r = rotate(); !r) return std::unexpected(r.error());
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(current_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      // A write interrupted by a signal is retried from the same offset.
      if (errno == EINTR) continue;
      return std::unexpected(OsError("write", basePath_, errno));
    }
    done += static_cast<std::size_t>(n);
  }
  size_ += static_cast<std::int64_t>(done);
  return done;
}

}  // namespace logger
