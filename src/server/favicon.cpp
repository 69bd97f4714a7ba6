/*
 * Serves fixed icon bytes, copied into a string at construction, under the image/x-icon content
 * type.
 */
#include "server/favicon.h"

#include <memory>

namespace server {

void favicon::ServeHTTP(ResponseWriter& w, const HttpRequest&) {
  w.SetHeader("Content-Type", "image/x-icon");
  w.Write(body);
}

std::shared_ptr<favicon> NewFavicon(std::string_view bytes) {
  return std::make_shared<favicon>(bytes);
}

}  // namespace server
