// Content negotiation: Accept and Accept-Encoding, split at the first NUL.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "prom/encode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto nul = in.find('\0');
  std::string_view accept = in.substr(0, nul);
  std::string_view encoding =
      nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);
  auto n = prom::Negotiate(accept);
  // Whatever the header, the answer names a known type with an escaping term.
  if (n.contentType.find("; escaping=") == std::string::npos) __builtin_trap();
  (void)prom::NegotiateGzip(encoding);
  return 0;
}
