// A real HTTPS server on 127.0.0.1 for tests, with a test certificate made at run time.
#pragma once

#include <httplib.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "workspace.h"

namespace testing_support {

/// The PEM file of the test certificate authority that signs the certificate
/// of every trusted HttpsServer. Made once per process (a fresh key, no key on
/// disk); put it in SSL_CERT_FILE to trust the servers.
const std::string& TestCaFile();

/// An HTTPS server on 127.0.0.1 at a free port, serving from the moment it is
/// made until it is destroyed; GET and POST reach the same routes. Routes may be added at any time; a path
/// without a route answers 404 with a small JSON error body.
class HttpsServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  /// `trusted` false gives a certificate from an unrelated authority, which
  /// no client trusts.
  explicit HttpsServer(bool trusted = true);

  enum class Certificate {
    Trusted,    // from the test authority, for 127.0.0.1
    Untrusted,  // from an unrelated authority
    OtherHost,  // from the test authority, but for another host
  };
  explicit HttpsServer(Certificate certificate);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  /// "127.0.0.1:<port>", the form the host settings take.
  std::string host() const;
  /// "https://127.0.0.1:<port>" followed by the path.
  std::string url(const std::string& path) const;

  /// Routes a path (as decoded by the server, e.g. with spaces) to a handler.
  void handle(const std::string& path, Handler handler);
  /// Serves a fixed body with a status and content type.
  void serve(const std::string& path, std::string body, int status = 200,
             std::string content_type = "application/json");
  /// Serves a file from disk, streamed, with its length announced.
  void serveFile(const std::string& path, const std::string& file);
  /// Answers with a redirect to the full URL.
  void redirect(const std::string& path, const std::string& to, int status = 302);

  /// The request targets received so far (raw, still percent-encoded), in order.
  std::vector<std::string> requests() const;
  /// How many requests asked for the path (decoded form).
  int count(const std::string& path) const;
  /// The User-Agent header of the last request; empty when none came.
  std::string lastUserAgent() const;
  /// Set when the server is going down; slow handlers should end then.
  bool stopping() const { return stopping_; }

 private:
  void dispatch(const httplib::Request& req, httplib::Response& res);

  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::map<std::string, Handler> routes_;
  std::vector<std::string> targets_;
  std::vector<std::string> paths_;
  std::string user_agent_;
};

/// The environment that points every service host at the server and trusts
/// its certificate: HESTREL_META_HOST, HESTREL_DATA_HOST, HESTREL_MIRROR_HOST,
/// HESTREL_PAPER_HOST, HESTREL_FABRIC_HOST and SSL_CERT_FILE (and no_proxy,
/// so that a proxy of the environment is not asked for 127.0.0.1). Suits
/// RunOptions::env of RunHestrel.
std::map<std::string, std::optional<std::string>> ServiceEnv(const HttpsServer& server);

/// ServiceEnv applied to this process for the scope.
class ScopedServiceEnv {
 public:
  explicit ScopedServiceEnv(const HttpsServer& server);

 private:
  std::vector<std::unique_ptr<ScopedEnv>> vars_;
};

}  // namespace testing_support
