/*
 * Implements the logger's write path. Sink front ends call Emit, which stamps an entry and, under
 * the logger's lock, has WriteLocked format it with the current formatter and pass the text to the
 * current output. A Block stores stamped entries and hands them all to Logger::Write at Flush. The
 * setters take the same lock, so a swap never lands inside an entry.
 */
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "logger/log.h"
#include "logger/text_formatter.h"

namespace logger {

utils::Result<std::size_t> FdOutput::Write(std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A short write leaves the rest for the next turn; EINTR retries, and success returns the full
    // input size.
    ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return utils::Fail(std::string("write: ") + std::strerror(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}

std::shared_ptr<Output> StderrOutput() {
  // Process-wide objects are never torn down (see Log).
  static auto* out = new std::shared_ptr<Output>(std::make_shared<FdOutput>(STDERR_FILENO));
  return *out;
}

Logger::Logger()
    : Sink(&level_),
      level_(static_cast<int>(Level::Info)),
      out_(StderrOutput()),
      formatter_(std::make_unique<TextFormatter>()) {}

void Logger::SetOutput(std::shared_ptr<Output> out) {
  std::lock_guard lock(mu_);
  out_ = std::move(out);
}

void Logger::SetFormatter(std::unique_ptr<formatter::EntryFormatter> f) {
  std::lock_guard lock(mu_);
  formatter_ = std::move(f);
}

void Logger::SetReportCaller(bool on) {
  std::lock_guard lock(mu_);
  reportCaller_ = on;
}

void Logger::Emit(Level level, const std::source_location& where, std::string message,
                  Fields fields) {
  // The entry is timed and built before the lock is taken, so waiting for the lock does not shift
  // its timestamp.
  std::vector<Pending> one;
  one.push_back({formatter::Entry{formatter::Clock::now(), static_cast<int>(level),
                                  std::move(message), std::move(fields), std::nullopt, -1},
                 where});
  std::lock_guard lock(mu_);
  WriteLocked(one);
}

void Logger::Write(std::vector<Pending>& entries) {
  if (entries.empty()) return;
  std::lock_guard lock(mu_);
  WriteLocked(entries);
}

void Logger::WriteLocked(std::vector<Pending>& entries) {
  std::string text;
  for (auto& [e, where] : entries) {
    // A line of zero means no source place was recorded, so no caller is attached.
    if (reportCaller_ && where.line() != 0)
      e.caller = formatter::Caller{where.file_name(), where.line()};
    // The formatter is given the descriptor so that a TextFormatter can decide whether to colour.
    e.outputFd = out_->Fd();
    text += formatter_->Format(e);
  }
  if (auto r = out_->Write(text); !r) {
    // The entries are lost; say so where somebody can see it, without a formatter.
    std::string msg = "Failed to write to log, " + r.error().What() + "\n";
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, msg.data(), msg.size());
  }
}

void Block::Emit(Level level, const std::source_location& where, std::string message,
                 Fields fields) {
  entries_.push_back({formatter::Entry{formatter::Clock::now(), static_cast<int>(level),
                                       std::move(message), std::move(fields), std::nullopt, -1},
                      where});
}

void Block::Flush() {
  // Write returns at once on an empty list, so flushing an empty or moved-from block takes no
  // lock.
  to_->Write(entries_);
  entries_.clear();
}

Logger& Log() {
  // Never torn down: a request cut off by the stop deadline may still log
  // while the process exits.
  static auto* instance = new Logger;
  return *instance;
}

}  // namespace logger
