// The browser suite: Debian's Chromium, driven by playwright-core
// (tests/browser/form.mjs), fills the demo form behind lighttpd, submits it,
// checks the page and the record against what it sent, and follows the
// Return link.
#include <gtest/gtest.h>

#include <string>

#include "support.h"
#include "web_server.h"

namespace {

TEST(Browser, TheDemoFormRoundTripsThroughChromium) {
  REQUIRE_TOOLS("lighttpd", "node", "chromium");
  const std::string script = std::string(FORMSPOOL_SOURCE_DIR) + "/tests/browser/form.mjs";
  if (!Exists(std::string(FORMSPOOL_SOURCE_DIR) + "/tests/browser/node_modules/playwright-core")) {
    if (std::getenv("CI") != nullptr) FAIL() << "playwright-core is not installed";
    GTEST_SKIP() << "playwright-core is not installed (npm install in tests/browser)";
  }
  ScratchDir dir;
  WebServer server("lighttpd", dir.path);
  ASSERT_TRUE(server.Start()) << server.ErrorLog();
  int status = 0;
  std::string out = Capture({"node", script, server.url(""), server.cgi_dir() + "/spool/CGI0.HFO"},
                            &status);
  EXPECT_EQ(status, 0) << out;
}

}  // namespace
