/*
 * Decides who may use the panel: Host and Origin checks through the hosts list, session lookup by
 * cookie, and password logins. Password() is the shared gate. Each call polls the password file,
 * and the first caller to see a newer generation ends the older sessions and runs the change
 * callback. SessionOf and Login both go through it, so a session counts only while its generation
 * matches the current password. Login caps concurrent checks, consults the per-peer throttle,
 * verifies off the I/O thread, then sets the cookie.
 */
#include "web/auth.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/output.h"
#include "workspace/panel_log.h"

using json = nlohmann::json;

namespace {

// fetch_add returns the earlier count, so four checks may be pending at once and the fifth
// concurrent attempt is answered 429.
constexpr int kMaxPendingLogins = 4;
constexpr char kCookie[] = "hestrel_session";

}  // namespace

PanelAuth::PanelAuth(const Config& config, bool tls, std::function<void()> onPasswordChange)
    : config_(config),
      tls_(tls),
      hosts_(config, tls),
      onPasswordChange_(std::move(onPasswordChange)),
      password_(WebPasswordFile()) {}

WebPasswordWatch::Current PanelAuth::Password() {
  WebPasswordWatch::Current now = password_.Check();
  uint64_t seen = generation_.load();
  // compare_exchange_weak reloads seen when it fails, so the loop stops once this thread raises
  // generation_ or sees another thread already at least as far.
  while (now.generation > seen && !generation_.compare_exchange_weak(seen, now.generation)) {
  }
  // True only for the thread whose exchange succeeded, because seen still holds the older value
  // there. So ending sessions, the log line and the callback happen once per change.
  if (now.generation > seen) {
    sessions_.EndBefore(now.generation);
    PanelLog(config_, "WEB    面板密码已更改，已退出所有登录");
    onPasswordChange_();
  }
  return now;
}

std::optional<WebSession> PanelAuth::SessionOf(const HttpRequest& req) {
  std::string token = CookieValue(req, kCookie);
  if (token.empty()) return std::nullopt;
  uint64_t generation = Password().generation;
  std::optional<WebSession> s = sessions_.Find(token, WebClock::now());
  // A session made under an older password counts as absent, even before EndBefore has removed it.
  if (s && s->generation != generation) return std::nullopt;
  return s;
}

bool PanelAuth::HostOk(const HttpRequest& req) const {
  auto host = req.find(http::field::host);
  return host != req.end() && hosts_.Allows(std::string_view(host->value().data(), host->value().size()));
}

bool PanelAuth::OriginOk(const HttpRequest& req) const {
  auto origin = req.find(http::field::origin);
  if (origin == req.end()) return true;
  return hosts_.AllowsOrigin(std::string_view(origin->value().data(), origin->value().size()));
}

bool PanelAuth::ChangeAllowed(const HttpRequest& req, const WebSession& session) const {
  auto csrf = req.find("X-CSRF-Token");
  return csrf != req.end() &&
         SameToken(std::string_view(csrf->value().data(), csrf->value().size()), session.csrf) &&
         OriginOk(req);
}

bool PanelAuth::MayOpenConsole(const HttpRequest& req, std::string* token) {
  // Unlike other requests, opening the console requires an Origin header to be present, and no
  // CSRF token is checked.
  if (req.find(http::field::origin) == req.end() || !OriginOk(req)) return false;
  std::optional<WebSession> s = SessionOf(req);
  if (!s) return false;
  *token = s->token;
  return true;
}

void PanelAuth::Login(const HttpRequest& req, const std::string& peer, Reply reply) {
  if (!OriginOk(req)) return reply(ErrorResponse(req, http::status::forbidden, "请求来源无效"));
  json body = json::parse(req.body(), nullptr, false);
  if (!body.is_object() || !body.contains("password") || !body["password"].is_string())
    return reply(ErrorResponse(req, http::status::bad_request, "请求格式无效"));
  WebPasswordWatch::Current current = Password();
  // An empty hash means the password could not be read, so the watch's error text goes back with
  // 503.
  if (current.hash.empty())
    return reply(ErrorResponse(req, http::status::service_unavailable, current.error));
  // Each check takes a thread and 64 MiB: a few wait at most, the rest are refused.
  if (pendingLogins_.fetch_add(1) >= kMaxPendingLogins) {
    pendingLogins_.fetch_sub(1);
    return reply(ErrorResponse(req, http::status::too_many_requests, "登录请求过多，请稍后再试"));
  }
  // Counted as it is let in: attempts made at the same time wait their turn.
  if (std::chrono::seconds wait = throttle_.Admit(peer, WebClock::now()); wait.count() > 0) {
    // Each early return undoes the count taken above. A throttled peer also gets Retry-After in
    // whole seconds.
    pendingLogins_.fetch_sub(1);
    HttpResponse res =
        ErrorResponse(req, http::status::too_many_requests,
                      Sprintf("登录失败次数过多，请 %lld 秒后再试", static_cast<long long>(wait.count())));
    res.set(http::field::retry_after, std::to_string(wait.count()));
    return reply(std::move(res));
  }
  std::string password = body["password"];
  // Version and keep-alive are copied now, because req is not captured and the response is built
  // later on another thread.
  unsigned version = req.version();
  bool keepAlive = req.keep_alive();
  OffIoThread([this, password, current, peer, reply, version, keepAlive]() mutable {
    bool ok;
    {
      // Pending checks wait here, so at most one verification runs at a time.
      std::lock_guard lock(verifyMu_);
      ok = CheckWebPassword(current.hash, password);
    }
    pendingLogins_.fetch_sub(1);
    // Zeroes this captured copy of the password once it has been checked.
    std::fill(password.begin(), password.end(), '\0');
    if (!ok) {
      PanelLog(config_, "WEB    %s 登录失败", peer.c_str());
      // throttle_.Succeeded runs only on the success path, so a failed attempt leaves the peer's
      // throttle state as Admit left it.
      return reply(MakeResponse(http::status::unauthorized, version, keepAlive,
                                DumpJson(json{{"error", "密码错误"}})));
    }
    throttle_.Succeeded(peer);
    // Made with the password it was checked against: when that changed
    // meanwhile, the session is already over.
    WebSession s = sessions_.Create(WebClock::now(), current.generation);
    PanelLog(config_, "WEB    %s 登录", peer.c_str());
    HttpResponse res = MakeResponse(http::status::ok, version, keepAlive, DumpJson(json{{"csrf", s.csrf}}));
    // The cookie's Max-Age is the store's session lifetime in whole seconds.
    long long age = std::chrono::duration_cast<std::chrono::seconds>(SessionStore::kLifetime).count();
    // HttpOnly keeps the token from page scripts, and SameSite=Strict keeps other sites' requests
    // from carrying it. Secure is added only when serving over TLS.
    res.set(http::field::set_cookie, std::string(kCookie) + "=" + s.token +
                                         "; Path=/; Max-Age=" + std::to_string(age) +
                                         "; HttpOnly; SameSite=Strict" + (tls_ ? "; Secure" : ""));
    reply(std::move(res));
  });
}

HttpResponse PanelAuth::Logout(const HttpRequest& req, const WebSession& session, const std::string& peer) {
  sessions_.Remove(session.token);
  PanelLog(config_, "WEB    %s 退出登录", peer.c_str());
  HttpResponse res = JsonResponse(req, http::status::ok, json{{"ok", true}});
  // Clears the cookie by resending it empty with Max-Age=0 and the attributes it was set with.
  res.set(http::field::set_cookie, std::string(kCookie) + "=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict" +
                                       (tls_ ? "; Secure" : ""));
  return res;
}
