#pragma once
// A logger output that keeps what is written, and a test base with a temp
// directory and a debug-level plain-text logger writing into such an output.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <string>

#include "logger/log.h"
#include "logger/text_formatter.h"

namespace testlog {

class CaptureOutput final : public logger::Output {
 public:
  utils::Result<std::size_t> Write(std::string_view b) override {
    std::lock_guard lock(mu);
    text += b;
    return b.size();
  }
  std::mutex mu;
  std::string text;
};

class LoggedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velkor-unit-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    out_ = std::make_shared<CaptureOutput>();
    log_.SetOutput(out_);
    log_.SetFormatter(std::make_unique<logger::TextFormatter>(true));
    log_.SetLevel(logger::Level::Debug);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string dir_;
  std::shared_ptr<CaptureOutput> out_;
  logger::Logger log_;
};

}  // namespace testlog
