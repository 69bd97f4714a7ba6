// The byte-size and duration parsers; a parsed duration prints and reads back.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "logger/bytesize.h"
#include "utils/duration.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto bytes = logger::ParseByteSize(in);
  if (bytes && *bytes < 0) __builtin_trap();
  auto d = utils::ParseDuration(in);
  if (d) {
    auto back = utils::ParseDuration(utils::FormatDuration(*d));
    if (!back || *back != *d) __builtin_trap();
  }
  return 0;
}
