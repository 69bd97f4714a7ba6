// The landing page in a real browser: headless Chromium renders it.
#include <gtest/gtest.h>

#include <regex>

#include "exporter.h"

namespace {

using namespace support;

// Runs headless Chromium once against url, with the fixed flags followed by extra, and waits up to
// 60 seconds. It returns everything the browser wrote to standard output. The profile directory is
// placed inside dir, so each test's browser state stays in its own temporary directory.
std::string Chromium(const TempDir& dir, const std::vector<std::string>& extra,
                     const std::string& url) {
  std::vector<std::string> argv = {"chromium",
                                   "--headless",
                                   "--no-sandbox",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--user-data-dir=" + dir / "chromium-profile"};
  // The extra flags go between the fixed ones and the URL, so the URL is always the last argument.
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(url);
  Process p(argv, dir.path(), dir / "chromium.out", dir / "chromium.err");
  p.Wait(60s);
  return ReadFile(dir / "chromium.out");
}

TEST(Browser, RendersTheLandingPage) {
  TempDir dir;
  Exporter e(dir);
  std::string url = "http://127.0.0.1:" + std::to_string(e.port()) + "/";
  std::string dom = Chromium(dir, {"--dump-dom"}, url);
  // An empty dump means the browser printed nothing. The first 2000 characters of its error output
  // are attached to the failure.
  ASSERT_FALSE(dom.empty()) << ReadFile(dir / "chromium.err").substr(0, 2000);
  EXPECT_NE(dom.find("<title>velkor</title>"), std::string::npos) << dom.substr(0, 500);
  EXPECT_NE(dom.find("<h1>velkor</h1>"), std::string::npos);
  // Each match captures the href and the link text. Comparing the whole ordered vector checks that
  // exactly these two links appear, in this order.
  std::regex link(R"re(<a href="([^"]+)">([^<]+)</a>)re");
  std::vector<std::pair<std::string, std::string>> links;
  for (auto it = std::sregex_iterator(dom.begin(), dom.end(), link); it != std::sregex_iterator();
       ++it)
    links.emplace_back((*it)[1], (*it)[2]);
  EXPECT_EQ(links, (std::vector<std::pair<std::string, std::string>>{
                       {"/metrics", "Metrics"}, {"/healthz", "Health Check"}}));
  EXPECT_NE(dom.find("<p class=\"version\">Version: 1.0.0</p>"), std::string::npos);
  // A picture for people to look at; not compared.
  Chromium(dir,
           {"--screenshot=" + std::string(VELKOR_BUILD_DIR) + "/landing-page.png",
            "--window-size=1024,768"},
           url);
  // The exit status is not checked here, because the screenshot run is only for looking at.
  e.Stop();
}

}  // namespace
