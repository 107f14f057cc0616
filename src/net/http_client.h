// The shared HTTPS client: one libcurl handle for the process, the service endpoints and URL helpers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

/// The size of the client's receive buffer: every body piece handed to a
/// caller is at most this long.
inline constexpr size_t kHttpPieceSize = 16384;

/// The overall limit of one request, from its start to the end of its body.
inline constexpr std::chrono::milliseconds kRequestTimeLimit{600'000};

/// What the caller is told about the final response before its body.
struct HttpHead {
  long status = 0;
  int64_t length = -1;  // announced body length; -1 when none is announced
};

/// How a caller handles one response. `onHead` is called once, for the final
/// response after redirects; returning false ends the request without reading
/// the body. `onData` receives the body in pieces of at most kHttpPieceSize
/// bytes; returning false ends the transfer.
struct HttpHandler {
  std::function<bool(const HttpHead&)> onHead;
  std::function<bool(const char* data, size_t size)> onData;
};

/// How a request ended.
struct HttpOutcome {
  /// The client's error (connection, handshake, too many redirects, time
  /// limit, a body cut short); success when the transfer completed or a
  /// handler stopped it.
  Status status;
  /// Whether `onHead` was called, so a failure came while reading the body.
  bool gotHead = false;
  /// Whether a handler asked to stop.
  bool stopped = false;
};

/// Sends one GET without a body through the process-wide client: HTTPS only,
/// redirects followed (at most 10), certificate verification always on (the
/// system CA store, or $SSL_CERT_FILE / $SSL_CERT_DIR), proxies from the usual
/// environment variables, and an overall time limit per request. Only one
/// request runs at a time; the client is created on the first call.
HttpOutcome httpGet(const std::string& url, const HttpHandler& handler);

/// One POST: its URL (http or https), extra header lines ("Name: value"),
/// body and time limit (connecting and the whole exchange).
struct HttpPostRequest {
  std::string url;
  std::vector<std::string> headers;
  std::string body;
  std::chrono::milliseconds timeLimit{5000};
};

/// The answer to a POST: its status and the start of its body.
struct HttpReply {
  long status = 0;
  std::string body;  // at most kHttpReplyKeep bytes
};
inline constexpr size_t kHttpReplyKeep = 65536;

/// Sends one POST on a handle of its own, so that it neither waits for nor
/// holds up other requests: http or https (certificate verification always
/// on), no redirects followed, the proxy set by SetRequestProxy or the environment's. The error
/// names what failed (connecting, the handshake, the time limit) but never
/// the URL, which may carry a token.
Result<HttpReply> httpPost(const HttpPostRequest& request);

/// Makes the running request, and every later one, end at once with the
/// error "已中断" until ClearRequestInterrupt. It only sets a flag, so a
/// signal handler (Ctrl-C) may call it.
void InterruptRequests();
/// Lets requests run again after InterruptRequests.
void ClearRequestInterrupt();

/// The proxy of later requests ("http://host:port", as libcurl takes it);
/// empty leaves it to the usual environment variables (https_proxy,
/// all_proxy, no_proxy), which libcurl reads itself.
void SetRequestProxy(const std::string& proxy);

/// A failed transfer in the operator's words, by libcurl's error code: no
/// network, DNS, a refused connection, TLS, a time limit, interrupted.
std::string RequestFailureCause(int curl_code);

/// Replaces the time limit of later requests; for tests.
void setRequestTimeLimitForTesting(std::chrono::milliseconds limit);

/// The five service hosts: built-in defaults, each replaceable by its
/// environment variable (a bare host, optionally with ":port"). Read afresh on
/// every call.
std::string metaHost();    // HESTREL_META_HOST, piston-meta.mojang.com
std::string dataHost();    // HESTREL_DATA_HOST, piston-data.mojang.com
std::string mirrorHost();  // HESTREL_MIRROR_HOST, bmclapi2.bangbang93.com
std::string paperHost();   // HESTREL_PAPER_HOST, fill.papermc.io
std::string fabricHost();  // HESTREL_FABRIC_HOST, meta.fabricmc.net

/// The fixed endpoints, each an https URL on its host.
std::string versionManifestURL();
std::string mirrorManifestURL();
std::string paperVersionsURL();
std::string paperProjectBase();
std::string fabricInstallerListURL();
std::string fabricLoaderListURL();
std::string fabricMetaBase();

/// The URL with the first occurrence of `from` replaced by `to`; unchanged
/// when `from` does not occur (or is empty).
std::string mirrorRewrite(std::string_view url, std::string_view from, std::string_view to);

/// The text percent-encoded (RFC 3986): everything but ASCII letters,
/// digits and "-._~" becomes %XX (upper-case hex); for a query value.
std::string queryEscape(std::string_view value);
/// queryEscape for use as one URL path segment, where "." and ".." are
/// spelled out too.
std::string pathEscape(std::string_view segment);
