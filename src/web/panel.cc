#include "web/panel.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/fs.h"
#include "base/output.h"
#include "base/text.h"
#include "server/crash_record.h"
#include "server/restart_pause.h"
#include "server/save_hold.h"
#include "server/server_manager.h"
#include "server/status_ping.h"
#include "web/assets.h"
#include "web/panel_hosts.h"
#include "web/password.h"
#include "web/sessions.h"
#include "workspace/panel_log.h"
#include "workspace/run_files.h"
#include "ops/backup.h"
#include "ops/restart.h"
#include "ops/restore.h"
#include "world/backup.h"

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr size_t kBodyLimit = 64 * 1024;
constexpr size_t kHeaderLimit = 8 * 1024;
constexpr auto kRequestTimeout = 30s;
// How long a connection without a session may take to send a request.
constexpr auto kAnonymousTimeout = 10s;
// Accepting pauses this long when the panel is out of descriptors.
constexpr auto kAcceptPause = 100ms;
// How often the password file is looked at for the live consoles.
constexpr auto kPasswordPoll = 1s;
constexpr auto kConsolePoll = 40ms;
constexpr auto kAttachInterval = 200ms;
constexpr size_t kRecentLines = 200;  // what a new viewer gets first
constexpr size_t kViewerQueueLimit = 1024;
// Console lines waiting for one viewer, at most: a viewer that reads slower
// than the server prints skips lines (and is told how many) beyond this.
constexpr size_t kViewerLineBytes = 256 * 1024;
constexpr int kViewerSendBuffer = 64 * 1024;
constexpr size_t kMaxCommandChars = 32767;
constexpr size_t kPanelLogLines = 100;
constexpr int kMaxPendingLogins = 4;
constexpr char kCookie[] = "hestrel_session";

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;
using Reply = std::function<void(Response)>;

std::string dumpJson(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// Runs f on a new thread with every signal blocked, so that SIGINT and
// SIGTERM reach the thread that waits for them. When no thread can be
// made, f runs here: late, but answered.
void runDetached(std::function<void()> f) {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  bool started = false;
  try {
    std::thread(f).detach();
    started = true;
  } catch (const std::system_error&) {
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (!started) f();
}

// The config as it is on disk now (another run may have changed it), or the
// one the panel started with.
Config currentConfig(const Config& fallback) {
  Result<Config> loaded = LoadConfig();
  return loaded.ok() ? *loaded : fallback;
}

// Control characters shown as '?', so a logged command stays one line.
std::string oneLine(std::string_view s, size_t max) {
  std::string out;
  for (char c : s.substr(0, max)) out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
  if (s.size() > max) out += "...";
  return out;
}

// The seconds since the process started, from /proc.
std::optional<int64_t> uptimeSeconds(pid_t pid) {
  Result<std::string> stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  Result<std::string> up = ReadFile("/proc/uptime");
  if (!stat.ok() || !up.ok()) return std::nullopt;
  size_t paren = stat->rfind(')');
  if (paren == std::string::npos) return std::nullopt;
  // Fields after the name start with the state (field 3); the start time is field 22.
  std::string_view rest = std::string_view(*stat).substr(paren + 2);
  for (int field = 3; field < 22; ++field) {
    size_t sp = rest.find(' ');
    if (sp == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(sp + 1);
  }
  int64_t ticks = LeadingDigits(rest);
  double sinceBoot = std::strtod(up->c_str(), nullptr);
  long hz = sysconf(_SC_CLK_TCK);
  if (hz <= 0) return std::nullopt;
  return std::max<int64_t>(0, static_cast<int64_t>(sinceBoot) - ticks / hz);
}

// The finished backups, newest first, as the restore menu lists them.
std::vector<std::string> listBackups(const Config& config) {
  std::vector<std::string> names;
  Result<std::vector<BackupListing>> listing = ListBackups(config, false);
  if (listing.ok())
    for (BackupListing& b : *listing) names.push_back(std::move(b.name));
  return names;
}

}  // namespace

std::string CheckCommandLine(std::string_view line) {
  if (line.empty()) return "命令为空";
  if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
    return "命令不能包含换行或 NUL 字符";
  size_t chars = 0;
  for (size_t i = 0; i < line.size();) {
    size_t len = 0;
    char32_t c = DecodeUtf8(line, i, &len);
    if (c == 0xFFFD && !(len == 3 && line.substr(i, 3) == "\xEF\xBF\xBD")) return "命令不是有效的 UTF-8 文本";
    i += len;
    if (++chars > kMaxCommandChars) return "命令过长（最多 32767 个字符）";
  }
  return "";
}

namespace {

// One long action at a time (start, stop, restart, backup, restore); its
// progress goes to every viewer.
class Actions {
 public:
  using Broadcast = std::function<void(std::string)>;
  explicit Actions(Broadcast broadcast) : broadcast_(std::move(broadcast)) {}

  bool TryBegin(const std::string& name) {
    std::lock_guard lock(mu_);
    if (running_) return false;
    running_ = true;
    name_ = name;
    lines_.clear();
    ok_ = false;
    send(lock, "");
    return true;
  }
  void Say(const std::string& text) {
    std::lock_guard lock(mu_);
    lines_.push_back(text);
    send(lock, text);
  }
  void Finish(bool ok) {
    std::lock_guard lock(mu_);
    running_ = false;
    ok_ = ok;
    send(lock, "");
    done_.notify_all();
  }
  json Snapshot() {
    std::lock_guard lock(mu_);
    return json{{"name", name_}, {"running", running_}, {"ok", ok_}, {"lines", lines_}};
  }
  bool Running() {
    std::lock_guard lock(mu_);
    return running_;
  }
  void WaitIdle() {
    std::unique_lock lock(mu_);
    done_.wait(lock, [&] { return !running_; });
  }

 private:
  void send(const std::lock_guard<std::mutex>&, const std::string& text) {
    broadcast_(
        dumpJson(json{{"t", "action"}, {"name", name_}, {"running", running_}, {"ok", ok_}, {"text", text}}));
  }
  Broadcast broadcast_;
  std::mutex mu_;
  std::condition_variable done_;
  bool running_ = false;
  bool ok_ = false;
  std::string name_;
  std::vector<std::string> lines_;
};

// A browser's live-console channel, as the panel sees it.
class Viewer {
 public:
  virtual ~Viewer() = default;
  /// A message the viewer must get (or be closed).
  virtual void Send(std::shared_ptr<const std::string> message) = 0;
  /// Console lines numbered up to end - 1: skipped when the viewer is too far
  /// behind, and then announced by the number of the next line it gets.
  virtual void SendLines(std::shared_ptr<const std::string> message, uint64_t end) = 0;
  virtual void Close() = 0;
  std::string token;
};

// Console lines with their numbers, oldest first.
using NumberedLines = std::vector<std::pair<uint64_t, std::string>>;

// Where a viewer that reconnects left off: the number of the last line it
// has and the panel run that numbered it.
struct Resume {
  uint64_t after = 0;
  std::string epoch;
};

// "after=<n>&epoch=<e>" of /ws?after=...; nullopt when absent or malformed.
std::optional<Resume> resumeOf(std::string_view target) {
  size_t q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::optional<uint64_t> after;
  Resume r;
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (part.starts_with("after=")) {
      std::string_view digits = part.substr(6);
      if (digits.empty() || digits.size() > 19 ||
          digits.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
      after = std::stoull(std::string(digits));
    } else if (part.starts_with("epoch=")) {
      r.epoch = std::string(part.substr(6));
    }
  }
  if (!after || r.epoch.empty()) return std::nullopt;
  r.after = *after;
  return r;
}

// The lines as "lines" messages, one per run of consecutive numbers, each
// naming the number of its first line ("from").
std::vector<std::string> linesMessages(const NumberedLines& lines) {
  std::vector<std::string> out;
  for (size_t k = 0; k < lines.size();) {
    size_t end = k + 1;
    while (end < lines.size() && lines[end].first == lines[end - 1].first + 1) ++end;
    json batch = json::array();
    for (size_t j = k; j < end; ++j) batch.push_back(lines[j].second);
    out.push_back(dumpJson(json{{"t", "lines"}, {"from", lines[k].first}, {"lines", std::move(batch)}}));
    k = end;
  }
  return out;
}

class Panel {
 public:
  Panel(net::io_context& ioc, const Config& config, bool tls)
      : ioc_(ioc),
        config_(config),
        tls_(tls),
        hosts_(config, tls),
        password_(WebPasswordFile()),
        epoch_(RandomToken().substr(0, 16)),
        actions_([this](std::string m) { Broadcast(std::move(m)); }) {}

  net::io_context& ioc() { return ioc_; }
  bool tls() const { return tls_; }
  SessionStore& sessions() { return sessions_; }
  Actions& actions() { return actions_; }

  // Every viewer gets the message; on the I/O thread. Callable from any thread.
  void Broadcast(std::string message) {
    auto shared = std::make_shared<const std::string>(std::move(message));
    net::post(ioc_, [this, shared] { eachViewer([&](Viewer& v) { v.Send(shared); }); });
  }

  // New console lines for every viewer, numbered up to `last`; on the I/O
  // thread, which also keeps the recent ones for viewers yet to come.
  void BroadcastLines(NumberedLines lines, uint64_t last) {
    net::post(ioc_, [this, lines = std::move(lines), last] {
      for (const auto& l : lines) recent_.push_back(l);
      while (recent_.size() > kRecentLines) recent_.pop_front();
      last_ = std::max(last_, last);
      for (std::string& m : linesMessages(lines)) {
        auto shared = std::make_shared<const std::string>(std::move(m));
        uint64_t end = last + 1;
        eachViewer([&](Viewer& v) { v.SendLines(shared, end); });
      }
    });
  }

  // On the I/O thread: a new viewer gets the recent lines, then what follows.
  // One that reconnects gets what it missed of them instead; what it missed
  // beyond them shows as skipped.
  void AddViewer(const std::shared_ptr<Viewer>& v, const std::optional<Resume>& resume) {
    if (resume && resume->epoch == epoch_ && resume->after <= last_) {
      NumberedLines missed;
      for (const auto& l : recent_)
        if (l.first > resume->after) missed.push_back(l);
      if (missed.empty() || missed.front().first > resume->after + 1)  // tells of the gap
        v->SendLines(std::make_shared<const std::string>(
                         dumpJson(json{{"t", "lines"},
                                       {"from", missed.empty() ? last_ + 1 : missed.front().first},
                                       {"lines", json::array()}})),
                     last_ + 1);
      for (std::string& m : linesMessages(missed))
        v->SendLines(std::make_shared<const std::string>(m), last_ + 1);
    } else {
      json lines = json::array();
      for (const auto& l : recent_) lines.push_back(l.second);
      v->Send(std::make_shared<const std::string>(dumpJson(
          json{{"t", "lines"}, {"first", true}, {"epoch", epoch_}, {"next", last_ + 1}, {"lines", lines}})));
    }
    viewers_.push_back(v);
  }

  // The console feed: follows the server's lines and hands them to the viewers.
  void RunFeed(const std::atomic<bool>& stop);

 private:
  // f for every open viewer of a live session; the rest are closed and let go.
  template <class F>
  void eachViewer(F f) {
    auto now = WebClock::now();
    std::erase_if(viewers_, [&](const std::weak_ptr<Viewer>& w) {
      std::shared_ptr<Viewer> v = w.lock();
      if (!v) return true;
      if (!sessions_.Find(v->token, now)) {
        v->Close();
        return true;
      }
      f(*v);
      return false;
    });
  }

 public:
  // Handles one request; reply is called exactly once, on any thread.
  void Route(Request& req, const std::string& peer, Reply reply);

  // True when the request may open the live console: a session and our Origin.
  bool MayOpenConsole(const Request& req, std::string* token);

  // True when the request's Host names the panel (not a page of another
  // site whose name resolves here).
  bool HostOk(const Request& req) const;

  // True when the request carries the cookie of a live session.
  bool HasSession(const Request& req) { return sessionOf(req).has_value(); }

  // The password as it is now; a change ends the sessions made with the
  // one before, and closes their live consoles.
  WebPasswordWatch::Current Password();

 private:
  Response page(const Request& req, const WebAsset& asset);
  std::optional<WebSession> sessionOf(const Request& req);
  bool originOk(const Request& req) const;
  void login(const Request& req, const std::string& peer, Reply reply);
  void action(const std::string& what, const json& body, const std::string& peer, Reply reply, bool keepAlive,
              unsigned version);

  void runStart(const Config& config);
  void runStop(const Config& config, bool restart);
  void runBackup(const Config& config);
  void runRestore(const Config& config, const std::string& name);

  net::io_context& ioc_;
  const Config config_;
  const bool tls_;
  const PanelHosts hosts_;
  WebPasswordWatch password_;
  std::atomic<uint64_t> generation_{0};  // of the password the sessions are checked against
  const std::string epoch_;              // this run's numbering of console lines, for reconnecting viewers
  SessionStore sessions_;
  LoginThrottle throttle_;
  std::mutex verifyMu_;  // one password check at a time: each takes 64 MiB
  std::atomic<int> pendingLogins_{0};
  Actions actions_;
  std::vector<std::weak_ptr<Viewer>> viewers_;           // I/O thread only
  std::deque<std::pair<uint64_t, std::string>> recent_;  // I/O thread only
  uint64_t last_ = 0;  // the number of the newest console line handed out; I/O thread only
};

Response makeResponse(http::status status, unsigned version, bool keepAlive, std::string body,
                      const char* type = "application/json; charset=utf-8") {
  Response res{status, version};
  res.set(http::field::content_type, type);
  res.set(http::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  res.set("X-Frame-Options", "DENY");
  res.set("Referrer-Policy", "no-referrer");
  res.keep_alive(keepAlive);
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

Response jsonResponse(const Request& req, http::status status, const json& j) {
  return makeResponse(status, req.version(), req.keep_alive(), dumpJson(j));
}

Response errorResponse(const Request& req, http::status status, const std::string& message) {
  return jsonResponse(req, status, json{{"error", message}});
}

std::string cookieValue(const Request& req, std::string_view name) {
  for (auto it = req.find(http::field::cookie); it != req.end() && it->name() == http::field::cookie; ++it) {
    std::string_view all(it->value().data(), it->value().size());
    while (!all.empty()) {
      size_t semi = all.find(';');
      std::string_view part = TrimSpace(all.substr(0, semi));
      all = semi == std::string_view::npos ? std::string_view() : all.substr(semi + 1);
      if (part.size() > name.size() && part.substr(0, name.size()) == name && part[name.size()] == '=')
        return std::string(part.substr(name.size() + 1));
    }
  }
  return "";
}

WebPasswordWatch::Current Panel::Password() {
  WebPasswordWatch::Current now = password_.Check();
  uint64_t seen = generation_.load();
  while (now.generation > seen && !generation_.compare_exchange_weak(seen, now.generation)) {
  }
  if (now.generation > seen) {
    sessions_.EndBefore(now.generation);
    PanelLog(config_, "WEB    面板密码已更改，已退出所有登录");
    net::post(ioc_, [this] { eachViewer([](Viewer&) {}); });  // closes the consoles of ended sessions
  }
  return now;
}

std::optional<WebSession> Panel::sessionOf(const Request& req) {
  std::string token = cookieValue(req, kCookie);
  if (token.empty()) return std::nullopt;
  uint64_t generation = Password().generation;
  std::optional<WebSession> s = sessions_.Find(token, WebClock::now());
  if (s && s->generation != generation) return std::nullopt;
  return s;
}

bool Panel::HostOk(const Request& req) const {
  auto host = req.find(http::field::host);
  return host != req.end() && hosts_.Allows(std::string_view(host->value().data(), host->value().size()));
}

// A request that names an Origin must come from the panel's own page.
bool Panel::originOk(const Request& req) const {
  auto origin = req.find(http::field::origin);
  if (origin == req.end()) return true;
  return hosts_.AllowsOrigin(std::string_view(origin->value().data(), origin->value().size()));
}

bool Panel::MayOpenConsole(const Request& req, std::string* token) {
  if (req.find(http::field::origin) == req.end() || !originOk(req)) return false;
  std::optional<WebSession> s = sessionOf(req);
  if (!s) return false;
  *token = s->token;
  return true;
}

Response Panel::page(const Request& req, const WebAsset& asset) {
  Response res =
      makeResponse(http::status::ok, req.version(), req.keep_alive(), std::string(asset.body), asset.type);
  res.set("Content-Security-Policy",
          "default-src 'self'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self'; "
          "frame-ancestors 'none'; base-uri 'none'; form-action 'self'");
  if (req.method() == http::verb::head) res.body().clear();
  return res;
}

void Panel::Route(Request& req, const std::string& peer, Reply reply) {
  std::string target(req.target());
  std::string path = target.substr(0, target.find('?'));
  bool get = req.method() == http::verb::get || req.method() == http::verb::head;
  bool post = req.method() == http::verb::post;

  if (!path.starts_with("/api/")) {
    const WebAsset* asset = FindWebAsset(path);
    if (!asset) return reply(errorResponse(req, http::status::not_found, "没有这个页面"));
    if (!get) return reply(errorResponse(req, http::status::method_not_allowed, "不支持的请求方法"));
    return reply(page(req, *asset));
  }
  if (!get && !post) return reply(errorResponse(req, http::status::method_not_allowed, "不支持的请求方法"));
  if (path == "/api/login" && post) return login(req, peer, std::move(reply));

  std::optional<WebSession> session = sessionOf(req);
  if (!session) return reply(errorResponse(req, http::status::unauthorized, "请先登录"));
  if (path == "/api/session" && get)
    return reply(jsonResponse(req, http::status::ok, json{{"csrf", session->csrf}}));

  if (get) {
    Config config = currentConfig(config_);
    unsigned version = req.version();
    bool keepAlive = req.keep_alive();
    auto send = [reply, version, keepAlive](http::status status, const json& j) {
      reply(makeResponse(status, version, keepAlive, dumpJson(j)));
    };
    if (path == "/api/status") {
      // Off the I/O thread: the manager and the status ping may take a while.
      runDetached([this, config, send] {
        ServerManager& manager = ServerManager::Instance();
        ServerState state = manager.State();
        bool running = state.kind == ServerState::Kind::Running;
        pid_t pid = running ? state.pid.value_or(0) : 0;
        json j{{"initialized", config.Initialized},
               {"running", running},
               // Between a crash and its restart, in the words of the menu's status line.
               {"restarting", state.kind == ServerState::Kind::Restarting
                                  ? json(RestartPauseText(state.restartIn))
                                  : json(nullptr)},
               {"pid", pid > 0 ? json(pid) : json(nullptr)},
               {"core", config.Core},
               {"version", config.MCVersion},
               {"jar", config.ServerJar},
               {"minMem", config.MinMem},
               {"maxMem", config.MaxMem},
               {"port", config.Port},
               {"onlineMode", config.OnlineMode},
               {"uptime", nullptr},
               {"ping", nullptr},
               {"action", actions_.Snapshot()}};
        // The last crash, in the words of the menu's status.
        std::optional<CrashRecord> crash = ReadCrashRecord(RunFilesOf(RootDir()));
        j["crash"] = crash ? json(CrashSummary(*crash)) : json(nullptr);
        if (pid > 0) {
          if (std::optional<int64_t> up = uptimeSeconds(pid)) j["uptime"] = *up;
        }
        if (running && config.Port > 0 && config.Port < 65536) {
          Result<StatusPingReply> ping = StatusPing("127.0.0.1", static_cast<uint16_t>(config.Port), 1500ms);
          if (ping.ok())
            j["ping"] = json{{"version", ping->version},
                             {"online", ping->online},
                             {"max", ping->max},
                             {"players", ping->players},
                             {"motd", ping->motd}};
        }
        send(http::status::ok, j);
      });
      return;
    }
    if (path == "/api/backups") return send(http::status::ok, json{{"backups", listBackups(config)}});
    if (path == "/api/log") {
      Result<std::string> text = ReadFile(config.PanelLog());
      std::vector<std::string> lines;
      if (text.ok()) {
        std::string_view all = TrimSpace(*text);
        while (!all.empty()) {
          size_t nl = all.find('\n');
          lines.emplace_back(all.substr(0, nl));
          all = nl == std::string_view::npos ? std::string_view() : all.substr(nl + 1);
        }
        if (lines.size() > kPanelLogLines) lines.erase(lines.begin(), lines.end() - kPanelLogLines);
      }
      return send(http::status::ok, json{{"lines", lines}});
    }
    return reply(errorResponse(req, http::status::not_found, "没有这个接口"));
  }

  // Every change needs the session's CSRF token and, when named, our Origin.
  auto csrf = req.find("X-CSRF-Token");
  if (csrf == req.end() ||
      !SameToken(std::string_view(csrf->value().data(), csrf->value().size()), session->csrf) ||
      !originOk(req))
    return reply(errorResponse(req, http::status::forbidden, "请求无效（CSRF 校验失败），请刷新页面"));
  json body = json::parse(req.body(), nullptr, false);
  if (body.is_discarded()) body = json::object();
  if (!body.is_object()) return reply(errorResponse(req, http::status::bad_request, "请求格式无效"));

  if (path == "/api/logout") {
    sessions_.Remove(session->token);
    PanelLog(config_, "WEB    %s 退出登录", peer.c_str());
    Response res = jsonResponse(req, http::status::ok, json{{"ok", true}});
    res.set(
        http::field::set_cookie,
        std::string(kCookie) + "=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict" + (tls_ ? "; Secure" : ""));
    return reply(std::move(res));
  }
  if (path == "/api/command") {
    if (!body.contains("line") || !body["line"].is_string())
      return reply(errorResponse(req, http::status::bad_request, "请求格式无效"));
    std::string line = body["line"];
    if (std::string why = CheckCommandLine(line); !why.empty())
      return reply(errorResponse(req, http::status::bad_request, why));
    unsigned version = req.version();
    bool keepAlive = req.keep_alive();
    Config config = config_;
    runDetached([line, peer, reply, version, keepAlive, config] {
      PanelLog(config, "WEB    %s 命令 %s", peer.c_str(), oneLine(line, 200).c_str());
      Status s = ServerManager::Instance().SendCommand(line);
      if (!s.ok())
        return reply(
            makeResponse(http::status::conflict, version, keepAlive, dumpJson(json{{"error", s.message()}})));
      reply(makeResponse(http::status::ok, version, keepAlive, dumpJson(json{{"ok", true}})));
    });
    return;
  }
  if (path == "/api/start" || path == "/api/stop" || path == "/api/restart" || path == "/api/backup" ||
      path == "/api/restore")
    return action(path.substr(5), body, peer, std::move(reply), req.keep_alive(), req.version());
  return reply(errorResponse(req, http::status::not_found, "没有这个接口"));
}

void Panel::login(const Request& req, const std::string& peer, Reply reply) {
  if (!originOk(req)) return reply(errorResponse(req, http::status::forbidden, "请求来源无效"));
  json body = json::parse(req.body(), nullptr, false);
  if (!body.is_object() || !body.contains("password") || !body["password"].is_string())
    return reply(errorResponse(req, http::status::bad_request, "请求格式无效"));
  WebPasswordWatch::Current current = Password();
  if (current.hash.empty())
    return reply(errorResponse(req, http::status::service_unavailable, current.error));
  // Each check takes a thread and 64 MiB: a few wait at most, the rest are refused.
  if (pendingLogins_.fetch_add(1) >= kMaxPendingLogins) {
    pendingLogins_.fetch_sub(1);
    return reply(errorResponse(req, http::status::too_many_requests, "登录请求过多，请稍后再试"));
  }
  // Counted as it is let in: attempts made at the same time wait their turn.
  if (std::chrono::seconds wait = throttle_.Admit(peer, WebClock::now()); wait.count() > 0) {
    pendingLogins_.fetch_sub(1);
    Response res =
        errorResponse(req, http::status::too_many_requests,
                      Sprintf("登录失败次数过多，请 %lld 秒后再试", static_cast<long long>(wait.count())));
    res.set(http::field::retry_after, std::to_string(wait.count()));
    return reply(std::move(res));
  }
  std::string password = body["password"];
  unsigned version = req.version();
  bool keepAlive = req.keep_alive();
  runDetached([this, password, current, peer, reply, version, keepAlive]() mutable {
    bool ok;
    {
      std::lock_guard lock(verifyMu_);
      ok = CheckWebPassword(current.hash, password);
    }
    pendingLogins_.fetch_sub(1);
    std::fill(password.begin(), password.end(), '\0');
    if (!ok) {
      PanelLog(config_, "WEB    %s 登录失败", peer.c_str());
      return reply(makeResponse(http::status::unauthorized, version, keepAlive,
                                dumpJson(json{{"error", "密码错误"}})));
    }
    throttle_.Succeeded(peer);
    // Made with the password it was checked against: when that changed
    // meanwhile, the session is already over.
    WebSession s = sessions_.Create(WebClock::now(), current.generation);
    PanelLog(config_, "WEB    %s 登录", peer.c_str());
    Response res = makeResponse(http::status::ok, version, keepAlive, dumpJson(json{{"csrf", s.csrf}}));
    long long age = std::chrono::duration_cast<std::chrono::seconds>(SessionStore::kLifetime).count();
    res.set(http::field::set_cookie, std::string(kCookie) + "=" + s.token +
                                         "; Path=/; Max-Age=" + std::to_string(age) +
                                         "; HttpOnly; SameSite=Strict" + (tls_ ? "; Secure" : ""));
    reply(std::move(res));
  });
}

void Panel::action(const std::string& what, const json& body, const std::string& peer, Reply reply,
                   bool keepAlive, unsigned version) {
  auto send = [reply, version, keepAlive](http::status status, const json& j) {
    reply(makeResponse(status, version, keepAlive, dumpJson(j)));
  };
  Config config = currentConfig(config_);
  std::string name;
  if (what == "restore") {
    if (!body.contains("name") || !body["name"].is_string())
      return send(http::status::bad_request, json{{"error", "请求格式无效"}});
    name = body["name"];
    std::vector<std::string> names = listBackups(config);
    if (!IsPlainName(name) || std::find(names.begin(), names.end(), name) == names.end())
      return send(http::status::bad_request, json{{"error", "编号无效。"}});
    if (!body.contains("confirm") || body["confirm"] != "yes")
      return send(http::status::bad_request, json{{"error", "已取消。"}});
  }
  bool confirmed = body.contains("confirm") && (body["confirm"] == true || body["confirm"] == "yes");
  runDetached([this, what, name, confirmed, peer, send, config] {
    // The running test may wait for the supervisor: off the I/O thread.
    bool running = ServerManager::Instance().IsRunning();
    if (what == "backup" && running && !confirmed)
      return send(
          http::status::conflict,
          json{
              {"confirm",
               "服务器正在运行：备份时将暂停自动保存、先刷新存档再复制，复制完即恢复，备份是一致的。继续?"}});
    if (what == "restore" && running)
      return send(http::status::conflict, json{{"error", "请先关闭服务器再恢复存档！"}});
    static const std::map<std::string, std::string> kTitles = {{"start", "启动服务器"},
                                                               {"stop", "关闭服务器"},
                                                               {"restart", "重启服务器"},
                                                               {"backup", "备份存档"},
                                                               {"restore", "恢复存档"}};
    const std::string& title = kTitles.at(what);
    // A second start (a double click) is no failure: the server runs, or is
    // being started.
    if (what == "start" && running) return send(http::status::ok, json{{"ok", true}, {"running", true}});
    if (!actions_.TryBegin(title)) {
      if (what == "start" && actions_.Snapshot()["name"] == title)
        return send(http::status::accepted, json{{"ok", true}});
      return send(http::status::conflict, json{{"error", "另一个操作正在进行，请稍后再试"}});
    }
    PanelLog(config, "WEB    %s %s%s%s", peer.c_str(), title.c_str(), name.empty() ? "" : " ", name.c_str());
    send(http::status::accepted, json{{"ok", true}});
    if (what == "start") runStart(config);
    if (what == "stop") runStop(config, false);
    if (what == "restart") runStop(config, true);
    if (what == "backup") runBackup(config);
    if (what == "restore") runRestore(config, name);
  });
}

void Panel::runStart(const Config& config) {
  actions_.Say("启动中，正在加载服务端（首次启动需生成世界，请耐心等待）...");
  if (Status s = ServerManager::Instance().Start(config); !s.ok()) {
    // A launch that failed says so itself.
    std::string why = s.message();
    actions_.Say(why.starts_with("启动失败") ? why : "启动失败: " + why);
    return actions_.Finish(false);
  }
  actions_.Say("已在后台启动。");
  actions_.Finish(true);
}

namespace {

// An action's reports on every open page: its steps and notes as lines of
// the action's box; the question was answered by the request.
class PanelReporter : public Reporter {
 public:
  /// `confirmed`: the answer the page gave; `onConfirm`: said once it is taken.
  PanelReporter(Actions& actions, bool confirmed, std::string onConfirm = "")
      : actions_(actions), confirmed_(confirmed), onConfirm_(std::move(onConfirm)) {}
  void Step(std::string_view text, int) override { actions_.Say(std::string(text)); }
  void Note(std::string_view text) override { actions_.Say(std::string(text)); }
  bool Confirm(std::string_view, bool) override {
    if (confirmed_ && !onConfirm_.empty()) actions_.Say(onConfirm_);
    return confirmed_;
  }

 private:
  Actions& actions_;
  bool confirmed_;
  std::string onConfirm_;
};

}  // namespace

void Panel::runStop(const Config& config, bool restart) {
  PanelReporter reporter(actions_, true);
  Status s = restart ? RestartServer(config, ServerManager::Instance(), reporter, [&] { runStart(config); })
                     : StopServer(config, ServerManager::Instance(), reporter);
  if (!s.ok()) {
    actions_.Say(s.message());
    return actions_.Finish(false);
  }
  if (!restart) {
    actions_.Say("服务器已关闭。");
    actions_.Finish(true);
  }
}

void Panel::runBackup(const Config& config) {
  actions_.Say("正在备份...");
  // Asked already: the page confirmed before the action began.
  PanelReporter reporter(actions_, true);
  Result<std::optional<BackupMade>> made = Backup(config, ServerManager::Instance(), reporter,
                                                  {.now = std::time(nullptr), .keep = config.BackupKeep});
  if (!made.ok() || !made->has_value()) {
    actions_.Say(made.ok() ? "已取消。" : made.message());
    return actions_.Finish(false);
  }
  const BackupMade& done = **made;
  actions_.Say("备份完成: " + done.name);
  if (!done.pruneError.empty()) actions_.Say("注意: 删除旧备份失败: " + done.pruneError);
  for (const std::string& name : done.pruned) actions_.Say("已删除旧备份 " + name);
  actions_.Finish(true);
}

void Panel::runRestore(const Config& config, const std::string& name) {
  PanelReporter reporter(actions_, true, "正在恢复 " + name + " ...");
  auto choose = [&](const std::vector<BackupListing>& backups) -> Result<std::optional<std::string>> {
    for (const BackupListing& b : backups)
      if (b.name == name) return std::optional<std::string>(name);
    return Status::Error("编号无效。");
  };
  Result<Restored> r = Restore(config, ServerManager::Instance(), reporter, choose);
  if (!r.ok() || *r != Restored::kDone) {
    actions_.Say(r.ok() ? "没有可恢复的备份。" : r.message());
    return actions_.Finish(false);
  }
  actions_.Say("恢复完成。");
  actions_.Finish(true);
}

namespace {

NumberedLines numbered(ConsoleLines& fresh, size_t from) {
  NumberedLines out;
  out.reserve(fresh.lines.size() - from);
  for (size_t k = from; k < fresh.lines.size(); ++k)
    out.emplace_back(fresh.numbers[k], RepairUtf8(fresh.lines[k]));
  return out;
}

}  // namespace

void Panel::RunFeed(const std::atomic<bool>& stop) {
  ServerManager& manager = ServerManager::Instance();
  manager.Attach();
  ConsoleLines held = manager.linesAfter(0);
  uint64_t last = held.last;
  BroadcastLines(numbered(held, held.lines.size() > kRecentLines ? held.lines.size() - kRecentLines : 0),
                 last);
  auto lastAttach = std::chrono::steady_clock::now();
  auto lastPasswordCheck = lastAttach;
  while (!stop.load()) {
    std::this_thread::sleep_for(kConsolePoll);
    // A console open with the password before a change closes soon after it,
    // even when its page asks for nothing.
    if (std::chrono::steady_clock::now() - lastPasswordCheck > kPasswordPoll) {
      Password();
      lastPasswordCheck = std::chrono::steady_clock::now();
    }
    // Follows a server that another run has started, soon enough that its
    // first lines are still in the supervisor's window (1000 lines); those
    // that are not take their numbers all the same, and show as skipped.
    if (std::chrono::steady_clock::now() - lastAttach > kAttachInterval) {
      manager.Attach();
      lastAttach = std::chrono::steady_clock::now();
    }
    ConsoleLines fresh = manager.linesAfter(last);
    if (fresh.last == last) continue;
    last = fresh.last;
    // Lines that left the window before they were seen are skipped here:
    // the next line's number tells the viewers how many.
    BroadcastLines(numbered(fresh, 0), last);
  }
}

// ---- Connections ----------------------------------------------------------

template <class Stream>
class ViewerSession : public Viewer, public std::enable_shared_from_this<ViewerSession<Stream>> {
 public:
  ViewerSession(Stream&& stream, std::shared_ptr<void> slot)
      : ws_(std::move(stream)), slot_(std::move(slot)) {}

  void Start(Panel& panel, Request req, std::string token, std::optional<Resume> resume) {
    this->token = std::move(token);
    req_ = std::move(req);
    beast::get_lowest_layer(ws_).expires_never();
    // A fixed send buffer: the kernel would otherwise grow it to megabytes
    // for a viewer that stopped reading, hiding how far behind it is.
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().set_option(net::socket_base::send_buffer_size(kViewerSendBuffer),
                                                     ec);
    // Pings every 30 s (browsers answer them): a vanished viewer is dropped.
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = kRequestTimeout;
    timeouts.idle_timeout = 60s;
    timeouts.keep_alive_pings = true;
    ws_.set_option(timeouts);
    ws_.read_message_max(4096);
    ws_.auto_fragment(false);  // one frame per message
    auto self = this->shared_from_this();
    ws_.async_accept(req_, [self, &panel, resume](beast::error_code ec) {
      if (ec) return;
      panel.AddViewer(self, resume);
      self->read();
    });
  }

  void Send(std::shared_ptr<const std::string> message) override {
    if (closed_) return;
    if (queue_.size() >= kViewerQueueLimit) return Close();  // a viewer that cannot keep up
    push(std::move(message));
  }

  void SendLines(std::shared_ptr<const std::string> message, uint64_t end) override {
    if (closed_) return;
    // Too far behind: these lines are skipped, never queued without bound,
    // and never made to wait for the server or the other viewers.
    if (!queue_.empty() &&
        (queuedBytes_ + message->size() > kViewerLineBytes || queue_.size() >= kViewerQueueLimit)) {
      skipTo_ = end;
      return;
    }
    skipTo_ = 0;  // this message's first number tells of any skipped before it
    push(std::move(message));
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    queue_.clear();
    queuedBytes_ = 0;
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).close();
  }

 private:
  void read() {
    auto self = this->shared_from_this();
    ws_.async_read(buffer_, [self](beast::error_code ec, size_t) {
      if (ec) return self->Close();
      self->buffer_.consume(self->buffer_.size());  // the channel carries nothing from the browser
      self->read();
    });
  }

  void push(std::shared_ptr<const std::string> message) {
    queuedBytes_ += message->size();
    queue_.push_back(std::move(message));
    if (queue_.size() == 1) write();
  }

  void write() {
    auto self = this->shared_from_this();
    ws_.text(true);
    ws_.async_write(net::buffer(*queue_.front()), [self](beast::error_code ec, size_t) {
      if (ec) return self->Close();
      if (self->queue_.empty()) return;
      self->queuedBytes_ -= self->queue_.front()->size();
      self->queue_.pop_front();
      // Caught up after skipping: the next line's number says how many.
      if (self->queue_.empty() && self->skipTo_ != 0) {
        std::string note = dumpJson(json{{"t", "lines"}, {"from", self->skipTo_}, {"lines", json::array()}});
        self->skipTo_ = 0;
        self->queuedBytes_ += note.size();
        self->queue_.push_back(std::make_shared<const std::string>(std::move(note)));
      }
      if (!self->queue_.empty()) self->write();
    });
  }

  websocket::stream<Stream> ws_;
  std::shared_ptr<void> slot_;  // this connection's place among the open ones
  Request req_;                 // the upgrade request, kept until it is answered
  beast::flat_buffer buffer_;
  std::deque<std::shared_ptr<const std::string>> queue_;
  size_t queuedBytes_ = 0;
  uint64_t skipTo_ = 0;  // after skipping: the number of the line that comes next
  bool closed_ = false;
};

template <class Stream>
class HttpSession : public std::enable_shared_from_this<HttpSession<Stream>> {
 public:
  HttpSession(Stream&& stream, Panel& panel, std::string peer, std::shared_ptr<void> slot)
      : stream_(std::move(stream)), panel_(panel), peer_(std::move(peer)), slot_(std::move(slot)) {}

  void Run() {
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      read();
    } else {
      beast::get_lowest_layer(stream_).expires_after(kAnonymousTimeout);
      auto self = this->shared_from_this();
      stream_.async_handshake(ssl::stream_base::server, [self](beast::error_code ec) {
        if (!ec) self->read();
      });
    }
  }

 private:
  void read() {
    parser_.emplace();
    parser_->body_limit(kBodyLimit);
    parser_->header_limit(kHeaderLimit);
    // A connection that has not shown a session is dropped sooner when idle.
    beast::get_lowest_layer(stream_).expires_after(loggedIn_ ? kRequestTimeout : kAnonymousTimeout);
    auto self = this->shared_from_this();
    http::async_read(stream_, buffer_, *parser_, [self](beast::error_code ec, size_t) { self->onRead(ec); });
  }

  void onRead(beast::error_code ec) {
    if (ec == http::error::end_of_stream) return close();
    head_ = parser_->is_header_done() && parser_->get().method() == http::verb::head;
    if (ec) {
      if (ec == http::error::body_limit || ec == http::error::header_limit) {
        Response res =
            makeResponse(http::status::payload_too_large, 11, false, dumpJson(json{{"error", "请求过大"}}));
        return send(std::move(res));
      }
      return;
    }
    Request req = parser_->release();
    // Before anything else: a page of another site whose name was made to
    // resolve here gets nothing, not even a password check.
    if (!panel_.HostOk(req))
      return send(makeResponse(
          http::status::misdirected_request, req.version(), false,
          dumpJson(json{{"error", "主机名不是本面板的地址（可在 config.json 的 webHosts 中添加）"}})));
    loggedIn_ = loggedIn_ || panel_.HasSession(req);
    if (websocket::is_upgrade(req)) {
      std::string token;
      std::string_view target(req.target().data(), req.target().size());
      if (target.substr(0, target.find('?')) != "/ws" || !panel_.MayOpenConsole(req, &token))
        return send(errorResponse(req, http::status::forbidden, "拒绝连接"));
      std::optional<Resume> resume = resumeOf(target);
      auto viewer = std::make_shared<ViewerSession<Stream>>(std::move(stream_), std::move(slot_));
      viewer->Start(panel_, std::move(req), std::move(token), std::move(resume));
      return;
    }
    auto self = this->shared_from_this();
    net::io_context& ioc = panel_.ioc();
    panel_.Route(req, peer_, [self, &ioc](Response res) {
      net::post(ioc, [self, res = std::move(res)]() mutable { self->send(std::move(res)); });
    });
  }

  void send(Response res) {
    // A HEAD answer keeps the length the GET would have, never its body.
    if (head_) res.body().clear();
    res_ = std::make_shared<Response>(std::move(res));
    beast::get_lowest_layer(stream_).expires_after(kRequestTimeout);
    auto self = this->shared_from_this();
    http::async_write(stream_, *res_, [self](beast::error_code ec, size_t) {
      if (ec) return;
      if (self->res_->need_eof()) return self->close();
      self->read();
    });
  }

  void close() {
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      beast::error_code ec;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
      // Reads what the client still sends (a refused body) until it closes,
      // so that the answer is not lost to a reset.
      stream_.expires_after(5s);
      drain();
    } else {
      beast::get_lowest_layer(stream_).expires_after(kRequestTimeout);
      auto self = this->shared_from_this();
      stream_.async_shutdown([self](beast::error_code) {});
    }
  }

  void drain() {
    auto self = this->shared_from_this();
    stream_.async_read_some(net::buffer(drainBuf_), [self](beast::error_code ec, size_t) {
      if (!ec) self->drain();
    });
  }

  Stream stream_;
  Panel& panel_;
  char drainBuf_[4096];
  std::string peer_;
  std::shared_ptr<void> slot_;  // this connection's place among the open ones
  bool loggedIn_ = false;       // a request carried a live session
  bool head_ = false;           // the request being answered is a HEAD
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::shared_ptr<Response> res_;
};

// Open connections, overall and per client address: each takes a
// descriptor, and a few clients must not take them all.
class ConnectionLimits {
 public:
  // From the process's descriptor limit: half of what is left after those
  // the panel needs for its own work (files, the supervisor, backups).
  ConnectionLimits() {
    rlimit lim{};
    rlim_t files = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 ? lim.rlim_cur : 1024;
    if (files == RLIM_INFINITY || files > 1 << 20) files = 1 << 20;
    total_ = std::clamp<size_t>((files > 32 ? files - 32 : 0) / 2, 4, 256);
    perAddress_ = std::min(total_, std::max<size_t>(8, total_ / 4));
  }

  // A place for one more connection from the address, given back when the
  // returned object goes; null when there is none.
  std::shared_ptr<void> Take(const std::string& address) {
    std::lock_guard lock(counts_->mu);
    size_t& mine = counts_->open[address];
    if (counts_->total >= total_ || mine >= perAddress_) {
      if (mine == 0) counts_->open.erase(address);
      return nullptr;
    }
    ++mine;
    ++counts_->total;
    return std::make_shared<Slot>(counts_, address);
  }

 private:
  struct Counts {
    std::mutex mu;
    std::map<std::string, size_t> open;
    size_t total = 0;
  };
  // Shared with the places handed out, which may outlive the listener.
  class Slot {
   public:
    Slot(std::shared_ptr<Counts> counts, std::string address)
        : counts_(std::move(counts)), address_(std::move(address)) {}
    ~Slot() {
      std::lock_guard lock(counts_->mu);
      if (--counts_->open[address_] == 0) counts_->open.erase(address_);
      --counts_->total;
    }

   private:
    std::shared_ptr<Counts> counts_;
    std::string address_;
  };
  size_t total_ = 0, perAddress_ = 0;
  std::shared_ptr<Counts> counts_ = std::make_shared<Counts>();
};

class Listener {
 public:
  Listener(net::io_context& ioc, Panel& panel, tcp::acceptor& acceptor, ssl::context* tls)
      : ioc_(ioc), panel_(panel), acceptor_(acceptor), tls_(tls), pause_(ioc) {
    spare_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  }

  void Accept() {
    acceptor_.async_accept(net::make_strand(ioc_), [this](beast::error_code ec, tcp::socket socket) {
      if (ec == net::error::operation_aborted) return;
      if (ec.category() == boost::system::system_category() && (ec.value() == EMFILE || ec.value() == ENFILE))
        return outOfDescriptors();
      if (ec == net::error::connection_aborted || ec == net::error::interrupted) return Accept();
      if (ec) return pauseAccepting();  // never retried at once: that would spin
      beast::error_code peerEc;
      tcp::endpoint remote = socket.remote_endpoint(peerEc);
      std::string peer = peerEc ? "?" : remote.address().to_string();
      std::shared_ptr<void> slot = limits_.Take(peer);
      if (!slot) {
        // Too many open: this one is closed at once.
        beast::error_code closeEc;
        socket.close(closeEc);
      } else if (tls_) {
        std::make_shared<HttpSession<beast::ssl_stream<beast::tcp_stream>>>(
            beast::ssl_stream<beast::tcp_stream>(std::move(socket), *tls_), panel_, peer, std::move(slot))
            ->Run();
      } else {
        std::make_shared<HttpSession<beast::tcp_stream>>(beast::tcp_stream(std::move(socket)), panel_, peer,
                                                         std::move(slot))
            ->Run();
      }
      Accept();
    });
  }

 private:
  // The spare descriptor makes room to take the waiting connection off the
  // queue and close it; then accepting pauses rather than spinning on a
  // queue it cannot empty.
  void outOfDescriptors() {
    if (spare_.valid()) {
      spare_.reset();
      int refused = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (refused >= 0) ::close(refused);
      spare_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    }
    pauseAccepting();
  }

  void pauseAccepting() {
    pause_.expires_after(kAcceptPause);
    pause_.async_wait([this](beast::error_code ec) {
      if (!ec) Accept();
    });
  }

  net::io_context& ioc_;
  Panel& panel_;
  tcp::acceptor& acceptor_;
  ssl::context* tls_;
  net::steady_timer pause_;
  UniqueFd spare_;
  ConnectionLimits limits_;
};

}  // namespace

int RunWebPanel(const Config& config) {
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
  bool tls = !config.WebTlsCert.empty() || !config.WebTlsKey.empty();
  std::optional<ssl::context> tlsContext;
  if (tls) {
    if (config.WebTlsCert.empty() || config.WebTlsKey.empty()) {
      PrintErr("错误: 启用 TLS 需要同时设置 webTlsCert 和 webTlsKey\n");
      return 1;
    }
    tlsContext.emplace(ssl::context::tls_server);
    tlsContext->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                            ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 |
                            ssl::context::single_dh_use);
    tlsContext->use_certificate_chain_file(config.WebTlsCert, ec);
    if (ec) {
      PrintErr("错误: 无法读取 TLS 证书 " + config.WebTlsCert + ": " + ec.message() + "\n");
      return 1;
    }
    tlsContext->use_private_key_file(config.WebTlsKey, ssl::context::pem, ec);
    if (ec) {
      PrintErr("错误: 无法读取 TLS 私钥 " + config.WebTlsKey + ": " + ec.message() + "\n");
      return 1;
    }
  }

  net::io_context ioc(1);
  tcp::acceptor acceptor(ioc);
  tcp::endpoint endpoint(address, static_cast<uint16_t>(config.WebPort));
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    PrintErr("错误: 面板无法监听 " + WebPanelUrl(config) + ": " + ec.message() + "\n");
    return 1;
  }
  // Closed on every exec, so a server started from the panel never holds the port.
  ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);

  Panel panel(ioc, config, tls);
  Listener listener(ioc, panel, acceptor, tlsContext ? &*tlsContext : nullptr);
  listener.Accept();

  std::atomic<bool> stopFeed{false};
  std::thread feed;
  {
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    feed = std::thread([&] { panel.RunFeed(stopFeed); });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }

  net::signal_set signals(ioc, SIGINT, SIGTERM);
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

  stopFeed.store(true);
  feed.join();
  if (panel.actions().Running()) {
    Print("  等待正在进行的操作结束...\n");
    panel.actions().WaitIdle();
  }
  PanelLog(config, "WEB    面板关闭");
  Print("\n  Web 面板已关闭（服务器状态不变）。\n");
  // Connections still open are dropped with the process.
  std::fflush(nullptr);
  std::_Exit(0);
}

int RunWebCommand(const Config& config, int argc, char** argv) {
  std::string_view sub = argc > 2 ? argv[2] : "";
  if (sub == "passwd") return SetWebPasswordCommand();
  if (!sub.empty()) {
    PrintErr("错误: 未知的子命令: web " + std::string(sub) + "（可用: hestrel web, hestrel web passwd）\n");
    return 1;
  }
  return RunWebPanel(config);
}
