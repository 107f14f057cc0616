/*
 * Checks PanelHosts against tables of Host and Origin values. Each case builds a Config with its
 * own webAddress and a fixed webHosts list, constructs PanelHosts with the case's TLS flag, and
 * compares Allows or AllowsOrigin with the expected verdict. The cases cover the loopback names,
 * listed names with and without a port, malformed ports and brackets, names that merely contain an
 * allowed name, the wildcard addresses, and the scheme rule for Origins.
 */
#include "web/panel_hosts.h"

#include <gtest/gtest.h>

namespace {

TEST(PanelHosts, OnlyNamesOfThePanelAreAllowed) {
  // Only WebAddress varies, so the port allowed throughout is Config's default WebPort, which the
  // expectations take to be 8765.
  struct Case {
    const char* address;
    bool tls;
    std::string_view host;
    bool allowed;
  } cases[] = {
      {"127.0.0.1", false, "127.0.0.1:8765", true},
      {"127.0.0.1", false, "localhost:8765", true},
      {"127.0.0.1", false, "LocalHost:8765", true},
      {"127.0.0.1", false, "[::1]:8765", true},
      {"127.0.0.1", false, "proxy.lan", true},  // listed without a port: any
      {"127.0.0.1", false, "proxy.lan:9000", true},
      {"127.0.0.1", false, "nas.lan:8765", true},  // listed with its port
      {"127.0.0.1", false, "nas.lan:8766", false},
      {"127.0.0.1", false, "nas.lan", false},
      // A rebinding page: its own name, resolving to 127.0.0.1.
      {"127.0.0.1", false, "evil.example:8765", false},
      {"127.0.0.1", false, "127.0.0.1.evil.example:8765", false},
      {"127.0.0.1", false, "localhost.:8765", false},
      {"127.0.0.1", false, "127.0.0.1:8766", false},
      {"127.0.0.1", false, "127.0.0.1", false},  // port 80
      {"127.0.0.1", false, "", false},
      {"127.0.0.1", false, ":8765", false},
      {"127.0.0.1", false, "127.0.0.1:", false},
      {"127.0.0.1", false, "127.0.0.1:8765:8765", false},
      {"127.0.0.1", false, "127.0.0.1:08765", true},
      {"127.0.0.1", false, "127.0.0.1:99999", false},
      {"127.0.0.1", false, "[::1]", false},
      {"127.0.0.1", false, "[::1:8765", false},
      {"127.0.0.1", false, "user@127.0.0.1:8765", false},
      {"127.0.0.1", false, "192.168.1.5:8765", false},
      {"192.168.1.5", false, "192.168.1.5:8765", true},
      {"::1", false, "[::1]:8765", true},
      {"fe80::2", false, "[FE80::2]:8765", true},
      // Every address of the machine, but no other name.
      {"0.0.0.0", false, "192.168.1.5:8765", true},
      {"0.0.0.0", false, "[fd00::5]:8765", true},
      {"0.0.0.0", false, "192.168.1.5:80", false},
      {"0.0.0.0", false, "evil.example:8765", false},
      {"::", false, "10.0.0.7:8765", true},
      {"127.0.0.1", true, "localhost:8765", true},
  };
  for (const Case& c : cases) {
    Config config;
    config.WebAddress = c.address;
    // The entries differ in case and carry spaces, so the cases show matching ignores case and
    // trims entries: "Proxy.lan" admits proxy.lan at any port, " nas.lan:8765 " only at 8765.
    config.WebHosts = {"Proxy.lan", " nas.lan:8765 "};
    // The streamed address and host name the failing row, since every row shares one EXPECT.
    EXPECT_EQ(PanelHosts(config, c.tls).Allows(c.host), c.allowed) << c.address << " " << c.host;
  }
  // With WebPort 80, a Host without a port matches on plain HTTP, so a bare Host defaults to 80.
  // With TLS the expected default changes, so bare localhost no longer names the panel.
  Config port80;
  port80.WebPort = 80;
  EXPECT_TRUE(PanelHosts(port80, false).Allows("localhost"));
  EXPECT_FALSE(PanelHosts(port80, true).Allows("localhost"));
}

TEST(PanelHosts, OriginsAgreeWithHosts) {
  struct Case {
    bool tls;
    std::string_view origin;
    bool allowed;
  } cases[] = {
      {false, "http://127.0.0.1:8765", true},
      {false, "http://localhost:8765", true},
      {false, "http://[::1]:8765", true},
      {false, "https://127.0.0.1:8765", false},  // not the panel's scheme
      {true, "https://127.0.0.1:8765", true},
      {true, "http://127.0.0.1:8765", false},
      {false, "http://evil.example:8765", false},
      {false, "http://evil.example", false},
      {false, "http://127.0.0.1:8766", false},
      {false, "http://127.0.0.1", false},
      {false, "null", false},
      {false, "", false},
      {false, "ftp://127.0.0.1:8765", false},
      {false, "http://127.0.0.1:8765/", false},
      // A proxy's name may end TLS in front of a plain panel.
      {false, "https://proxy.lan", true},
      {false, "http://proxy.lan", true},
      {true, "http://proxy.lan", true},
  };
  for (const Case& c : cases) {
    Config config;
    // Only proxy.lan is listed, so it is the one host whose Origin passes with either scheme.
    // Loopback Origins must carry the panel's own scheme and port 8765.
    config.WebHosts = {"proxy.lan"};
    EXPECT_EQ(PanelHosts(config, c.tls).AllowsOrigin(c.origin), c.allowed) << c.origin;
  }
}

}  // namespace
