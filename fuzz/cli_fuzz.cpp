// The command line: arguments separated by NUL bytes, parsed against the
// program's own flag table.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "exporter/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args;
  std::string cur;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(cur);
      cur.clear();
    } else {
      cur += static_cast<char>(data[i]);
    }
  }
  if (!cur.empty()) args.push_back(cur);
  auto parsed = exporter::ParseFlags("velkor", args);
  // Every outcome is one of three: carry on, the usage, or the error line.
  if (parsed.exitStatus == 1 && !parsed.text.ends_with(", try --help\n")) __builtin_trap();
  if (parsed.exitStatus == 0 && parsed.text.find("--rate_limit_interval") == std::string::npos)
    __builtin_trap();
  if (parsed.exitStatus == -1 && !parsed.text.empty()) __builtin_trap();
  return 0;
}
