#pragma once
// The listener's TLS context, made from the web configuration. The
// certificate and key are read again when their files change on disk, so a
// renewed certificate is served from the next connection on, without a
// restart; a renewal that cannot be loaded is logged and the one before
// stays in use.
//
// Thread safety: Current may be called from any thread.
#include <sys/stat.h>

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <mutex>

#include "utils/error.h"
#include "web/web_config.h"

namespace web {

// What tells that a file was replaced or rewritten.
struct FileStamp {
  timespec mtime{};
  off_t size = -1;
  ino_t inode = 0;
  bool operator==(const FileStamp& o) const {
    return mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec && size == o.size &&
           inode == o.inode;
  }
};

class TlsContext {
 public:
  // Fails when the certificate, key or client CA cannot be loaded, or the
  // suites or curves are not known to OpenSSL.
  [[nodiscard]] static utils::Result<std::shared_ptr<TlsContext>> Create(TlsConfig config);

  // The context for a new connection.
  std::shared_ptr<boost::asio::ssl::context> Current();

 private:
  explicit TlsContext(TlsConfig config) : config_(std::move(config)) {}
  utils::Result<std::shared_ptr<boost::asio::ssl::context>> build() const;
  std::pair<FileStamp, FileStamp> stamps() const;

  TlsConfig config_;
  std::mutex mu_;
  std::shared_ptr<boost::asio::ssl::context> current_;
  std::pair<FileStamp, FileStamp> loaded_;  // of the certificate and key files current_ was made from
  std::pair<FileStamp, FileStamp> failed_;  // of the last renewal that could not be loaded
};

}  // namespace web
