#include "https_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>

#include "base/fd.h"

namespace testing_support {
namespace {

// A certificate authority and the 127.0.0.1 certificate it signed.
struct TestPki {
  EVP_PKEY* ca_key = nullptr;
  X509* ca = nullptr;
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
};

// The issuer and subject are set in the context so that key-identifier values such as "hash" and
// "keyid" can be computed. A bad extension aborts the process. The extension is appended at the
// end, and the local copy is freed after adding.
void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) std::abort();
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Version 2 is X.509 v3, which extensions require. The certificate is valid from one hour ago
// until seven days ahead. A null issuer makes it self-signed: it takes its own subject as issuer
// name and is signed with its own key.
X509* makeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, long serial,
               const char* names = "IP:127.0.0.1,DNS:localhost") {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("hestrel tests"),
                             -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  bool self = issuer == nullptr;
  X509_set_issuer_name(cert, self ? name : X509_get_subject_name(issuer));
  X509* signer = self ? cert : issuer;
  if (self) {
    // The authority gets CA:TRUE and keyCertSign so that clients accept it as the signer of a leaf
    // certificate.
    addExt(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    addExt(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    addExt(cert, signer, NID_subject_key_identifier, "hash");
  } else {
    addExt(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    addExt(cert, signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    addExt(cert, signer, NID_ext_key_usage, "serverAuth");
    addExt(cert, signer, NID_subject_alt_name, names);
    addExt(cert, signer, NID_authority_key_identifier, "keyid");
  }
  if (X509_sign(cert, self ? key : issuer_key, EVP_sha256()) == 0) std::abort();
  return cert;
}

// Two fresh P-256 keys are made; the authority takes `serial` and the leaf takes serial+1, e.g.
// 1000 and 1001.
TestPki makePki(const char* ca_name, long serial) {
  TestPki p;
  p.ca_key = EVP_EC_gen("P-256");
  p.key = EVP_EC_gen("P-256");
  if (p.ca_key == nullptr || p.key == nullptr) std::abort();
  p.ca = makeCert(p.ca_key, ca_name, nullptr, nullptr, serial);
  p.cert = makeCert(p.key, "127.0.0.1", p.ca, p.ca_key, serial + 1);
  return p;
}

// Made once per process and kept for its whole life.
struct Authorities {
  TestPki trusted = makePki("hestrel test CA", 1000);
  TestPki untrusted = makePki("unrelated CA", 2000);
  // Signed by the trusted authority, but for another host than 127.0.0.1.
  EVP_PKEY* other_key = EVP_EC_gen("P-256");
  X509* other_cert = makeCert(other_key, "elsewhere.invalid", trusted.ca, trusted.ca_key, 1100,
                              "IP:127.0.0.2,DNS:elsewhere.invalid");
  std::string ca_file;
  pid_t owner = 0;

  // mkstemp creates a file with a unique name. TMPDIR is used only when it is set and non-empty.
  Authorities() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/hestrel-test-ca-XXXXXX";
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) std::abort();
    FILE* f = ::fdopen(fd, "w");
    PEM_write_X509(f, trusted.ca);
    std::fclose(f);
    ca_file = tmpl;
    owner = ::getpid();
    // A forked child that exits must not take the file from its parent.
    std::atexit([] {
      if (::getpid() == authorities().owner) ::unlink(authorities().ca_file.c_str());
    });
  }
  static Authorities& authorities() {
    // This is a function-local static, so it is made once even across threads. It is never
    // deleted, so servers and the atexit handler can use it until the process ends.
    static Authorities* a = new Authorities();
    return *a;
  }
};

}  // namespace

const std::string& TestCaFile() { return Authorities::authorities().ca_file; }

HttpsServer::HttpsServer(bool trusted)
    : HttpsServer(trusted ? Certificate::Trusted : Certificate::Untrusted) {}

// Routes are wired before binding. Binding to any port picks a free one. The loop then waits until
// the listener thread runs, so a request sent right after construction connects.
HttpsServer::HttpsServer(Certificate certificate) {
  Authorities& a = Authorities::authorities();
  switch (certificate) {
    case Certificate::Trusted:
      server_ = std::make_unique<httplib::SSLServer>(a.trusted.cert, a.trusted.key);
      break;
    case Certificate::Untrusted:
      server_ = std::make_unique<httplib::SSLServer>(a.untrusted.cert, a.untrusted.key);
      break;
    case Certificate::OtherHost:
      server_ = std::make_unique<httplib::SSLServer>(a.other_cert, a.other_key);
      break;
  }
  if (!server_->is_valid()) ADD_FAILURE() << "the test HTTPS server could not be set up";
  // One request per connection, so that going down never waits for an idle
  // keep-alive connection.
  server_->set_keep_alive_max_count(1);
  // Both patterns match every path, so route lookup is done only by dispatch, on the exact path.
  server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) { dispatch(req, res); });
  server_->Post(".*", [this](const httplib::Request& req, httplib::Response& res) { dispatch(req, res); });
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) ADD_FAILURE() << "the test HTTPS server could not bind";
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// stopping_ is set before stop() so that held handlers and streaming file providers end instead of
// keeping the join waiting.
HttpsServer::~HttpsServer() {
  stopping_ = true;
  server_->stop();
  thread_.join();
}

std::string HttpsServer::host() const { return "127.0.0.1:" + std::to_string(port_); }
std::string HttpsServer::url(const std::string& path) const { return "https://" + host() + path; }

void HttpsServer::handle(const std::string& path, Handler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  // Registering a path again replaces its earlier handler.
  routes_[path] = std::move(handler);
}

// The body and content type are captured by value, so the handler owns its copy.
void HttpsServer::serve(const std::string& path, std::string body, int status, std::string content_type) {
  handle(path, [body = std::move(body), status, content_type = std::move(content_type)](
                   const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(body, content_type.c_str());
  });
}

void HttpsServer::serveFile(const std::string& path, const std::string& file) {
  handle(path, [this, file](const httplib::Request&, httplib::Response& res) {
    // The file is opened on each request, so changes between requests are seen. A missing file
    // gives 500 with no body. The shared pointer keeps the descriptor open while the content
    // provider still holds a copy.
    auto fd = std::make_shared<UniqueFd>(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (!fd->valid() || ::fstat(fd->get(), &st) != 0) {
      res.status = 500;
      return;
    }
    res.set_content_provider(static_cast<size_t>(st.st_size), "application/java-archive",
                             [this, fd](size_t offset, size_t length, httplib::DataSink& sink) {
                               // Each call reads at most 1 MiB at the requested offset into a
                               // per-thread buffer, so a 3 MiB file takes at least three calls.
                               // Returning false on end of file, a read error or shutdown ends the
                               // transfer.
                               static thread_local std::vector<char> buf(1 << 20);
                               size_t want = std::min(length, buf.size());
                               ssize_t n = ::pread(fd->get(), buf.data(), want, static_cast<off_t>(offset));
                               if (n <= 0 || stopping_) return false;
                               return sink.write(buf.data(), static_cast<size_t>(n));
                             });
  });
}

void HttpsServer::redirect(const std::string& path, const std::string& to, int status) {
  handle(path,
         [to, status](const httplib::Request&, httplib::Response& res) { res.set_redirect(to, status); });
}

std::vector<std::string> HttpsServer::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return targets_;
}

int HttpsServer::count(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mu_);
  int n = 0;
  // The comparison uses the decoded path without the query, so "/a?x=1" counts for "/a".
  for (const std::string& p : paths_) n += p == path;
  return n;
}

std::string HttpsServer::lastUserAgent() const {
  std::lock_guard<std::mutex> lock(mu_);
  return user_agent_;
}

// The request is logged and the handler copied under the lock, but the handler runs after the lock
// is released. A handler that blocks, like a held Receiver, then stalls neither other requests nor
// handle().
void HttpsServer::dispatch(const httplib::Request& req, httplib::Response& res) {
  Handler handler;
  {
    std::lock_guard<std::mutex> lock(mu_);
    targets_.push_back(req.target);
    paths_.push_back(req.path);
    // Overwritten on every request, and empty when the header is absent.
    user_agent_ = req.get_header_value("User-Agent");
    auto it = routes_.find(req.path);
    if (it != routes_.end()) handler = it->second;
  }
  if (handler) {
    handler(req, res);
    return;
  }
  res.status = 404;
  res.set_content(R"({"ok":false,"error":"not_found","message":"No route."})", "application/json");
}

// All five service hosts name this one server; SSL_CERT_FILE makes clients trust the test
// authority.
std::map<std::string, std::optional<std::string>> ServiceEnv(const HttpsServer& server) {
  std::string host = server.host();
  return {{"HESTREL_META_HOST", host},        {"HESTREL_DATA_HOST", host},   {"HESTREL_MIRROR_HOST", host},
          {"HESTREL_PAPER_HOST", host},       {"HESTREL_FABRIC_HOST", host}, {"SSL_CERT_FILE", TestCaFile()},
          {"no_proxy", "127.0.0.1,localhost"}};
}

// Each variable is held by its own ScopedEnv, which lives exactly as long as this object.
ScopedServiceEnv::ScopedServiceEnv(const HttpsServer& server) {
  for (auto& [name, value] : ServiceEnv(server)) vars_.push_back(std::make_unique<ScopedEnv>(name, value));
}

}  // namespace testing_support
