#pragma once
// Checks on log text shared by the unit and integration tests.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace support {

// Fails unless every needle occurs in the text, each after the previous one.
inline void ExpectInOrder(const std::string& text, const std::vector<std::string>& needles) {
  std::size_t at = 0;
  for (const auto& n : needles) {
    auto pos = text.find(n, at);
    ASSERT_NE(pos, std::string::npos) << "missing or out of order: " << n << "\nin:\n" << text;
    at = pos + n.size();
  }
}

// How many times what occurs in text.
inline std::size_t Occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// "start" and "end" for each collection's first and last line, in log order:
// collections that never overlap give start, end, start, end, ...
inline std::vector<std::string> CollectionMarks(const std::string& log) {
  std::vector<std::string> marks;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find("Starting metrics collection") != std::string::npos) marks.push_back("start");
    if (line.find("Metrics collection completed") != std::string::npos) marks.push_back("end");
  }
  return marks;
}

}  // namespace support
