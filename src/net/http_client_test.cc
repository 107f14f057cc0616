/*
 * Tests the shared client and its URL helpers. The string helpers (mirrorRewrite, pathEscape, the
 * host and endpoint functions) are checked directly against fixed inputs and ScopedEnv overrides.
 * httpGet is driven end to end against a local HttpsServer whose certificate the test CA file
 * vouches for, so most GET tests first point SSL_CERT_FILE at that file. A small CONNECT proxy
 * relays tunnels to show that SetRequestProxy and https_proxy both route a request, and each test
 * sets the proxy back to empty and restores the time limit, so later tests connect directly.
 */
#include "net/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>
#include <vector>

#include "https_server.h"
#include "workspace.h"

using testing_support::HttpsServer;
using testing_support::ScopedEnv;
using testing_support::TestCaFile;

namespace {

// Only the first occurrence changes: in the second case the host is rewritten but the identical
// later path segment stays. A URL without `from` comes back unchanged, and an empty URL stays
// empty.
TEST(MirrorRewrite, ReplacesOnlyTheFirstOccurrence) {
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"https://piston-meta.mojang.com/v1/packages/x/1.21.4.json",
       "https://bmclapi2.bangbang93.com/v1/packages/x/1.21.4.json"},
      {"https://piston-meta.mojang.com/piston-meta.mojang.com/a",
       "https://bmclapi2.bangbang93.com/piston-meta.mojang.com/a"},
      {"https://launcher.mojang.com/v1/objects/x/server.jar",
       "https://launcher.mojang.com/v1/objects/x/server.jar"},
      {"", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(mirrorRewrite(c.url, "piston-meta.mojang.com", "bmclapi2.bangbang93.com"), c.want) << c.url;
}

TEST(PathEscape, KeepsUnreservedAndEncodesTheRest) {
  EXPECT_EQ(pathEscape("1.21.4"), "1.21.4");
  EXPECT_EQ(pathEscape("1.14 Pre-Release 1"), "1.14%20Pre-Release%201");
  EXPECT_EQ(pathEscape("0.10.6+build.214"), "0.10.6%2Bbuild.214");
  // The slashes are encoded, so the inner ".." becomes part of one literal segment rather than a
  // parent step; "%" itself is encoded too, as %25.
  EXPECT_EQ(pathEscape("a/../b?c#d%"), "a%2F..%2Fb%3Fc%23d%25");
  // A whole segment of ".." would mean the parent directory, so both dots are spelled out as %2E.
  EXPECT_EQ(pathEscape(".."), "%2E%2E");
  // A multi-byte UTF-8 character is encoded byte by byte: its three bytes give three %XX groups.
  EXPECT_EQ(pathEscape("版"), "%E7%89%88");
}

TEST(Hosts, DefaultsAndEnvironmentOverrides) {
  ScopedEnv meta("HESTREL_META_HOST", std::nullopt), data("HESTREL_DATA_HOST", ""),
      mirror("HESTREL_MIRROR_HOST", std::nullopt), paper("HESTREL_PAPER_HOST", std::nullopt),
      fabric("HESTREL_FABRIC_HOST", std::nullopt);
  EXPECT_EQ(versionManifestURL(), "https://piston-meta.mojang.com/mc/game/version_manifest.json");
  EXPECT_EQ(mirrorManifestURL(), "https://bmclapi2.bangbang93.com/mc/game/version_manifest.json");
  EXPECT_EQ(dataHost(), "piston-data.mojang.com");
  EXPECT_EQ(paperVersionsURL(), "https://fill.papermc.io/v3/projects/paper/versions");
  EXPECT_EQ(paperProjectBase(), "https://fill.papermc.io/v3/projects/paper");
  EXPECT_EQ(fabricInstallerListURL(), "https://meta.fabricmc.net/v2/versions/installer");
  EXPECT_EQ(fabricLoaderListURL(), "https://meta.fabricmc.net/v2/versions/loader");
  EXPECT_EQ(fabricMetaBase(), "https://meta.fabricmc.net/v2");

  ScopedEnv m2("HESTREL_META_HOST", "127.0.0.1:8443"), d2("HESTREL_DATA_HOST", "data.test"),
      r2("HESTREL_MIRROR_HOST", "mirror.test"), p2("HESTREL_PAPER_HOST", "paper.test:1"),
      f2("HESTREL_FABRIC_HOST", "fabric.test");
  EXPECT_EQ(versionManifestURL(), "https://127.0.0.1:8443/mc/game/version_manifest.json");
  EXPECT_EQ(dataHost(), "data.test");
  EXPECT_EQ(mirrorManifestURL(), "https://mirror.test/mc/game/version_manifest.json");
  EXPECT_EQ(paperProjectBase(), "https://paper.test:1/v3/projects/paper");
  EXPECT_EQ(fabricMetaBase(), "https://fabric.test/v2");
}

// Runs a GET and gathers what the handler saw.
struct Fetched {
  HttpOutcome outcome;
  HttpHead head;
  std::string body;
  // The longest single onData piece, which is checked against kHttpPieceSize.
  size_t largest_piece = 0;
};

// The handler accepts the head and every piece, so the outcome can fail only through the client
// itself and never reports a stop.
Fetched fetch(const std::string& url) {
  Fetched f;
  HttpHandler h;
  h.onHead = [&](const HttpHead& head) {
    f.head = head;
    return true;
  };
  h.onData = [&](const char* data, size_t n) {
    f.body.append(data, n);
    f.largest_piece = std::max(f.largest_piece, n);
    return true;
  };
  f.outcome = httpGet(url, h);
  return f;
}

TEST(HttpGet, IdentifiesItselfAndStreamsInBoundedPieces) {
  ScopedEnv ca("SSL_CERT_FILE", TestCaFile());
  HttpsServer server;
  // 3 << 20 is 3,145,728 bytes, so with pieces of at most 16384 bytes at least 192 onData calls
  // are needed.
  std::string big(3 << 20, 'x');
  server.serve("/big", big, 200, "application/octet-stream");
  Fetched f = fetch(server.url("/big"));
  ASSERT_TRUE(f.outcome.status.ok()) << f.outcome.status.message();
  EXPECT_EQ(f.head.status, 200);
  EXPECT_EQ(f.head.length, static_cast<int64_t>(big.size()));
  EXPECT_EQ(f.body, big);
  EXPECT_LE(f.largest_piece, kHttpPieceSize);
  EXPECT_EQ(server.lastUserAgent(), "hestrel/0.1.0");
}

// A 204 response carries no body, so onData never runs, but onHead still does and gotHead is set.
TEST(HttpGet, HeadOnlyResponsesStillReportTheirStatus) {
  ScopedEnv ca("SSL_CERT_FILE", TestCaFile());
  HttpsServer server;
  server.serve("/empty", "", 204);
  Fetched f = fetch(server.url("/empty"));
  EXPECT_TRUE(f.outcome.status.ok());
  EXPECT_TRUE(f.outcome.gotHead);
  EXPECT_EQ(f.head.status, 204);
}

TEST(HttpGet, RefusesAnUntrustedCertificate) {
  ScopedEnv ca("SSL_CERT_FILE", TestCaFile());
  HttpsServer impostor(/*trusted=*/false);
  impostor.serve("/x", "{}");
  Fetched f = fetch(impostor.url("/x"));
  EXPECT_FALSE(f.outcome.status.ok());
  EXPECT_FALSE(f.outcome.gotHead);
  // The message of a failed GET contains its URL.
  EXPECT_NE(f.outcome.status.message().find(impostor.url("/x")), std::string::npos);
  // The handshake fails before any request is sent, so the server never counts the path.
  EXPECT_EQ(impostor.count("/x"), 0);
}

// Trust is read afresh for each request: the same server is accepted with the test CA file and
// refused without it, so the CA store must not be cached from an earlier call.
TEST(HttpGet, TrustFollowsTheEnvironmentOfEachRequest) {
  HttpsServer server;
  server.serve("/x", "{}");
  {
    ScopedEnv ca("SSL_CERT_FILE", TestCaFile());
    EXPECT_TRUE(fetch(server.url("/x")).outcome.status.ok());
  }
  {
    // The system store alone does not know the test authority.
    ScopedEnv ca("SSL_CERT_FILE", std::nullopt);
    EXPECT_FALSE(fetch(server.url("/x")).outcome.status.ok());
  }
}

TEST(HttpGet, FailsOnPlainHttpAndTooManyRedirects) {
  ScopedEnv ca("SSL_CERT_FILE", TestCaFile());
  HttpsServer server;
  server.redirect("/loop", server.url("/loop"));
  // A redirect to plain http must fail because httpGet is HTTPS only.
  server.redirect("/plain", "http://127.0.0.1:1/x");
  Fetched loop = fetch(server.url("/loop"));
  EXPECT_FALSE(loop.outcome.status.ok());
  // The eleventh response is itself a redirect, and following it would exceed the limit of 10, so
  // the request fails.
  EXPECT_EQ(server.count("/loop"), 11);  // the first request and 10 redirects
  EXPECT_FALSE(fetch(server.url("/plain")).outcome.status.ok());
  EXPECT_FALSE(fetch("http://127.0.0.1:1/x").outcome.status.ok());
  EXPECT_FALSE(fetch("").outcome.status.ok());
}

TEST(HttpGet, TheTimeLimitCoversTheWholeBody) {
  ScopedEnv ca("SSL_CERT_FILE", TestCaFile());
  HttpsServer server;
  // The body arrives as 10 bytes every 100 ms, so all 1000 bytes would take about 10 seconds, far
  // past the 700 ms limit.
  server.handle("/slow", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(1000, "application/octet-stream",
                             [&](size_t offset, size_t, httplib::DataSink& sink) {
                               std::this_thread::sleep_for(std::chrono::milliseconds(100));
                               // Lets the provider quit while the server shuts down instead of
                               // keeping its thread busy.
                               if (server.stopping()) return false;
                               return sink.write(std::string(10, 'a').data(), offset < 1000 ? 10 : 0);
                             });
  });
  setRequestTimeLimitForTesting(std::chrono::milliseconds(700));
  Fetched f = fetch(server.url("/slow"));
  // The default limit is restored before any check, so a failing expectation cannot leave later
  // tests with 700 ms.
  setRequestTimeLimitForTesting(kRequestTimeLimit);
  EXPECT_TRUE(f.outcome.gotHead);
  EXPECT_FALSE(f.outcome.status.ok());
  // The head arrived and some bytes followed, roughly 60 to 70 within 700 ms, so the time limit is
  // shown to cover the body and not only the head.
  EXPECT_GT(f.body.size(), 0u);
  EXPECT_LT(f.body.size(), 1000u);
}

}  // namespace

namespace {

// A tiny HTTP CONNECT proxy on 127.0.0.1: it records each CONNECT target and
// relays the tunnel's bytes both ways until either side closes.
class ConnectProxy {
 public:
  // The port is left at zero, so the kernel picks a free one, which getsockname then reads back.
  ConnectProxy() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listen_, 8), 0);
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // Shutting down the listening socket makes the blocked accept4 fail, so serve returns and the
  // join can finish.
  ~ConnectProxy() {
    ::shutdown(listen_, SHUT_RDWR);
    thread_.join();
    ::close(listen_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The list is returned as a copy under the lock, because the serving thread appends to it
  // concurrently.
  std::vector<std::string> targets() {
    std::lock_guard<std::mutex> lock(mu_);
    return targets_;
  }

 private:
  // Handles one connection at a time, in order, and returns once accept fails.
  void serve() {
    for (;;) {
      int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      tunnel(client);
      ::close(client);
    }
  }
  void tunnel(int client) {
    std::string head;
    char c;
    while (!head.ends_with("\r\n\r\n") && ::read(client, &c, 1) == 1) head += c;
    // "CONNECT 127.0.0.1:<port> HTTP/1.1"
    if (!head.starts_with("CONNECT ")) return;
    std::string target = head.substr(8, head.find(' ', 8) - 8);
    {
      std::lock_guard<std::mutex> lock(mu_);
      targets_.push_back(target);
    }
    int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Only the port after the last colon is used, and the connection always goes to loopback.
    addr.sin_port = htons(static_cast<uint16_t>(std::stoi(target.substr(target.rfind(':') + 1))));
    if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(server);
      return;
    }
    const char ok[] = "HTTP/1.1 200 Connection established\r\n\r\n";
    (void)!::write(client, ok, sizeof ok - 1);
    pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    char buf[16384];
    // Relays data until five idle seconds pass, a read hits end of file or an error, or a write
    // comes up short.
    while (::poll(fds, 2, 5000) > 0) {
      // The client side wins when it has input or has hung up; otherwise the server side is read.
      int from = (fds[0].revents & (POLLIN | POLLHUP)) ? 0 : 1;
      ssize_t n = ::read(fds[from].fd, buf, sizeof buf);
      if (n <= 0 || ::write(fds[1 - from].fd, buf, static_cast<size_t>(n)) != n) break;
    }
    ::close(server);
  }

  int listen_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> targets_;
};

TEST(HttpGet, GoesThroughTheSetProxyOrTheEnvironmentsProxy) {
  ScopedEnv ca("SSL_CERT_FILE", TestCaFile());
  // Both spellings of no_proxy are removed, so the loopback server is not exempted from the proxy.
  ScopedEnv noProxy("no_proxy", std::nullopt), noProxyUpper("NO_PROXY", std::nullopt);
  HttpsServer server;
  server.serve("/doc", "through");
  ConnectProxy proxy;
  {
    // The setting of config.json.
    SetRequestProxy(proxy.url());
    Fetched f = fetch(server.url("/doc"));
    // Cleared before the assertions, so a failing ASSERT cannot leave the proxy set for later
    // tests.
    SetRequestProxy("");
    ASSERT_TRUE(f.outcome.status.ok()) << f.outcome.status.message();
    EXPECT_EQ(f.body, "through");
    // Exactly one CONNECT, naming the server's host and port.
    EXPECT_EQ(proxy.targets(), std::vector<std::string>{server.host()});
  }
  {
    // The usual variable, which libcurl reads itself.
    ScopedEnv env("https_proxy", proxy.url());
    Fetched f = fetch(server.url("/doc"));
    ASSERT_TRUE(f.outcome.status.ok()) << f.outcome.status.message();
    // The environment's proxy adds a second tunnel.
    EXPECT_EQ(proxy.targets().size(), 2u);
  }
  // Without either, the request goes straight to the server.
  Fetched f = fetch(server.url("/doc"));
  ASSERT_TRUE(f.outcome.status.ok()) << f.outcome.status.message();
  EXPECT_EQ(proxy.targets().size(), 2u);
  // All three requests reached the server, but only the first two went through the proxy.
  EXPECT_EQ(server.count("/doc"), 3);
}

TEST(HttpGet, AFailedRequestSaysItsCauseInPlainWords) {
  ScopedEnv ca("SSL_CERT_FILE", TestCaFile());
  std::string gone;
  {
    // The server is destroyed at the end of the block, so its port is closed and the connection is
    // refused.
    HttpsServer closed;
    gone = closed.url("/x");
  }
  // The cause comes first, then the request in the form Get "<url>": followed by the client's
  // detail.
  EXPECT_TRUE(fetch(gone).outcome.status.message().starts_with(
      "无法连接到服务器（本机没有网络、被防火墙拦截，或对方未开放）: Get \"" + gone + "\": "));
  // The .invalid top-level domain never resolves, so this fails at name resolution.
  EXPECT_TRUE(fetch("https://no-such-host.invalid/x").outcome.status.message().starts_with("无法解析域名（"));
  HttpsServer impostor(HttpsServer::Certificate::Untrusted);
  EXPECT_TRUE(fetch(impostor.url("/x")).outcome.status.message().starts_with("TLS 加密连接失败（"));
  // An unreachable proxy is named as such.
  SetRequestProxy("http://no-such-proxy.invalid:3128");
  std::string viaProxy = fetch(impostor.url("/x")).outcome.status.message();
  SetRequestProxy("");
  EXPECT_TRUE(viaProxy.starts_with("无法解析代理服务器的域名")) << viaProxy;
}

}  // namespace
