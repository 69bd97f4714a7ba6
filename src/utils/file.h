#pragma once
#include <string>

#include "utils/error.h"

namespace utils {

// Owns a file descriptor: closed when it goes out of scope.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.Release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int Get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// True when the status of the path can be read, false on any failure.
bool FileExists(const std::string& path);

// Opens a file for reading; the error is "open PATH: reason".
[[nodiscard]] Result<UniqueFd> OpenFile(const std::string& path);
// Reads what is left of an open file; the error is "read PATH: reason".
[[nodiscard]] Result<std::string> ReadAll(const UniqueFd& fd, const std::string& path);
// Both steps.
[[nodiscard]] Result<std::string> ReadFile(const std::string& path);

}  // namespace utils
