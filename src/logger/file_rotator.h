#pragma once
// The rotating log file: lines are appended to the active file, which is
// rotated to ".1" (older files shifting up to ".4", the oldest deleted) before
// a line is written once it has grown past the size limit or been in use
// longer than the age limit.
//
// Not thread-safe on its own: its only caller, the process-wide logger, calls
// Write under its lock.
#include <chrono>
#include <cstdint>
#include <string>

#include "logger/log.h"
#include "utils/duration.h"

namespace logger {

inline constexpr int kKeepFiles = 5;  // the active file and four rotated ones

class FileRotator final : public Output {
 public:
  using Clock = std::chrono::system_clock;

  FileRotator(const FileRotator&) = delete;
  FileRotator& operator=(const FileRotator&) = delete;
  ~FileRotator() override;

  utils::Result<std::size_t> Write(std::string_view bytes) override;
  int Fd() const override { return current_; }
  [[nodiscard]] utils::Result<> Close();

  std::string getLogPath(int n) const { return basePath_ + "." + std::to_string(n); }

 private:
  friend std::shared_ptr<FileRotator> NewFileRotator(std::string, std::int64_t, utils::Duration);
  FileRotator(std::string path, std::int64_t maxSize, utils::Duration maxAge);

  utils::Result<> setupCurrent();
  bool shouldRotate() const;
  utils::Result<> rotate();
  utils::Result<> openFresh();

  std::string basePath_;
  std::int64_t maxSize_;
  utils::Duration maxAge_;
  int current_ = -1;
  std::int64_t size_ = 0;
  Clock::time_point startTime_{};
  int keepFiles_ = kKeepFiles;
};

// Creates the log directory with its parents when it is missing (a failure is
// ignored); opens nothing. Never fails.
std::shared_ptr<FileRotator> NewFileRotator(std::string path, std::int64_t maxSize,
                                            utils::Duration maxAge);

}  // namespace logger
