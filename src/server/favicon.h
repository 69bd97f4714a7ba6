#pragma once
#include <memory>
#include <string>
#include <string_view>

#include "server/http.h"

namespace server {

// The embedded icon: 32x32, 32 bits, in the ICO format (4286 bytes).
extern const std::string_view kFaviconIco;

// Immutable; serves "image/x-icon" whatever the method.
class favicon final : public Handler {
 public:
  explicit favicon(std::string_view bytes) : body(bytes) {}
  void ServeHTTP(ResponseWriter& w, const HttpRequest& r) override;

 private:
  std::string body;
};

std::shared_ptr<favicon> NewFavicon(std::string_view bytes);

}  // namespace server
