/*
 * Renders entries as text. Format decides once, from the first entry's descriptor, whether to
 * colour. A coloured line has a short upper level name, seconds since start, the message padded to
 * 44 characters and coloured field keys. Otherwise it writes time, level, msg and field pairs,
 * with every value passed through QuoteValue. FieldString first turns each field variant into
 * text, and RuneCount measures the padding in decoded characters rather than bytes.
 */
#include "logger/text_formatter.h"

#include <fmt/format.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <chrono>

#include "utils/utf8.h"

namespace logger {
namespace {

// Seconds shown in the coloured rendering count from program start.
const auto kProgramStart = std::chrono::steady_clock::now();

bool IsBare(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

// Printable in the sense of letters, marks, numbers, punctuation, symbols and
// the ASCII space: the non-ASCII characters that are not are control, format,
// separator, private-use and non-characters.
bool IsPrintable(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0xA0) return false;
  if (r == 0xAD || r == 0x1680 || r == 0x180E || r == 0x061C || r == 0x06DD || r == 0x070F)
    return false;
  if (r >= 0x0600 && r <= 0x0605) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  // Masking the lowest bit catches both the xFFFE and xFFFF code points of every plane.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;
  if (r >= 0xE0000 && r <= 0xE007F) return false;
  // Everything from the supplementary private-use planes upward counts as not printable.
  if (r >= 0xF0000) return false;
  return true;
}

int LevelColour(int level) {
  switch (static_cast<formatter::Level>(level)) {
    case formatter::Level::Debug:
    case formatter::Level::Trace:
      return 37;
    case formatter::Level::Warning:
      return 33;
    case formatter::Level::Error:
    case formatter::Level::Fatal:
    case formatter::Level::Panic:
      return 31;
    default:
      // Info, and any level not listed, takes this code.
      return 36;
  }
}

std::string FieldString(const formatter::FieldValue& v) {
  using formatter::Clock;
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  if (auto* b = std::get_if<bool>(&v)) return *b ? "true" : "false";
  if (auto* i = std::get_if<long>(&v)) return std::to_string(*i);
  if (auto* i = std::get_if<std::int32_t>(&v)) return std::to_string(*i);
  if (auto* d = std::get_if<double>(&v)) return fmt::format("{}", *d);
  if (auto* e = std::get_if<utils::Error>(&v)) return e->What();
  if (auto* t = std::get_if<Clock::time_point>(&v)) return formatter::FormatRFC3339(*t, true);
  // Reached only for a variant alternative that none of the checks above handle.
  return "<nil>";
}

std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    auto [r, len] = utils::DecodeRune(s, i);
    // An undecodable byte counts as one character and advances one byte, so the loop always moves
    // forward.
    i += len == 0 ? 1 : static_cast<std::size_t>(len);
    ++n;
  }
  return n;
}

}  // namespace

std::string QuoteValue(std::string_view value) {
  // An empty value is never bare, so it is written as a pair of quotes.
  bool bare = !value.empty();
  for (unsigned char c : value) bare = bare && IsBare(c);
  if (bare) return std::string(value);

  std::string out = "\"";
  for (std::size_t i = 0; i < value.size();) {
    auto [r, len] = utils::DecodeRune(value, i);
    if (len == 0) {
      // A byte that does not start a valid UTF-8 sequence becomes a two-digit hex escape, e.g.
      // byte 0xff is written as \xff.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(value[i]));
      ++i;
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (r >= 0x07 && r <= 0x0D) {
      out += '\\';
      // The letters are indexed by offset from 0x07, e.g. a newline (0x0A) picks 'n' and is
      // written as \n.
      out += "abtnvfr"[r - 0x07];
    } else if (r < 0x20 || r == 0x7F) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
    } else if (IsPrintable(r)) {
      // Printable characters are copied as their original bytes, not re-encoded.
      out.append(value.substr(i, static_cast<std::size_t>(len)));
    } else if (r <= 0xFFFF) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
    } else {
      out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
    }
    i += static_cast<std::size_t>(len);
  }
  out += '"';
  return out;
}

std::string TextFormatter::Format(const formatter::Entry& e) {
  if (coloured_ < 0) {
    struct termios t {};
    // TCGETS succeeds only on a terminal. The result is cached, so a later change of output keeps
    // the first decision.
    coloured_ = (e.outputFd >= 0 && ::ioctl(e.outputFd, TCGETS, &t) == 0) ? 1 : 0;
  }
  std::string out;
  if (coloured_ == 1) {
    const int colour = LevelColour(e.level);
    out = fmt::format("\x1b[{}m{}\x1b[0m", colour, formatter::LevelNameUpper(e.level).substr(0, 4));
    if (!disableTimestamp_) {
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::steady_clock::now() - kProgramStart)
                      .count();
      out += fmt::format("[{:04d}]", secs);
    }
    std::string_view msg = e.message;
    // One trailing newline is dropped so that it does not split the line before the fields.
    if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
    out += ' ';
    out += msg;
    // Pads to 44 characters counted as runes. For example, a 40-character message gets four
    // spaces, then one more separator space.
    for (std::size_t n = RuneCount(msg); n < 44; ++n) out += ' ';
    out += ' ';
    for (const auto& [k, v] : e.fields)
      out += fmt::format(" \x1b[{}m{}\x1b[0m={}", colour, k, QuoteValue(FieldString(v)));
    out += '\n';
    return out;
  }
  auto append = [&](std::string_view key, const std::string& value) {
    if (!out.empty()) out += ' ';
    out += key;
    out += '=';
    out += QuoteValue(value);
  };
  if (!disableTimestamp_) append("time", formatter::FormatRFC3339(e.time, false));
  append("level", std::string(formatter::LevelName(e.level)));
  // An empty message leaves the msg pair out entirely.
  if (!e.message.empty()) append("msg", e.message);
  for (const auto& [k, v] : e.fields) append(k, FieldString(v));
  out += '\n';
  return out;
}

}  // namespace logger
