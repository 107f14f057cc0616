/*
 * Runs the web panel. It checks the password, port, address and TLS settings, printing any failure
 * and returning 1. It then binds the acceptor and starts the Listener on a one-thread io_context,
 * with the console feed on its own thread. SIGINT or SIGTERM stops the loop; the feed is then
 * joined, running actions are awaited, and _Exit ends the process.
 */
#include "web/panel.h"

#include <fcntl.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "base/output.h"
#include "base/text.h"
#include "base/thread.h"
#include "web/listener.h"
#include "web/panel_state.h"
#include "web/password.h"
#include "workspace/panel_log.h"

namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace {

// The TLS context of webTlsCert and webTlsKey; nullopt, said on the
// terminal, when they cannot be used.
std::optional<ssl::context> tlsContextOf(const Config& config) {
  // Setting only one of the pair is an error rather than a fall back to plain HTTP.
  if (config.WebTlsCert.empty() || config.WebTlsKey.empty()) {
    PrintErr("错误: 启用 TLS 需要同时设置 webTlsCert 和 webTlsKey\n");
    return std::nullopt;
  }
  ssl::context tls(ssl::context::tls_server);
  // Only TLS 1.2 and newer are offered, and single_dh_use makes a fresh key for each DH exchange.
  tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                  ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
  beast::error_code ec;
  tls.use_certificate_chain_file(config.WebTlsCert, ec);
  if (ec) {
    PrintErr("错误: 无法读取 TLS 证书 " + config.WebTlsCert + ": " + ec.message() + "\n");
    return std::nullopt;
  }
  tls.use_private_key_file(config.WebTlsKey, ssl::context::pem, ec);
  if (ec) {
    PrintErr("错误: 无法读取 TLS 私钥 " + config.WebTlsKey + ": " + ec.message() + "\n");
    return std::nullopt;
  }
  return tls;
}

}  // namespace

int RunWebPanel(const Config& config) {
  // An empty hash stops startup with the watcher's error text, so the panel never serves without a
  // password hash.
  if (WebPasswordWatch::Current password = WebPasswordWatch(WebPasswordFile()).Check();
      password.hash.empty()) {
    PrintErr("错误: " + password.error + "\n");
    return 1;
  }
  if (config.WebPort < 1 || config.WebPort > 65535) {
    PrintErr(Sprintf("错误: 面板端口无效: %lld（config.json 的 webPort）\n",
                     static_cast<long long>(config.WebPort)));
    return 1;
  }
  beast::error_code ec;
  net::ip::address address = net::ip::make_address(config.WebAddress, ec);
  if (ec) {
    PrintErr("错误: 面板地址无效: " + config.WebAddress + "（config.json 的 webAddress）\n");
    return 1;
  }
  // Either setting turns TLS on, so a lone cert or key fails in tlsContextOf.
  bool tls = !config.WebTlsCert.empty() || !config.WebTlsKey.empty();
  std::optional<ssl::context> tlsContext;
  if (tls && !(tlsContext = tlsContextOf(config))) return 1;

  net::io_context ioc(1);
  tcp::acceptor acceptor(ioc);
  tcp::endpoint endpoint(address, static_cast<uint16_t>(config.WebPort));
  acceptor.open(endpoint.protocol(), ec);
  // Each step runs only when the previous one succeeded, so ec holds the first failure for the one
  // message below.
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    PrintErr("错误: 面板无法监听 " + WebPanelUrl(config) + ": " + ec.message() + "\n");
    return 1;
  }
  // Closed on every exec, so a server started from the panel never holds the port.
  ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);

  PanelState panel(ioc, config, tls);
  Listener listener(ioc, panel, acceptor, tlsContext ? &*tlsContext : nullptr);
  listener.Accept();

  std::atomic<bool> stopFeed{false};
  std::thread feed = StartSignalFreeThread([&] { panel.feed.Run(stopFeed); });

  net::signal_set signals(ioc, SIGINT, SIGTERM);
  // Closing the acceptor ends Accept's loop with operation_aborted, and stop makes run return even
  // with connections still open.
  signals.async_wait([&](beast::error_code, int) {
    acceptor.close();
    ioc.stop();
  });

  Print("  Web 面板已启动: " + WebPanelUrl(config) + "（Ctrl-C 关闭面板，服务器不受影响）\n");
  if (!address.is_loopback() && !tls)
    Print(
        "  警告: 面板监听在 " + config.WebAddress +
        "，未启用 TLS，密码和控制台内容将以明文传输。请设置 webTlsCert 和 webTlsKey，或只监听 127.0.0.1。\n");
  PanelLog(config, "WEB    面板启动 %s", WebPanelUrl(config).c_str());

  ioc.run();

  // The feed thread watches this flag, so it is set before the join that waits for that thread.
  stopFeed.store(true);
  feed.join();
  if (panel.actionFeed.Running()) {
    Print("  等待正在进行的操作结束...\n");
    panel.actionFeed.WaitIdle();
  }
  PanelLog(config, "WEB    面板关闭");
  Print("\n  Web 面板已关闭（服务器状态不变）。\n");
  // Connections still open are dropped with the process.
  std::fflush(nullptr);
  // _Exit skips destructors and atexit handlers, so output is flushed by hand just before it.
  std::_Exit(0);
}

int RunWebCommand(const Config& config, int argc, char** argv) {
  // Only argv[2] is read: none runs the panel, "passwd" sets the password, and anything else is an
  // error.
  std::string_view sub = argc > 2 ? argv[2] : "";
  if (sub == "passwd") return SetWebPasswordCommand();
  if (!sub.empty()) {
    PrintErr("错误: 未知的子命令: web " + std::string(sub) + "（可用: hestrel web, hestrel web passwd）\n");
    return 1;
  }
  return RunWebPanel(config);
}
