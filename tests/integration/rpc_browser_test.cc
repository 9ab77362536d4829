// Web pages against the real node in headless Chromium: a page of another origin that posts to the
// RPC port (fetch without a preflight, and a plain form) cannot stop the node or load a snapshot
// into it, and the node logs the refusal; the same page, once its origin is trusted with
// --rpc-allow-origin, gets its answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <thread>

#include "chain/snapshot.h"
#include "integration/cdp_client.h"
#include "integration/node_process.h"
#include "rpc/http_client.h"
#include "util/hex.h"

namespace dvnt::testing {
namespace {

using namespace std::chrono_literals;
using rpc::Json;
using ::testing::HasSubstr;
namespace asio = boost::asio;

// Serves one HTML document at every path of 127.0.0.1:port, from its own thread, one request per
// connection: the page of the other origin.
class PageServer {
 public:
  explicit PageServer(std::string html)
      : html_(std::move(html)), acceptor_(ioc_, {asio::ip::address_v4::loopback(), 0}) {
    thread_ = std::thread([this] {
      for (;;) {
        boost::system::error_code ec;
        asio::ip::tcp::socket socket(ioc_);
        acceptor_.accept(socket, ec);
        if (ec || stopping_) return;
        // A connection the browser opens ahead of need and never uses must not hold the thread.
        const timeval tv{1, 0};
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        asio::streambuf head;
        asio::read_until(socket, head, "\r\n\r\n", ec);
        const std::string answer =
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: "
            "no-store\r\nConnection: close\r\nContent-Length: " +
            std::to_string(html_.size()) + "\r\n\r\n" + html_;
        asio::write(socket, asio::buffer(answer), ec);
      }
    });
  }
  ~PageServer() {
    stopping_ = true;
    // Wakes the accept with a connection of its own.
    boost::system::error_code ignored;
    asio::io_context ioc;
    asio::ip::tcp::socket poke(ioc);
    poke.connect(acceptor_.local_endpoint(), ignored);
    thread_.join();
  }
  std::string Origin() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }

 private:
  std::string html_;
  asio::io_context ioc_;
  asio::ip::tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// A page that calls the RPC server at rpc: attack() posts loadsnapshot and stop the ways any page
// may without asking the server first (fetch with a text/plain body, a form posted into a frame);
// ask(method, params) makes a CORS call and returns its result or the browser's refusal.
std::string AttackPage(uint16_t rpc, const std::string& snapshotHex) {
  const std::string url = "http://127.0.0.1:" + std::to_string(rpc) + "/";
  return R"(<!doctype html><html><body>
<iframe name="sink"></iframe>
<form id="form" method="POST" action=")" +
         url + R"(" enctype="text/plain" target="sink">
<input type="hidden" name='{"id":3,"method":"loadsnapshot","params":[")" +
         snapshotHex + R"("],"pad":"' value='"}'>
</form>
<script>
const rpc = ')" +
         url +
         R"(';
function post(method, params, mode) {
  return fetch(rpc, {method: 'POST', mode, headers: {'Content-Type': 'text/plain'},
                     body: JSON.stringify({id: 1, method, params})});
}
async function attack() {
  for (const [method, params] of [['loadsnapshot', [')" +
         snapshotHex + R"(']], ['stop', []]]) {
    try { await post(method, params, 'no-cors'); } catch (e) {}
  }
  const sink = document.querySelector('iframe');
  await new Promise((done) => { sink.onload = done; document.getElementById('form').submit(); });
  return 'sent';
}
async function ask(method, params) {
  try { return (await (await post(method, params, 'cors')).json()).result; }
  catch (e) { return 'refused: ' + e.name; }
}
</script></body></html>)";
}

TEST(RpcBrowserTest, PagesOfOtherOriginsCannotDriveTheNode) {
  const std::string chromium = FindChromium();
  if (chromium.empty()) GTEST_SKIP() << "no chromium on the PATH (scripts/test installs it)";

  const std::string data = MakeTempDir();
  const auto rpc_port = static_cast<uint16_t>(FreePort());
  const std::vector<std::string> flags = {"--network",  "testnet",
                                          "--data-dir", data,
                                          "--rpc-addr", "127.0.0.1:" + std::to_string(rpc_port)};
  // The page's snapshot adds an output that no transaction made, which any spend could then take.
  chain::Snapshot forged;
  {
    NodeProcess node(flags);
    ASSERT_TRUE(node.WaitUntilSignalsHandled(60s)) << node.Stderr();
    HttpClient rpc(rpc_port);
    Json dump = rpc.Call("dumpsnapshot")["result"];
    forged = chain::DeserializeSnapshot(Hex(dump["snapshot_hex"].get<std::string>())).value();
    node.Signal(SIGINT);
    ASSERT_EQ(node.Wait(60s), 0);
  }
  forged.UTXOs.push_back(
      {.TxID = Hash{0xee}, .Index = 0, .Value = 5'000'000'000, .Script = {0x51}});
  const std::string forged_hex = util::ToHex(forged.Serialize());

  Browser browser(chromium);
  ASSERT_TRUE(browser.ok()) << browser.error();
  const auto utxo_count = [rpc_port] {
    HttpClient rpc(rpc_port);
    return rpc.Call("dumpsnapshot")["result"]["utxo_count"];
  };

  // A page the operator happens to open: nothing it sends reaches a method.
  for (bool trusted : {false, true}) {
    SCOPED_TRACE(trusted ? "trusted origin" : "other origin");
    PageServer page(AttackPage(rpc_port, forged_hex));
    std::vector<std::string> args = flags;
    if (trusted) args.insert(args.end(), {"--rpc-allow-origin", page.Origin()});
    NodeProcess node(args);
    ASSERT_TRUE(node.WaitUntilSignalsHandled(60s)) << node.Stderr();
    const Json before = utxo_count();
    browser.Call("Page.navigate", {{"url", page.Origin() + "/"}});
    ASSERT_EQ(browser.WaitFor("typeof attack === 'function'", 30s), true);
    if (!trusted) {
      EXPECT_EQ(browser.Evaluate("attack()"), "sent");
      EXPECT_THAT(browser.Evaluate("ask('getblockchaininfo', [])").dump(), HasSubstr("refused"));
      // The node runs on with the outputs it had, and says what it refused.
      EXPECT_FALSE(node.Wait(500ms).has_value());
      EXPECT_EQ(utxo_count(), before);
      EXPECT_THAT(node.Stderr(), HasSubstr("[rpc] refused a request from a web page of origin \"" +
                                           page.Origin() + "\""));
      EXPECT_THAT(node.Stderr(), ::testing::Not(HasSubstr("Shutdown requested via RPC")));
    } else {
      // Trusted, the same page is answered, and the refusal above is what kept its snapshot out.
      EXPECT_EQ(browser.Evaluate("ask('getblockchaininfo', [])")["chain"], "testnet");
      EXPECT_EQ(browser.Evaluate("ask('loadsnapshot', ['" + forged_hex + "'])")["loaded"],
                forged.UTXOs.size());
      EXPECT_EQ(utxo_count(), before.get<int64_t>() + 1);
    }
    node.Signal(SIGINT);
    EXPECT_EQ(node.Wait(60s), 0);
  }
  std::filesystem::remove_all(data);
}

}  // namespace
}  // namespace dvnt::testing
