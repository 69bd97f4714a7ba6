/*
 * UniqueFd owns a descriptor, and the file functions read whole files: OpenFile opens read-only
 * with close-on-exec, and ReadAll reads until end of file, giving errors as "open PATH: reason" or
 * "read PATH: reason".
 */
#include "utils/file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace utils {

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  // Self-assignment is skipped, because otherwise the descriptor would be closed and then taken
  // back as a dead number.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.Release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Result<UniqueFd> OpenFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  return fd;
}

Result<std::string> ReadFile(const std::string& path) {
  auto fd = OpenFile(path);
  if (!fd) return std::unexpected(fd.error());
  return ReadAll(*fd, path);
}

Result<std::string> ReadAll(const UniqueFd& fd, const std::string& path) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    // A read interrupted by a signal is retried instead of being reported as a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(fmt::format("read {}: {}", path, std::strerror(errno)));
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace utils
