// The command line: arguments separated by NUL bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "utils/duration.h"
#include "utils/flags.h"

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
  // The program's flags, declared afresh for each input.
  CLI::App app{"fuzz", "velkor"};
  std::string scrape, config;
  bool insecure = false, use = false;
  utils::Duration interval = utils::kSecond;
  std::int64_t size64 = 100;
  app.set_help_flag("-h,--help", "help");
  app.add_option("-s,--scrape_uri", scrape, "Scrape URI");
  app.add_flag("--insecure", insecure, "insecure");
  app.add_option("-c,--config", config, "Configuration file");
  utils::AddDurationFlag(app, "--rate_limit_interval", interval, "rate limit interval");
  app.add_option("--rate_limit_size", size64, "rate limit size");
  app.add_flag("--use_ratelimit", use, "use rate limit");
  auto outcome = utils::TryParse(app, "velkor", args);
  if (outcome.status == 1 && outcome.text.find(", try --help\n") == std::string::npos)
    __builtin_trap();
  return 0;
}
