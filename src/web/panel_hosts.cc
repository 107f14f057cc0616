/*
 * Decides whether a Host or Origin value names this panel. The constructor parses the listen
 * address and the webHosts entries once into lower-case names with optional ports. match parses
 * the incoming value the same way and checks it against the listed entries first. Only on the
 * panel's own port does it then accept loopback names, the listen address, or any address literal
 * when listening on a wildcard.
 */
#include "web/panel_hosts.h"

#include <arpa/inet.h>

#include <optional>

#include "base/text.h"

namespace {

struct HostPort {
  std::string name;  // lower case; an IPv6 address keeps its brackets
  int port = 0;      // 0: none given
};

// "name", "name:port", "[v6]" or "[v6]:port"; nullopt when malformed.
std::optional<HostPort> parseHost(std::string_view text) {
  HostPort out;
  std::string_view rest;
  if (text.starts_with('[')) {
    // The port colon of an IPv6 literal can only come after ']'. For "example:8080" the split is
    // at the first colon, giving name "example" and rest ":8080".
    size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.name = std::string(text.substr(0, close + 1));
    rest = text.substr(close + 1);
  } else {
    size_t colon = text.find(':');
    out.name = std::string(text.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
  }
  if (out.name.empty() || out.name == "[]") return std::nullopt;
  for (char& c : out.name) {
    unsigned char u = static_cast<unsigned char>(c);
    // Control bytes, spaces, non-ASCII bytes, '/', '@' and '\\' reject the whole host.
    if (u <= 0x20 || u >= 0x7f || c == '/' || c == '@' || c == '\\') return std::nullopt;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (!rest.empty()) {
    // Allowing at most five digits keeps the value small before conversion, and "99999" still
    // fails the range check below.
    std::string_view digits = rest.substr(1);
    if (rest[0] != ':' || digits.empty() || digits.size() > 5 ||
        digits.find_first_not_of("0123456789") != std::string_view::npos)
      return std::nullopt;
    out.port = static_cast<int>(LeadingDigits(digits));
    if (out.port < 1 || out.port > 65535) return std::nullopt;
  }
  return out;
}

bool isAddressLiteral(const std::string& name) {
  unsigned char buf[16];
  if (name.starts_with('[')) return inet_pton(AF_INET6, name.substr(1, name.size() - 2).c_str(), buf) == 1;
  return inet_pton(AF_INET, name.c_str(), buf) == 1;
}

}  // namespace

PanelHosts::PanelHosts(const Config& config, bool tls)
    : port_(static_cast<int>(config.WebPort)),
      tls_(tls),
      wildcard_(config.WebAddress == "0.0.0.0" || config.WebAddress == "::") {
  // A colon means IPv6, which is bracketed to match how parseHost keeps such names: "::1" becomes
  // "[::1]".
  std::string address =
      config.WebAddress.find(':') != std::string::npos ? "[" + config.WebAddress + "]" : config.WebAddress;
  if (std::optional<HostPort> a = parseHost(address)) address_ = a->name;
  for (const std::string& entry : config.WebHosts)
    if (std::optional<HostPort> h = parseHost(TrimSpace(entry))) listed_.push_back({h->name, h->port});
}

PanelHosts::Match PanelHosts::match(std::string_view host, int defaultPort) const {
  std::optional<HostPort> h = parseHost(host);
  if (!h) return Match::None;
  // Without an explicit port the scheme's default applies. So a bare "localhost" sent to a TLS
  // panel counts as port 443, and it matches only if the panel listens there.
  int port = h->port != 0 ? h->port : defaultPort;
  for (const Listed& l : listed_)
    if (l.name == h->name && (l.port == 0 || l.port == port)) return Match::Listed;
  if (port != port_) return Match::None;
  if (h->name == "localhost" || h->name == "127.0.0.1" || h->name == "[::1]" || h->name == address_)
    return Match::Own;
  // A name can be made to resolve anywhere; an address cannot be renamed.
  if (wildcard_ && isAddressLiteral(h->name)) return Match::Own;
  return Match::None;
}

bool PanelHosts::Allows(std::string_view host) const { return match(host, tls_ ? 443 : 80) != Match::None; }

bool PanelHosts::AllowsOrigin(std::string_view origin) const {
  bool https = origin.starts_with("https://");
  if (!https && !origin.starts_with("http://")) return false;
  std::string_view host = origin.substr(https ? 8 : 7);
  Match m = match(host, https ? 443 : 80);
  // An Origin with the panel's own host must also use the panel's scheme, while listed hosts pass
  // under either scheme.
  return m == Match::Listed || (m == Match::Own && https == tls_);
}
