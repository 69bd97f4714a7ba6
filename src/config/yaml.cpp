/*
 * Reads YAML text into fixed targets in two steps: LoadYaml screens the text and parses its first
 * document, then Decode walks that node against a table of keys. The walk is done by a Decoder
 * that records each write as a deferred closure and each type mismatch as a line of text. The
 * writes run only when yaml-cpp throws nothing during the walk, so a failed walk changes no
 * target, while type errors still let the other keys land.
 */
#include "config/yaml.h"

#include <fmt/format.h>

#include <charconv>
#include <functional>
#include <optional>

#include "utils/utf8.h"

namespace config {
namespace {

// The tag named in mismatch messages: any node that is neither a mapping nor a sequence, null
// included, is called !!str.
std::string Tag(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Map:
      return "!!map";
    case YAML::NodeType::Sequence:
      return "!!seq";
    default:
      return "!!str";
  }
}

// A plain scalar; a quoted one ("8080") is text, never a number or a switch.
bool Plain(const YAML::Node& n) { return n.IsScalar() && n.Tag() != "!"; }

// YAML 1.1 integers: an optional sign, "_" separators, 0x and 0o prefixes.
std::optional<std::int64_t> ParseInt(std::string s) {
  // Separators go first, so "1_000" reads 1000 and "0x_ff" reads 255.
  std::erase(s, '_');
  bool neg = false;
  std::string_view v = s;
  if (!v.empty() && (v[0] == '-' || v[0] == '+')) {
    neg = v[0] == '-';
    v.remove_prefix(1);
  }
  int base = 10;
  if (v.starts_with("0x")) {
    base = 16;
    v.remove_prefix(2);
  } else if (v.starts_with("0o")) {
    base = 8;
    v.remove_prefix(2);
  }
  if (v.empty()) return std::nullopt;
  std::uint64_t u = 0;
  // Parsed unsigned so that the sign is handled apart; the whole rest must be digits of the base,
  // so "12ab" is refused.
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), u, base);
  if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  if (neg) {
    // 2^63 is allowed for a negative value: "-9223372036854775808" wraps through 0 - u to the
    // int64 minimum, while one more is out of range.
    if (u > std::uint64_t{1} << 63) return std::nullopt;
    return static_cast<std::int64_t>(0 - u);
  }
  if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<std::int64_t>(u);
}

std::optional<bool> ParseBool(const std::string& s) {
  static const std::map<std::string, bool, std::less<>> kWords = {
      {"true", true},   {"True", true}, {"TRUE", true}, {"false", false}, {"False", false},
      {"FALSE", false}, {"yes", true},  {"Yes", true},  {"YES", true},    {"no", false},
      {"No", false},    {"NO", false},  {"on", true},   {"On", true},     {"ON", true},
      {"off", false},   {"Off", false}, {"OFF", false}, {"y", true},      {"n", false}};
  if (auto it = kWords.find(s); it != kWords.end()) return it->second;
  return std::nullopt;
}

// A text of blank lines and comments holds no document; anything else does,
// "---", "~" or "null" alone included (an empty mapping).
bool HasDocument(std::string_view content) {
  // Scans line by line: "  # note\n\n" holds no document, while a line starting "key:" holds one.
  std::size_t pos = 0;
  while (pos < content.size()) {
    auto end = content.find('\n', pos);
    if (end == std::string_view::npos) end = content.size();
    std::string_view line = content.substr(pos, end - pos);
    auto first = line.find_first_not_of(" \t\r");
    if (first != std::string_view::npos && line[first] != '#') return true;
    pos = end + 1;
  }
  return false;
}

// Walks the document first and only then writes what it found, so a node
// that yaml-cpp refuses half-way leaves every target as it was.
class Decoder {
 public:
  void Mapping(const YAML::Node& n, std::span<const Key> keys, std::string_view type) {
    // A null nested mapping, such as a "log:" with no value, zeroes all of its keys.
    if (n.IsNull()) {
      for (const auto& k : keys) Zero(k);
      return;
    }
    if (!n.IsMap()) return Mismatch(n, type);
    // Non-scalar keys and keys outside the table are skipped without error; a key that a table row
    // matches is read by that row.
    for (const auto& kv : n) {
      if (!kv.first.IsScalar()) continue;
      for (const auto& k : keys)
        if (k.name == kv.first.Scalar()) Value(kv.second, k);
    }
  }

  void Apply() {
    // Writes run in the order they were recorded, so when two writes land on one target the later
    // one stays.
    for (auto& w : writes_) w();
  }

  utils::Result<> Result() const {
    if (errors_.empty()) return {};
    std::string text = "yaml: unmarshal errors:";
    for (const auto& e : errors_) text += "\n  " + e;
    return utils::Fail(std::move(text));
  }

 private:
  template <class T, class V>
  void Set(T* target, V value) {
    // The value is captured into the closure now; the target pointer must still be alive when
    // Apply runs.
    writes_.push_back([target, value = std::move(value)] { *target = value; });
  }

  void Mismatch(const YAML::Node& n, std::string_view into) {
    // Only scalars show their text; the mark's line is zero-based, hence the +1.
    std::string shown = n.IsScalar() ? " `" + n.Scalar() + "`" : "";
    errors_.push_back(fmt::format("line {}: cannot unmarshal {}{} into {}", n.Mark().line + 1,
                                  Tag(n), shown, into));
  }

  void Zero(const Key& k) {
    if (!k.keys.empty()) {
      for (const auto& sub : k.keys) Zero(sub);
      return;
    }
    // Durations get 0 through their own tag; every other target gets its type's value-initialized
    // form: empty text, 0, false, or an empty map or list.
    std::visit(
        [&](auto t) {
          if constexpr (std::is_same_v<decltype(t), DurationOf>)
            Set(t.value, utils::Duration{0});
          else
            Set(t, std::remove_pointer_t<decltype(t)>{});
        },
        k.target);
  }

  void Value(const YAML::Node& n, const Key& k) {
    if (!k.keys.empty()) return Mapping(n, k.keys, k.type);
    if (n.IsNull()) return Zero(k);
    // With unitRequired, a plain bare integer other than 0 is refused with its own message: "10"
    // gives "a duration needs a unit, as in 10s or 10ms, not a bare 10". Both 0 and quoted values
    // go on to the ordinary reading.
    if (const auto* d = std::get_if<DurationOf>(&k.target);
        d != nullptr && d->unitRequired && Plain(n)) {
      if (auto v = ParseInt(n.Scalar()); v && *v != 0) {
        errors_.push_back(
            fmt::format("line {}: {}: a duration needs a unit, as in {}s or {}ms, "
                        "not a bare {}",
                        n.Mark().line + 1, k.name, n.Scalar(), n.Scalar(), n.Scalar()));
        return;
      }
    }
    std::visit([&](auto t) { Scalar(n, t); }, k.target);
  }

  void Scalar(const YAML::Node& n, std::string* out) {
    if (n.IsScalar())
      Set(out, n.Scalar());
    else
      Mismatch(n, "string");
  }

  void Scalar(const YAML::Node& n, std::int64_t* out) {
    std::optional<std::int64_t> v;
    if (Plain(n)) v = ParseInt(n.Scalar());
    if (v)
      Set(out, *v);
    else
      Mismatch(n, "int");
  }

  void Scalar(const YAML::Node& n, bool* out) {
    std::optional<bool> v;
    if (Plain(n)) v = ParseBool(n.Scalar());
    if (v)
      Set(out, *v);
    else
      Mismatch(n, "bool");
  }

  void Scalar(const YAML::Node& n, DurationOf out) {
    if (!n.IsScalar()) return Mismatch(n, "time.Duration");
    if (Plain(n)) {
      // A plain integer is taken as nanoseconds, so 1500000000 is one and a half seconds; anything
      // else goes to ParseDuration.
      if (auto v = ParseInt(n.Scalar())) return Set(out.value, *v);
    }
    if (auto d = utils::ParseDuration(n.Scalar()))
      Set(out.value, *d);
    else
      errors_.push_back(fmt::format("line {}: {}", n.Mark().line + 1, d.error().What()));
  }

  void Scalar(const YAML::Node& n, TextMap* out) {
    if (!n.IsMap()) return Mismatch(n, "map[string]string");
    // Built apart and then set whole, so the file's map replaces the target's instead of merging
    // with it. Entries of a wrong type are skipped with a mismatch each, and a null value reads as
    // empty text.
    TextMap next;
    for (const auto& kv : n) {
      if (!kv.first.IsScalar() || !(kv.second.IsScalar() || kv.second.IsNull())) {
        Mismatch(kv.second, "string");
        continue;
      }
      next[kv.first.Scalar()] = kv.second.IsNull() ? std::string() : kv.second.Scalar();
    }
    Set(out, std::move(next));
  }

  void Scalar(const YAML::Node& n, TextList* out) {
    if (!n.IsSequence()) return Mismatch(n, "[]string");
    TextList next;
    for (const auto& item : n) {
      if (!item.IsScalar()) {
        Mismatch(item, "string");
        continue;
      }
      next.push_back(item.Scalar());
    }
    Set(out, std::move(next));
  }

  std::vector<std::string> errors_;
  std::vector<std::function<void()>> writes_;
};

}  // namespace

utils::Result<> Decode(const YAML::Node& node, std::span<const Key> keys,
                       std::string_view typeName) {
  // A top-level null or absent document returns before the Decoder runs, so it never zeroes the
  // targets.
  if (!node.IsDefined() || node.IsNull()) return {};  // no document: nothing to overlay
  Decoder d;
  try {
    d.Mapping(node, keys, typeName);
  } catch (const std::exception& e) {
    return utils::Fail(fmt::format("yaml: {}", e.what()));
  }
  d.Apply();
  // Errors collected during the walk come back after the other writes have already been applied.
  return d.Result();
}

utils::Result<YAML::Node> LoadYaml(const std::string& content) {
  // YAML allows neither control characters nor malformed UTF-8; refusing
  // them here keeps binary junk from passing as an odd but valid mapping.
  for (unsigned char c : content)
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f)
      return utils::Fail("yaml: control characters are not allowed");
  if (!utils::IsValidUtf8(content)) return utils::Fail("yaml: invalid UTF-8 in the document");
  // Text with only blanks and comments becomes Undefined, which DecodeSettings can tell apart from
  // the Null of an explicit empty document.
  if (!HasDocument(content)) return YAML::Node(YAML::NodeType::Undefined);
  try {
    return YAML::Load(content);
  } catch (const YAML::Exception& e) {
    return utils::Fail(fmt::format("yaml: line {}: {}", e.mark.line + 1, e.msg));
  } catch (const std::exception& e) {
    return utils::Fail(fmt::format("yaml: {}", e.what()));
  }
}

}  // namespace config
