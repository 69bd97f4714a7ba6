/*
 * Tests the landing page and the favicon. RenderLandingPage turns a LandingPageConfig of custom
 * CSS, name, links and version into an HTML document, and NewLandingPage wraps that page in a
 * handler that answers only the root path. The favicon bytes are checked against the ICO layout.
 */
#include "server/landpage.h"

#include <gtest/gtest.h>

#include <cstring>

#include "server/favicon.h"

namespace {

using server::LandingPageConfig;

// The fields in order are CSS (empty selects the default stylesheet), Name, Links as path and
// label pairs, and Version.
server::LandingPageConfig Config() {
  return LandingPageConfig{
      "", "velkor", {{"/metrics", "Metrics"}, {"/healthz", "Health Check"}}, "1.0.0"};
}

// Links appear in the order configured, so Metrics must come before Health Check.
TEST(LandingPage, Structure) {
  const std::string page = server::RenderLandingPage(Config());
  EXPECT_TRUE(page.starts_with("\n<!DOCTYPE html>\n<html>\n<head>\n"));
  EXPECT_NE(page.find("<title>velkor</title>"), std::string::npos);
  EXPECT_NE(page.find("<h1>velkor</h1>"), std::string::npos);
  EXPECT_NE(page.find("<meta charset=\"UTF-8\">"), std::string::npos);
  EXPECT_NE(page.find("<link rel=\"icon\" type=\"image/x-icon\" href=\"/favicon.ico\">"),
            std::string::npos);
  auto metrics = page.find("<li><a href=\"/metrics\">Metrics</a></li>");
  auto health = page.find("<li><a href=\"/healthz\">Health Check</a></li>");
  ASSERT_NE(metrics, std::string::npos);
  ASSERT_NE(health, std::string::npos);
  EXPECT_LT(metrics, health);
  EXPECT_NE(page.find("<p class=\"version\">Version: 1.0.0</p>\n</body>\n</html>\n"),
            std::string::npos);
  // The default stylesheet, written twice with the animations in force.
  EXPECT_NE(page.find("linear-gradient(45deg, #6e7dff, #00b5e2)"), std::string::npos);
  EXPECT_NE(page.find("@keyframes gradientShift"), std::string::npos);
  EXPECT_NE(page.find("@media (max-width: 768px)"), std::string::npos);
  // Only a size floor is checked for the default stylesheet, beyond the three markers above.
  EXPECT_GT(std::strlen(server::kDefaultCSS), 5000u);
}

// A metrics path from the file, or the program's name, cannot put markup
// into the page.
TEST(LandingPage, ValuesAreEscapedAndCustomCssReplacesTheDefault) {
  // Every configured value is HTML-escaped wherever it lands, including inside the href attribute,
  // where double and single quotes become &#34; and &#39;. A non-empty CSS is inserted as given,
  // and the default gradient color no longer appears.
  auto c = Config();
  c.CSS = "body{color:red}";
  c.Name = "a<b>&c";
  c.Links = {{"/m\"><script>alert('x')</script>", "<i>it</i>"}};
  c.Version = "1<2";
  const std::string page = server::RenderLandingPage(c);
  EXPECT_NE(page.find("<style>body{color:red}</style>"), std::string::npos);
  EXPECT_EQ(page.find("#6e7dff"), std::string::npos);
  EXPECT_NE(page.find("<title>a&lt;b&gt;&amp;c</title>"), std::string::npos) << page;
  EXPECT_NE(page.find("<h1>a&lt;b&gt;&amp;c</h1>"), std::string::npos) << page;
  EXPECT_NE(page.find("<a href=\"/m&#34;&gt;&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;\">"
                      "&lt;i&gt;it&lt;/i&gt;</a>"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("Version: 1&lt;2</p>"), std::string::npos) << page;
  EXPECT_EQ(page.find("<script>"), std::string::npos);
}

// With no links the list keeps its surrounding whitespace, leaving a blank indented line between
// <ul> and </ul>.
TEST(LandingPage, NoLinksLeavesTheListEmpty) {
  auto c = Config();
  c.Links.clear();
  const std::string page = server::RenderLandingPage(c);
  EXPECT_NE(page.find("<ul>\n\t\t\n\t</ul>"), std::string::npos) << page;
}

// Any method on / gets the page; every other path, even one that is another route, gets the plain
// 404 text.
TEST(LandingPage, OnlyTheRootPath) {
  auto h = server::NewLandingPage(Config());
  ASSERT_TRUE(h);
  for (const char* method : {"GET", "POST", "HEAD"}) {
    server::HttpRequest r;
    r.method = method;
    r.path = "/";
    server::ResponseWriter w;
    (*h)->ServeHTTP(w, r);
    EXPECT_EQ(w.Status(), 200);
    EXPECT_EQ(w.Headers()[0].second, "text/html; charset=UTF-8");
  }
  server::HttpRequest r;
  r.path = "/metrics/";
  server::ResponseWriter w;
  (*h)->ServeHTTP(w, r);
  EXPECT_EQ(w.Status(), 404);
  EXPECT_EQ(w.Body(), "404 page not found\n");
}

// Assembles four bytes in little-endian order. The top byte is widened to uint32 before the 24-bit
// shift so that it cannot land in the sign bit of an int.
std::uint32_t U32(std::string_view b, std::size_t at) {
  return static_cast<std::uint8_t>(b[at]) | static_cast<std::uint8_t>(b[at + 1]) << 8 |
         static_cast<std::uint8_t>(b[at + 2]) << 16 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at + 3])) << 24;
}
// Reads two bytes in little-endian order.
std::uint16_t U16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(b[at]) |
                                    static_cast<std::uint8_t>(b[at + 1]) << 8);
}

// The offsets follow the ICO directory entry and the bitmap header it points to. The entry at 6
// gives the size and depth, and 18 holds the image offset 22. The 40-byte header there puts the
// pixel data at 22 + 40 = 62.
TEST(Favicon, IcoLayout) {
  std::string_view ico = server::kFaviconIco;
  ASSERT_EQ(ico.size(), 4286u);
  EXPECT_EQ(U16(ico, 0), 0);  // reserved
  EXPECT_EQ(U16(ico, 2), 1);  // icon
  EXPECT_EQ(U16(ico, 4), 1);  // one image
  EXPECT_EQ(static_cast<std::uint8_t>(ico[6]), 32);
  EXPECT_EQ(static_cast<std::uint8_t>(ico[7]), 32);
  EXPECT_EQ(static_cast<std::uint8_t>(ico[8]), 0);
  EXPECT_EQ(U16(ico, 10), 1);
  EXPECT_EQ(U16(ico, 12), 32);
  EXPECT_EQ(U32(ico, 14), 4264u);
  EXPECT_EQ(U32(ico, 18), 22u);
  EXPECT_EQ(U32(ico, 22), 40u);  // bitmap header size
  EXPECT_EQ(U32(ico, 26), 32u);  // width
  EXPECT_EQ(U32(ico, 30), 64u);  // twice the height
  EXPECT_EQ(U16(ico, 34), 1);
  EXPECT_EQ(U16(ico, 36), 32);
  EXPECT_EQ(U32(ico, 38), 0u);  // no compression
  EXPECT_EQ(U32(ico, 42), 4096u);
  EXPECT_EQ(U32(ico, 46), 8504u);
  EXPECT_EQ(U32(ico, 50), 8504u);
  // Every pixel is #0044D9 with some alpha; some are opaque, some transparent.
  int opaque = 0, clear = 0;
  // The 4096 pixel bytes are 32 × 32 pixels at four bytes each, stored blue, green, red, alpha.
  // The mask after them is 4286 − 4158 = 128 bytes, 4 per row for 32 rows, and must be all zero.
  for (std::size_t p = 62; p < 62 + 4096; p += 4) {
    EXPECT_EQ(static_cast<std::uint8_t>(ico[p]), 0xD9);
    EXPECT_EQ(static_cast<std::uint8_t>(ico[p + 1]), 0x44);
    EXPECT_EQ(static_cast<std::uint8_t>(ico[p + 2]), 0x00);
    opaque += static_cast<std::uint8_t>(ico[p + 3]) == 255;
    clear += ico[p + 3] == 0;
  }
  EXPECT_GT(opaque, 50);
  EXPECT_GT(clear, 500);
  for (std::size_t p = 62 + 4096; p < ico.size(); ++p) EXPECT_EQ(ico[p], 0);  // mask
}

}  // namespace
