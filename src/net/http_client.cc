/*
 * Wraps a dynamically loaded libcurl in one client for the whole process. It makes HTTPS GETs that
 * stream to a handler and plain POSTs that collect a capped reply. httpGet takes the client's
 * mutex and reuses one easy handle, whose write and header callbacks share a Transfer record for
 * the call. The handler's onHead gets the final response's status and length once, before onData
 * sees any byte, and either may stop the transfer. An interrupt flag, checked before each GET and
 * by the progress callback, aborts requests; the proxy and trust roots are read at each request.
 */
#include "net/http_client.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/text.h"
#include "base/version.h"
#include "net/libcurl.h"

namespace {

// Time limit in milliseconds for each GET, read when the transfer is configured.
std::atomic<int64_t> g_time_limit_ms{kRequestTimeLimit.count()};
// Set from a signal handler: it must be lock-free.
std::atomic<bool> g_interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free);
// Guards g_proxy, which SetRequestProxy writes and currentProxy copies.
std::mutex g_proxy_mu;
std::string g_proxy;

// The one client of the process. Made on the first request and never
// destroyed, so start-up does no network set-up at all.
class Client {
 public:
  Client() {
    // If loading fails, curl_ stays null and load_error_ keeps the reason, which post and get then
    // report.
    curl_ = LoadLibCurl(&load_error_);
    if (curl_ == nullptr) return;
    curl_->global_init(CURL_GLOBAL_DEFAULT);
    easy_ = curl_->easy_init();
    if (easy_ == nullptr) return;
    char* ca = nullptr;
    // The default CA file and directory are saved so setTrustRoots can fall back to them when the
    // environment gives none.
    if (curl_->easy_getinfo(easy_, CURLINFO_CAINFO, &ca) == CURLE_OK && ca) default_cainfo_ = ca;
    char* capath = nullptr;
    if (curl_->easy_getinfo(easy_, CURLINFO_CAPATH, &capath) == CURLE_OK && capath) default_capath_ = capath;
    user_agent_ = std::string("hestrel/") + kVersion;
  }

  // Held by httpGet around each get, because all GETs share easy_.
  std::mutex mu;

  Result<HttpReply> post(const HttpPostRequest& request) const {
    if (curl_ == nullptr)
      return Status::Error("无法初始化 HTTP 客户端" + (load_error_.empty() ? "" : " (" + load_error_ + ")"));
    // Each POST has its own easy handle, freed on return, and does not use easy_.
    std::unique_ptr<CURL, void (*)(CURL*)> easy(curl_->easy_init(), curl_->easy_cleanup);
    if (!easy) return Status::Error("无法初始化 HTTP 客户端");
    curl_slist* headers = nullptr;
    for (const std::string& h : request.headers) headers = curl_->slist_append(headers, h.c_str());
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> headerList(headers, curl_->slist_free_all);
    struct Sink {
      std::string body;
      static size_t write(char* data, size_t size, size_t n, void* user) {
        auto* sink = static_cast<Sink*>(user);
        size_t len = size * n;
        // Keeps at most kHttpReplyKeep bytes but reports the whole piece as taken, so libcurl goes
        // on once the cap is reached; with 10 bytes of room and a 50-byte piece, 10 are appended
        // and 50 returned.
        sink->body.append(data, std::min(len, kHttpReplyKeep - std::min(kHttpReplyKeep, sink->body.size())));
        return len;
      }
    } sink;
    char errbuf[CURL_ERROR_SIZE] = {};
    CURL* e = easy.get();
    // A zero or negative limit becomes 1 ms, since 0 means no limit to libcurl.
    long ms = static_cast<long>(std::max<int64_t>(request.timeLimit.count(), 1));
    curl_->easy_setopt(e, CURLOPT_URL, request.url.c_str());
    curl_->easy_setopt(e, CURLOPT_POST, 1L);
    curl_->easy_setopt(e, CURLOPT_POSTFIELDS, request.body.c_str());
    curl_->easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_->easy_setopt(e, CURLOPT_HTTPHEADER, headers);
    curl_->easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // POST follows no redirect; a 3xx comes back as the reply's status.
    curl_->easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_->easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_->easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_->easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_->easy_setopt(e, CURLOPT_USERAGENT, user_agent_.c_str());
    curl_->easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, ms);
    curl_->easy_setopt(e, CURLOPT_TIMEOUT_MS, ms);
    curl_->easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    curl_->easy_setopt(e, CURLOPT_WRITEFUNCTION, &Sink::write);
    curl_->easy_setopt(e, CURLOPT_WRITEDATA, &sink);
    std::string proxy = currentProxy();
    // An empty proxy passes null, which leaves libcurl's own lookup of the environment.
    curl_->easy_setopt(e, CURLOPT_PROXY, proxy.empty() ? nullptr : proxy.c_str());
    setTrustRoots(e);
    CURLcode rc = curl_->easy_perform(e);
    // The error buffer's text is preferred, with easy_strerror when it is empty.
    if (rc != CURLE_OK) return Status::Error(errbuf[0] ? errbuf : curl_->easy_strerror(rc));
    HttpReply reply;
    curl_->easy_getinfo(e, CURLINFO_RESPONSE_CODE, &reply.status);
    reply.body = std::move(sink.body);
    return reply;
  }

  HttpOutcome get(const std::string& url, const HttpHandler& handler) {
    HttpOutcome out;
    if (easy_ == nullptr) {
      out.status = Status::Error("Get \"" + url + "\": 无法初始化 HTTPS 客户端" +
                                 (load_error_.empty() ? "" : " (" + load_error_ + ")"));
      return out;
    }
    // An interrupt already set fails the request before any connection is made.
    if (g_interrupted) {
      out.status = Status::Error(RequestFailureCause(CURLE_ABORTED_BY_CALLBACK));
      return out;
    }
    Transfer t{curl_, easy_, &handler};
    configure(url, &t);
    CURLcode rc = curl_->easy_perform(easy_);
    // With no body byte, onWrite never ran callHead; it runs here if the transfer succeeded or a
    // final head fully arrived, so onHead still sees, say, a 404 with an empty body.
    if (!t.head_called && !t.stopped && (rc == CURLE_OK || t.head_complete)) {
      // No body byte arrived: the head is still reported, then the outcome.
      t.callHead();
    }
    out.gotHead = t.head_called;
    out.stopped = t.stopped;
    // Set by the progress callback after an interrupt; the message carries no URL.
    if (rc == CURLE_ABORTED_BY_CALLBACK) {
      out.status = Status::Error(RequestFailureCause(rc));
    } else if (rc != CURLE_OK && !t.stopped) {
      std::string detail = t.errbuf[0] ? t.errbuf : curl_->easy_strerror(rc);
      out.status = Status::Error(RequestFailureCause(rc) + ": Get \"" + url + "\": " + detail);
    }
    // Drop the references to this call's handler.
    curl_->easy_setopt(easy_, CURLOPT_WRITEDATA, nullptr);
    curl_->easy_setopt(easy_, CURLOPT_HEADERDATA, nullptr);
    curl_->easy_setopt(easy_, CURLOPT_ERRORBUFFER, nullptr);
    return out;
  }

 private:
  // State of one GET, on get's stack; its address is the user pointer of the write and header
  // callbacks.
  struct Transfer {
    const LibCurl* curl_;
    CURL* easy;
    const HttpHandler* handler;
    char errbuf[CURL_ERROR_SIZE] = {};
    bool head_called = false;
    bool head_complete = false;  // the final response's head has fully arrived
    // Set by a Location header in the response now arriving.
    bool saw_location = false;
    bool stopped = false;

    // Reports the status and the length (-1 when unknown); a false return from onHead marks the
    // transfer stopped.
    bool callHead() {
      head_called = true;
      HttpHead head;
      curl_->easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &head.status);
      curl_off_t length = -1;
      if (curl_->easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK) length = -1;
      head.length = length;
      if (handler->onHead && !handler->onHead(head)) {
        stopped = true;
        return false;
      }
      return true;
    }
  };

  static size_t onHeader(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t len = size * n;
    std::string_view line(data, len);
    // Each status line starts a new response, so the flags are reset.
    if (line.rfind("HTTP/", 0) == 0) {
      t->head_complete = false;
      t->saw_location = false;
    } else if (line.size() >= 9 && strncasecmp(line.data(), "location:", 9) == 0) {
      t->saw_location = true;
    } else if (line == "\r\n" || line == "\n") {
      long code = 0;
      t->curl_->easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
      bool interim = code >= 100 && code < 200;
      bool followed = code >= 300 && code < 400 && t->saw_location;
      // At the blank line ending a head, the head is final unless it is 1xx, or 3xx with a
      // Location that libcurl then follows; a 302 without Location is final.
      t->head_complete = !interim && !followed;
    }
    return len;
  }

  // A nonzero return aborts the transfer with CURLE_ABORTED_BY_CALLBACK.
  static int onProgress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) { return g_interrupted ? 1 : 0; }

  static size_t onWrite(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t len = size * n;
    // The first body piece reports the head first; returning 0 makes libcurl end the transfer with
    // a write error.
    if (!t->head_called && !t->callHead()) return 0;
    if (len == 0) return 0;
    if (t->handler->onData && !t->handler->onData(data, len)) {
      t->stopped = true;
      return 0;
    }
    return len;
  }

  void configure(const std::string& url, Transfer* t) {
    CURL* e = easy_;
    curl_->easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_->easy_setopt(e, CURLOPT_HTTPGET, 1L);
    // Only https is allowed, on redirects too, with at most 10 redirects.
    curl_->easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
    curl_->easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_->easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_->easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    curl_->easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_->easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_->easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_->easy_setopt(e, CURLOPT_USERAGENT, user_agent_.c_str());
    curl_->easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(kHttpPieceSize));
    // Read at each GET, so a new limit applies to the next request.
    curl_->easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(g_time_limit_ms.load()));
    curl_->easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
    curl_->easy_setopt(e, CURLOPT_WRITEFUNCTION, &Client::onWrite);
    curl_->easy_setopt(e, CURLOPT_WRITEDATA, t);
    curl_->easy_setopt(e, CURLOPT_HEADERFUNCTION, &Client::onHeader);
    curl_->easy_setopt(e, CURLOPT_HEADERDATA, t);
    // Called about once a second even while nothing arrives (and while the
    // name is resolved), so an interrupt ends a stalled request too.
    curl_->easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_->easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Client::onProgress);
    proxy_ = currentProxy();
    curl_->easy_setopt(e, CURLOPT_PROXY, proxy_.empty() ? nullptr : proxy_.c_str());
    setTrustRoots(e);
  }

  // A set proxy replaces the environment's; otherwise libcurl reads
  // https_proxy, all_proxy and no_proxy itself on every transfer.
  static std::string currentProxy() {
    std::lock_guard<std::mutex> lock(g_proxy_mu);
    return g_proxy;
  }

  // The trust roots follow the environment at the time of each request.
  void setTrustRoots(CURL* e) const {
    const char* file = std::getenv("SSL_CERT_FILE");
    const char* dir = std::getenv("SSL_CERT_DIR");
    // A non-empty SSL_CERT_FILE replaces the CA file; otherwise the saved default, or null when
    // libcurl had none.
    if (file && *file)
      curl_->easy_setopt(e, CURLOPT_CAINFO, file);
    else
      curl_->easy_setopt(e, CURLOPT_CAINFO, default_cainfo_.empty() ? nullptr : default_cainfo_.c_str());
    // SSL_CERT_DIR likewise for the CA directory.
    if (dir && *dir)
      curl_->easy_setopt(e, CURLOPT_CAPATH, dir);
    else
      curl_->easy_setopt(e, CURLOPT_CAPATH, default_capath_.empty() ? nullptr : default_capath_.c_str());
  }

  const LibCurl* curl_ = nullptr;
  std::string load_error_;
  CURL* easy_ = nullptr;
  std::string default_cainfo_;
  std::string default_capath_;
  std::string user_agent_;
  std::string proxy_;
};

Client& client() {
  // Made on first use and never deleted, so no destructor runs at exit.
  static Client* c = new Client();
  return *c;
}

std::string hostSetting(const char* env, const char* fallback) {
  const char* v = std::getenv(env);
  // An unset or empty variable gives the fallback.
  return v && *v ? std::string(v) : std::string(fallback);
}

}  // namespace

HttpOutcome httpGet(const std::string& url, const HttpHandler& handler) {
  Client& c = client();
  std::lock_guard<std::mutex> lock(c.mu);
  return c.get(url, handler);
}

// Takes no lock, since post does not use the shared easy handle.
Result<HttpReply> httpPost(const HttpPostRequest& request) { return client().post(request); }

void InterruptRequests() { g_interrupted = true; }
void ClearRequestInterrupt() { g_interrupted = false; }

void SetRequestProxy(const std::string& proxy) {
  std::lock_guard<std::mutex> lock(g_proxy_mu);
  g_proxy = proxy;
}

// Unlisted codes get a generic message.
std::string RequestFailureCause(int curl_code) {
  switch (curl_code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return "无法解析域名（DNS 失败，或本机没有网络）";
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "无法解析代理服务器的域名";
    case CURLE_COULDNT_CONNECT:
      return "无法连接到服务器（本机没有网络、被防火墙拦截，或对方未开放）";
    case CURLE_OPERATION_TIMEDOUT:
      return "连接超时（网络不通或太慢）";
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
      return "TLS 加密连接失败（证书无法验证，或连接被拦截）";
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return "连接中断";
    case CURLE_TOO_MANY_REDIRECTS:
      return "重定向次数过多";
    case CURLE_ABORTED_BY_CALLBACK:
      return "已中断";
    default:
      return "网络请求失败";
  }
}

void setRequestTimeLimitForTesting(std::chrono::milliseconds limit) { g_time_limit_ms = limit.count(); }

// Each host can be set by its environment variable, read at every call.
std::string metaHost() { return hostSetting("HESTREL_META_HOST", "piston-meta.mojang.com"); }
std::string dataHost() { return hostSetting("HESTREL_DATA_HOST", "piston-data.mojang.com"); }
std::string mirrorHost() { return hostSetting("HESTREL_MIRROR_HOST", "bmclapi2.bangbang93.com"); }
std::string paperHost() { return hostSetting("HESTREL_PAPER_HOST", "fill.papermc.io"); }
std::string fabricHost() { return hostSetting("HESTREL_FABRIC_HOST", "meta.fabricmc.net"); }

std::string versionManifestURL() { return "https://" + metaHost() + "/mc/game/version_manifest.json"; }
std::string mirrorManifestURL() { return "https://" + mirrorHost() + "/mc/game/version_manifest.json"; }
std::string paperVersionsURL() { return "https://" + paperHost() + "/v3/projects/paper/versions"; }
std::string paperProjectBase() { return "https://" + paperHost() + "/v3/projects/paper"; }
std::string fabricInstallerListURL() { return "https://" + fabricHost() + "/v2/versions/installer"; }
std::string fabricLoaderListURL() { return "https://" + fabricHost() + "/v2/versions/loader"; }
std::string fabricMetaBase() { return "https://" + fabricHost() + "/v2"; }

std::string mirrorRewrite(std::string_view url, std::string_view from, std::string_view to) {
  std::string out(url);
  // An empty `from` returns the URL as it was; otherwise only the first occurrence is replaced.
  if (from.empty()) return out;
  size_t at = out.find(from);
  if (at != std::string::npos) out.replace(at, from.size(), to);
  return out;
}

std::string queryEscape(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char ch : value) {
    unsigned char c = static_cast<unsigned char>(ch);
    // Keeps the unreserved characters; every other byte, each byte of a UTF-8 character too,
    // becomes % and two hex digits, so a space becomes %20.
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '.' || c == '_' || c == '~';
    if (keep) {
      out += ch;
    } else {
      out += '%';
      AppendHex(out, c, true);
    }
  }
  return out;
}

std::string pathEscape(std::string_view segment) {
  // "." and ".." would be taken as path steps; spelled out they are plain names.
  if (segment == "." || segment == "..") {
    std::string out;
    // "." becomes "%2E" and ".." becomes "%2E%2E".
    for (size_t k = 0; k < segment.size(); ++k) out += "%2E";
    return out;
  }
  return queryEscape(segment);
}
