#pragma once
// One table-driven reader for every YAML file the program reads: a table of
// keys, each naming where its value lands, overlaid onto what the targets
// already hold.
#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "utils/duration.h"
#include "utils/error.h"

namespace config {

using TextMap = std::map<std::string, std::string>;
using TextList = std::vector<std::string>;

// A duration target: written "168h" or as a bare integer of nanoseconds.
// (utils::Duration is an integer type, so it needs a tag of its own.) With
// unitRequired a bare integer other than 0 is refused: "10" would mean ten
// nanoseconds where ten seconds were surely meant.
struct DurationOf {
  utils::Duration* value;
  bool unitRequired = false;
};

// Where a key's value lands; its type says how the value is read.
using Target = std::variant<std::string*, std::int64_t*, bool*, DurationOf, TextMap*, TextList*>;

struct Key {
  std::string_view name;  // matched exactly, case included
  Target target;          // unused when keys is set
  std::vector<Key> keys;  // a nested mapping ("log"), read by the same rules
  std::string_view type;  // the nested mapping's type name, for errors
};

// Overlays the targets with the members of node, which must be a mapping or
// null (no document: nothing changes). A member absent keeps its target; one with an empty value
// sets it to empty or zero (a nested mapping: all of its targets); members that are not in the
// table are ignored. A value of the wrong type is an error, but every other key is still applied;
// all such errors come back as one "yaml: unmarshal errors:" error, a line each. A node that
// yaml-cpp refuses is an error that changes nothing.
[[nodiscard]] utils::Result<> Decode(const YAML::Node& node, std::span<const Key> keys,
                                     std::string_view typeName);

// Loads the first YAML document: an Undefined node when the text holds none
// (only blank lines and comments), a Null one for an empty document ("---",
// "~"). Control characters and malformed UTF-8 are refused before parsing.
[[nodiscard]] utils::Result<YAML::Node> LoadYaml(const std::string& content);

}  // namespace config
