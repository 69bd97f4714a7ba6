#pragma once
// The error value every fallible operation returns. An error carries its text
// and, when it wraps another, that cause, so "context: cause" keeps the cause
// reachable for callers that need to examine it.
#include <expected>
#include <memory>
#include <string>

namespace utils {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}

  // "context" followed directly by the cause's text; the cause stays reachable.
  static Error Wrap(std::string context, const Error& cause);

  const std::string& What() const { return text_; }
  const Error* Cause() const { return cause_.get(); }
  bool operator==(const Error& other) const { return text_ == other.text_; }

 private:
  std::string text_;
  std::shared_ptr<const Error> cause_;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected(Error(std::move(text)));
}

}  // namespace utils
