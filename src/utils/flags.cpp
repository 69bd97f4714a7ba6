/*
 * Holds the process-wide CLI11 application and the remembered arguments. SetArguments must run
 * before ParseCommandLine, which passes the arguments to TryParse and exits only when help or an
 * error produced text. Duration flags parse through ParseDuration.
 */
#include "utils/flags.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace utils {
namespace {

std::string g_program = "velkor";
std::vector<std::string> g_args;

std::string BaseName(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

CLI::App& CommandLine() {
  static CLI::App app{"Prometheus exporter for uWSGI stats servers", "velkor"};
  return app;
}

void SetArguments(int argc, char** argv) {
  // The program name is the last path component of argv[0]: "/usr/bin/x" gives "x".
  if (argc > 0 && argv[0] != nullptr) g_program = BaseName(argv[0]);
  // argv[0] is skipped, and with argc 0 nothing is copied.
  g_args.assign(argv + std::min(argc, 1), argv + argc);
  CommandLine().name(g_program);
}

CLI::Option* AddDurationFlag(CLI::App& app, const std::string& name, Duration& target,
                             const std::string& help) {
  auto* opt = app.add_option_function<std::string>(
      name,
      [&target](const std::string& text) {
        auto d = ParseDuration(text);
        if (!d) throw CLI::ValidationError(d.error().What());
        target = *d;
      },
      help);
  // The default shown in help is the target's value at declaration time, so the target must hold
  // its default before this call.
  opt->type_name("DURATION")->default_str(FormatDuration(target));
  return opt;
}

ParseOutcome TryParse(CLI::App& app, const std::string& program, std::vector<std::string> args) {
  std::reverse(args.begin(), args.end());  // CLI11 takes them last-first
  try {
    app.parse(args);
  } catch (const CLI::CallForHelp&) {
    return {0, app.help()};
  } catch (const CLI::CallForAllHelp&) {
    return {0, app.help("", CLI::AppFormatMode::All)};
  } catch (const CLI::ParseError& e) {
    std::string reason = e.what();
    // A trailing line break is removed so that the reason runs straight into ", try --help".
    if (!reason.empty() && reason.back() == '\n') reason.pop_back();
    return {1, program + ": error: " + reason + ", try --help\n"};
  }
  return {};
}

void ParseCommandLine() {
  auto outcome = TryParse(CommandLine(), g_program, g_args);
  if (outcome.status < 0) return;
  std::fputs(outcome.text.c_str(), stderr);
  std::fflush(stderr);
  std::exit(outcome.status);
}

}  // namespace utils
