// The status page of a real mining node in headless Chromium: it draws, the height it shows agrees
// with getblockchaininfo, it fits a desktop and a phone width, its page makes no error in the
// console, and a screenshot of each width is kept (in screenshots/ under the test's directory).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "integration/cdp_client.h"
#include "integration/node_process.h"
#include "rpc/http_client.h"

namespace dvnt::testing {
namespace {

using namespace std::chrono_literals;

struct Width {
  int width, height;
  double scale;
  bool mobile;
  const char* name;
};

TEST(StatusPageTest, DrawsTheMiningNodeAtDesktopAndPhoneWidths) {
  const std::string chromium = FindChromium();
  if (chromium.empty()) GTEST_SKIP() << "no chromium on the PATH (scripts/test installs it)";

  const int rpcPort = FreePort();
  int metricsPort = FreePort();
  while (metricsPort == rpcPort) metricsPort = FreePort();
  const std::string data = MakeTempDir();
  NodeProcess node({"--network", "testnet", "--data-dir", data, "--rpc-addr",
                    "127.0.0.1:" + std::to_string(rpcPort), "--metrics-addr",
                    "127.0.0.1:" + std::to_string(metricsPort), "--mine", "--mine-threads", "1",
                    "--sync-wait-timeout", "0"});
  ASSERT_TRUE(node.WaitForStderr(" accepted at height 5\n", 120s)) << node.Stderr();
  HttpClient rpc(static_cast<uint16_t>(rpcPort));
  auto blocks = [&] { return rpc.Call("getblockchaininfo")["result"]["blocks"].get<int64_t>(); };

  Browser browser(chromium);
  ASSERT_TRUE(browser.ok()) << browser.error();
  const std::filesystem::path shots = std::filesystem::current_path() / "screenshots";
  std::filesystem::create_directories(shots);

  const Width widths[] = {{1280, 900, 1, false, "desktop"}, {390, 844, 2, true, "phone"}};
  bool loaded = false;
  for (const Width& w : widths) {
    SCOPED_TRACE(w.name);
    browser.Call("Emulation.setDeviceMetricsOverride", {{"width", w.width},
                                                        {"height", w.height},
                                                        {"deviceScaleFactor", w.scale},
                                                        {"mobile", w.mobile}});
    const int64_t before = blocks();
    if (!loaded) {
      browser.Call("Page.navigate",
                   {{"url", "http://127.0.0.1:" + std::to_string(metricsPort) + "/"}});
      loaded = true;
    } else {
      browser.Call("Page.reload");
    }
    // Drawn: the height is filled in from a status document fetched after `before` was read.
    const auto shown = browser.WaitFor(
        "document.body && document.body.dataset.height !== undefined && "
        "document.getElementById('height').textContent.replace(/,/g, '')",
        30s);
    ASSERT_TRUE(shown.is_string()) << shown.dump();
    const int64_t height = std::stoll(shown.get<std::string>());
    const int64_t after = blocks();
    EXPECT_GE(height, before);
    EXPECT_LE(height, after);
    EXPECT_EQ(browser.Evaluate("document.getElementById('network').textContent"), "testnet");
    // Every chart has drawn something, and nothing is wider than the screen.
    EXPECT_EQ(browser.WaitFor(R"([...document.querySelectorAll('canvas')].every((c) => {
          const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
          for (let i = 3; i < d.length; i += 4) if (d[i]) return true;
          return false;
        }))",
                              10s),
              true);
    EXPECT_EQ(browser.Evaluate("document.documentElement.scrollWidth <= window.innerWidth"), true);
    EXPECT_EQ(browser.Evaluate("document.querySelectorAll('canvas').length"), 3);
    EXPECT_EQ(browser.Evaluate("window.innerWidth"), w.width);

    const std::string png = browser.Screenshot();
    ASSERT_GT(png.size(), 1000u);
    EXPECT_EQ(png.substr(1, 3), "PNG");
    std::ofstream(shots / ("status-page-" + std::string(w.name) + ".png"), std::ios::binary) << png;
  }
  // One more refresh of the page's own timer runs without error.
  browser.WaitFor("new Promise((done) => setTimeout(() => done(true), 5500))", 10s);
  for (const std::string& error : browser.PageErrors()) ADD_FAILURE() << error;

  node.Signal(SIGINT);
  EXPECT_EQ(node.Wait(60s), 0);
  std::filesystem::remove_all(data);
}

}  // namespace
}  // namespace dvnt::testing
