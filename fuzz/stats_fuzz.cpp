// The stats-document decoder: no input may crash it.
#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "metrics/stats.h"
#include "utils/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  auto s = metrics::DecodeStats(body);
  if (!s) {
    // Every refusal is one of the two kinds the fetcher reports.
    const std::string& why = s.error().What();
    if (!why.starts_with("invalid JSON: ") && !why.starts_with("json: cannot unmarshal "))
      __builtin_trap();
    return 0;
  }
  // Whatever was accepted is one valid JSON object or null (after the UTF-8
  // repair), and the text it yields is valid UTF-8.
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (parser.parse(utils::ToValidUtf8(body)).get(root) != simdjson::SUCCESS) __builtin_trap();
  if (!root.is_null() && root.type() != simdjson::dom::element_type::OBJECT) __builtin_trap();
  if (!utils::IsValidUtf8(s->Version) || !utils::IsValidUtf8(s->Cwd)) __builtin_trap();
  for (const auto& w : s->Workers) {
    if (!utils::IsValidUtf8(w.Status)) __builtin_trap();
    for (const auto& a : w.Apps)
      if (!utils::IsValidUtf8(a.Mountpoint)) __builtin_trap();
  }
  return 0;
}
