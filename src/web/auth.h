// Who may use the panel: the Host and Origin checks, the password and its
// changes, logins with their slowdown, the session cookie and the CSRF
// token. Safe to use from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "web/http.h"
#include "web/panel_hosts.h"
#include "web/password.h"
#include "web/sessions.h"
#include "workspace/config.h"

class PanelAuth {
 public:
  /// `onPasswordChange` runs (on any thread) once the sessions made with an
  /// older password have ended.
  PanelAuth(const Config& config, bool tls, std::function<void()> onPasswordChange);

  /// True when the request's Host names the panel (not a page of another
  /// site whose name resolves here).
  bool HostOk(const HttpRequest& req) const;

  /// True when the request names no Origin, or the panel's own.
  bool OriginOk(const HttpRequest& req) const;

  /// The live session whose cookie the request carries.
  std::optional<WebSession> SessionOf(const HttpRequest& req);

  /// True when the request carries the cookie of a live session.
  bool HasSession(const HttpRequest& req) { return SessionOf(req).has_value(); }

  /// True when the session's token has not ended or expired.
  bool Live(std::string_view token, WebClock::time_point now) {
    return sessions_.Find(token, now).has_value();
  }

  /// True when a change may be made: the request carries the session's CSRF
  /// token and, when it names one, the panel's Origin.
  bool ChangeAllowed(const HttpRequest& req, const WebSession& session) const;

  /// True when the request may open the live console: a session and our
  /// Origin. Gives the session's token.
  bool MayOpenConsole(const HttpRequest& req, std::string* token);

  /// The password as it is now; a change ends the sessions made with the
  /// one before.
  WebPasswordWatch::Current Password();

  /// POST /api/login: checks the password off the network thread and answers
  /// with the session cookie and CSRF token.
  void Login(const HttpRequest& req, const std::string& peer, Reply reply);

  /// POST /api/logout: ends the session and clears its cookie.
  HttpResponse Logout(const HttpRequest& req, const WebSession& session, const std::string& peer);

 private:
  const Config config_;
  const bool tls_;
  const PanelHosts hosts_;
  const std::function<void()> onPasswordChange_;
  WebPasswordWatch password_;
  std::atomic<uint64_t> generation_{0};  // of the password the sessions are checked against
  SessionStore sessions_;
  LoginThrottle throttle_;
  std::mutex verifyMu_;  // one password check at a time: each takes 64 MiB
  std::atomic<int> pendingLogins_{0};
};
