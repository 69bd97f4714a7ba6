#pragma once
// The levelled logger: seven levels, an atomic threshold, a pluggable
// formatter and output, fields, and the caller of the logging statement.
//
// Thread safety: every method may be called from any thread. The threshold is
// atomic; a call below it formats nothing and takes no lock. Formatting and
// writing an entry happen together under the instance's lock, so lines never
// interleave and the output is only ever entered under that lock. A Block
// keeps a group of lines back and has them written together.
#include <fmt/format.h>

#include <atomic>
#include <concepts>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "formatter/entry.h"
#include "utils/error.h"

namespace logger {

using formatter::Fields;
using formatter::Level;

// Where formatted lines go.
class Output {
 public:
  virtual ~Output() = default;
  [[nodiscard]] virtual utils::Result<std::size_t> Write(std::string_view bytes) = 0;
  // The descriptor behind the output when it is an open file, else -1.
  virtual int Fd() const { return -1; }
};

// Writes to a descriptor the process does not own (standard error, a test pipe).
class FdOutput final : public Output {
 public:
  explicit FdOutput(int fd) : fd_(fd) {}
  utils::Result<std::size_t> Write(std::string_view bytes) override;
  int Fd() const override { return fd_; }

 private:
  int fd_;
};

std::shared_ptr<Output> StderrOutput();

// A format string, checked against its arguments when compiled (a wrong
// placeholder is a build error, never an exception at run time), together
// with the place of the logging statement.
template <class... A>
struct FormatAt {
  fmt::format_string<A...> text;
  std::source_location where;
  template <class S>
  requires std::convertible_to<const S&, std::string_view>
  consteval FormatAt(const S& s, std::source_location w = std::source_location::current())
      : text(s), where(w) {}
};

// What logging statements write to: a Logger, or a Block of a logger's lines.
class Sink {
 public:
  bool Enabled(Level level) const {
    return static_cast<int>(level) <= threshold_->load(std::memory_order_relaxed);
  }

  // Message from a format ({} placeholders) and its arguments.
  template <class... A>
  void Logf(Level level, FormatAt<std::type_identity_t<const A&>...> f, const A&... args) {
    if (!Enabled(level)) return;
    Emit(level, f.where, fmt::format(f.text, args...));
  }
  template <class... A>
  void Errorf(FormatAt<std::type_identity_t<const A&>...> f, const A&... a) {
    Logf<A...>(Level::Error, f, a...);
  }
  template <class... A>
  void Warnf(FormatAt<std::type_identity_t<const A&>...> f, const A&... a) {
    Logf<A...>(Level::Warning, f, a...);
  }
  template <class... A>
  void Infof(FormatAt<std::type_identity_t<const A&>...> f, const A&... a) {
    Logf<A...>(Level::Info, f, a...);
  }
  template <class... A>
  void Debugf(FormatAt<std::type_identity_t<const A&>...> f, const A&... a) {
    Logf<A...>(Level::Debug, f, a...);
  }

  // Message given as it stands, optionally with fields.
  void Log(Level level, std::string_view message, Fields fields = {},
           std::source_location where = std::source_location::current()) {
    if (!Enabled(level)) return;
    Emit(level, where, std::string(message), std::move(fields));
  }
  void Error(std::string_view m, std::source_location w = std::source_location::current()) {
    Log(Level::Error, m, {}, w);
  }
  void Warn(std::string_view m, std::source_location w = std::source_location::current()) {
    Log(Level::Warning, m, {}, w);
  }
  void Info(std::string_view m, std::source_location w = std::source_location::current()) {
    Log(Level::Info, m, {}, w);
  }
  void Debug(std::string_view m, std::source_location w = std::source_location::current()) {
    Log(Level::Debug, m, {}, w);
  }

 protected:
  explicit Sink(const std::atomic<int>* threshold) : threshold_(threshold) {}
  ~Sink() = default;
  virtual void Emit(Level level, const std::source_location& where, std::string message,
                    Fields fields = {}) = 0;

 private:
  const std::atomic<int>* threshold_;
};

class Logger final : public Sink {
 public:
  // Standard error, plain text with time, threshold info, no caller.
  Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void SetOutput(std::shared_ptr<Output> out);
  void SetFormatter(std::unique_ptr<formatter::EntryFormatter> f);
  void SetReportCaller(bool on);
  void SetLevel(Level level) { level_.store(static_cast<int>(level), std::memory_order_relaxed); }
  Level GetLevel() const { return static_cast<Level>(level_.load(std::memory_order_relaxed)); }

  // An entry as a Block keeps it until its logger writes it.
  struct Pending {
    formatter::Entry entry;
    std::source_location where;
  };
  // Formats the entries and writes them in one write, nothing between them.
  void Write(std::vector<Pending>& entries);

 private:
  friend class Block;
  void Emit(Level level, const std::source_location& where, std::string message,
            Fields fields = {}) override;
  // Formats under the lock and writes what it made; the caller holds mu_.
  void WriteLocked(std::vector<Pending>& entries);

  std::atomic<int> level_;
  std::mutex mu_;
  std::shared_ptr<Output> out_;
  std::unique_ptr<formatter::EntryFormatter> formatter_;
  bool reportCaller_ = false;
};

// Lines kept back and written to their logger together, in one write, when
// the block is flushed or destroyed. Each keeps the time it was logged at, so
// the lines read as if written one by one; none interleave with others. Its
// threshold is its logger's. One thread at a time.
class Block final : public Sink {
 public:
  explicit Block(Logger& to) : Sink(&to.level_), to_(&to) {}
  Block(Block&& other) noexcept
      : Sink(other), to_(other.to_), entries_(std::exchange(other.entries_, {})) {}
  Block& operator=(Block&&) = delete;
  ~Block() { Flush(); }
  void Flush();

 private:
  void Emit(Level level, const std::source_location& where, std::string message,
            Fields fields = {}) override;

  Logger* to_;
  std::vector<Logger::Pending> entries_;
};

// The process-wide logger.
Logger& Log();

}  // namespace logger
