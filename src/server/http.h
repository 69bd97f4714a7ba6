#pragma once
// The request and response as handlers see them, independent of the wire.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace server {

struct HttpRequest {
  std::string method;
  std::string target;  // as sent
  std::string path;    // decoded path
  std::string query;   // raw query, without "?"
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::steady_clock::time_point received{};  // when its head had been read

  // The first header of that name, compared without regard to case.
  std::string_view Header(std::string_view name) const;
};

// Collects what a handler answers; the connection writes it afterwards.
class ResponseWriter {
 public:
  void SetHeader(std::string name, std::string value);
  void DelHeader(std::string_view name);
  void WriteHeader(int status) {
    if (status_ == 0) status_ = status;
  }
  void Write(std::string_view bytes) {
    WriteHeader(200);
    body_.append(bytes);
  }
  // Called with the error text when the answer could not be sent.
  void OnWriteError(std::function<void(const std::string&)> f) { onWriteError_ = std::move(f); }
  int Status() const { return status_ == 0 ? 200 : status_; }
  const std::vector<std::pair<std::string, std::string>>& Headers() const { return headers_; }
  std::string& Body() { return body_; }
  const std::function<void(const std::string&)>& WriteErrorHandler() const { return onWriteError_; }

 private:
  int status_ = 0;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string body_;
  std::function<void(const std::string&)> onWriteError_;
};

class Handler {
 public:
  virtual ~Handler() = default;
  // Runs on an I/O thread, so it must not wait on anything slow.
  virtual void ServeHTTP(ResponseWriter& w, const HttpRequest& r) = 0;
};

// A handler whose answer waits on something slow (gathering the metrics).
// Registered as such, so the connection runs Admit on its I/O thread, where a
// cheap refusal (the rate limiter's 429) is answered at once, and Serve on the
// blocking pool.
class BlockingHandler : public Handler {
 public:
  // False when the request was answered here and goes no further.
  virtual bool Admit(ResponseWriter& w, const HttpRequest& r) = 0;
  virtual void Serve(ResponseWriter& w, const HttpRequest& r) = 0;
  // Both steps on the calling thread.
  void ServeHTTP(ResponseWriter& w, const HttpRequest& r) final {
    if (Admit(w, r)) Serve(w, r);
  }
};

// A handler from a function.
class HandlerFunction final : public Handler {
 public:
  explicit HandlerFunction(std::function<void(ResponseWriter&, const HttpRequest&)> f)
      : f_(std::move(f)) {}
  void ServeHTTP(ResponseWriter& w, const HttpRequest& r) override { f_(w, r); }

 private:
  std::function<void(ResponseWriter&, const HttpRequest&)> f_;
};

// The scraper's time-out, from X-Prometheus-Scrape-Timeout-Seconds: nothing
// without the header or when it is not a positive number of seconds.
std::optional<std::chrono::nanoseconds> ScrapeTimeout(const HttpRequest& r);

// The reply of http.Error: text/plain, nosniff, the text and a newline.
void HttpError(ResponseWriter& w, std::string_view text, int status);

}  // namespace server
