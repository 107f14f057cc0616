#include "web/routes.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "base/fs.h"
#include "base/text.h"
#include "ops/alert_check.h"
#include "web/assets.h"
#include "web/console_history.h"
#include "web/status_api.h"
#include "workspace/panel_log.h"

using json = nlohmann::json;

namespace {

constexpr size_t kPanelLogLines = 100;
constexpr off_t kMaxConsoleDownload = 32 << 20;

// Who may call a route.
enum class Access {
  kAnyone,   // the login
  kSession,  // a live session
  kChange,   // a live session making a change: its CSRF token, our Origin if named, a JSON object body
};

// One request as its handler sees it, the checks of its route passed.
struct Call {
  PanelState& panel;
  HttpRequest& req;
  const std::string& path;
  const std::string& peer;
  const WebSession* session;  // for kSession and kChange
  const json& body;           // for kChange: the JSON object sent
  Reply& reply;

  JsonReply answer() const { return JsonReplyTo(req, reply); }
};

struct Route {
  http::verb method;  // GET answers HEAD as well
  std::string_view path;
  Access access;
  void (*handler)(Call&);
};

void login(Call& c) { c.panel.auth.Login(c.req, c.peer, std::move(c.reply)); }

void session(Call& c) { c.reply(JsonResponse(c.req, http::status::ok, json{{"csrf", c.session->csrf}})); }

void status(Call& c) {
  // Off the I/O thread: the manager and the status ping may take a while.
  OffIoThread([&panel = c.panel, config = CurrentConfig(c.panel.config), answer = c.answer()] {
    answer(http::status::ok, PanelStatus(config, panel.actionFeed));
  });
}

void backups(Call& c) {
  c.reply(
      JsonResponse(c.req, http::status::ok, json{{"backups", BackupNames(CurrentConfig(c.panel.config))}}));
}

// The newest lines of the panel log.
void log(Call& c) {
  Result<std::string> text = ReadFile(CurrentConfig(c.panel.config).PanelLog());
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
  c.reply(JsonResponse(c.req, http::status::ok, json{{"lines", lines}}));
}

// The alert targets, their secrets masked.
void alerts(Call& c) {
  Result<std::vector<AlertTargetView>> views = AlertTargetViews();
  if (!views.ok()) return c.reply(ErrorResponse(c.req, http::status::internal_server_error, views.message()));
  json list = json::array();
  for (const AlertTargetView& v : *views)
    list.push_back({{"name", v.name},
                    {"type", v.type},
                    {"url", v.url},
                    {"secret", v.secret},
                    {"group", v.group},
                    {"token", v.token},
                    {"events", v.events},
                    {"eventLabels", v.eventLabels}});
  c.reply(JsonResponse(c.req, http::status::ok, json{{"alerts", list}}));
}

// A test message to one target: {"name": ...}; the answer says how it went.
void alertTest(Call& c) {
  const json& name = c.body.contains("name") ? c.body["name"] : json();
  if (!name.is_string()) return c.reply(ErrorResponse(c.req, http::status::bad_request, "请求格式无效"));
  PanelLog(CurrentConfig(c.panel.config), "WEB    %s 测试告警 %s", c.peer.c_str(),
           EscapeControls(name.get<std::string>()).c_str());
  // Off the I/O thread: the receiver may take its whole time limit.
  OffIoThread([config = CurrentConfig(c.panel.config), name = name.get<std::string>(), answer = c.answer()] {
    Result<AlertTestOutcome> outcome = SendTestAlert(config, name);
    if (!outcome.ok()) return answer(http::status::not_found, json{{"error", outcome.message()}});
    const std::string& reply = outcome->answer;
    if (!outcome->sent.ok())
      return answer(http::status::bad_gateway,
                    json{{"error", "发送失败：" + outcome->sent.message()}, {"answer", reply}});
    answer(http::status::ok, json{{"message", "已发送测试消息。"}, {"answer", reply}});
  });
}

std::string consoleLogPath(const PanelState& panel) {
  return JoinPath(CurrentConfig(panel.config).LogsDir(), "console.log");
}

// The newest lines of the console log, the server running or not.
void consoleHistory(Call& c) {
  OffIoThread([path = consoleLogPath(c.panel), answer = c.answer()] {
    answer(http::status::ok, ConsoleHistory(path));
  });
}

// The console log as a file to save.
void consoleLog(Call& c) {
  // The request is gone by the time the file is read: what the answer needs of it.
  HttpRequest head;
  head.version(c.req.version());
  head.keep_alive(c.req.keep_alive());
  bool bodyless = c.req.method() == http::verb::head;
  OffIoThread([path = consoleLogPath(c.panel), head = std::move(head), bodyless, reply = c.reply] {
    // Held whole in memory for the answer: one larger than a file ever grows
    // at the usual logMaxMiB is read on the machine instead.
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && st.st_size > kMaxConsoleDownload)
      return reply(ErrorResponse(head, http::status::payload_too_large, "控制台日志过大，请在服务器上查看 " + path));
    Result<std::string> text = ReadFile(path);
    if (!text.ok()) return reply(ErrorResponse(head, http::status::not_found, "还没有控制台日志"));
    HttpResponse res = MakeResponse(http::status::ok, head.version(), head.keep_alive(),
                                    bodyless ? std::string() : std::move(*text), "text/plain; charset=utf-8");
    res.set(http::field::content_disposition, "attachment; filename=\"console.log\"");
    reply(std::move(res));
  });
}

void settings(Call& c) { c.panel.actions.ReadSettings(c.answer()); }

void saveSettings(Call& c) { c.panel.actions.SaveSettings(c.body, c.peer, c.answer()); }

void players(Call& c) { c.panel.actions.Players(c.answer()); }

void playerAction(Call& c) { c.panel.actions.PlayerAction(c.body, c.peer, c.answer()); }

void countdown(Call& c) { c.panel.actions.Countdown(c.body, c.peer, c.answer()); }

void logout(Call& c) { c.reply(c.panel.auth.Logout(c.req, *c.session, c.peer)); }

void command(Call& c) { c.panel.actions.SendCommand(c.body, c.peer, c.answer()); }

// start, stop, restart, backup, restore, update, rollback: named by the path's last part.
void action(Call& c) { c.panel.actions.Begin(c.path.substr(5), c.body, c.peer, c.answer()); }

constexpr Route kRoutes[] = {
    {http::verb::post, "/api/login", Access::kAnyone, login},
    {http::verb::get, "/api/session", Access::kSession, session},
    {http::verb::get, "/api/status", Access::kSession, status},
    {http::verb::get, "/api/backups", Access::kSession, backups},
    {http::verb::get, "/api/log", Access::kSession, log},
    {http::verb::get, "/api/alerts", Access::kSession, alerts},
    {http::verb::post, "/api/alert-test", Access::kChange, alertTest},
    {http::verb::get, "/api/console-history", Access::kSession, consoleHistory},
    {http::verb::get, "/api/console.log", Access::kSession, consoleLog},
    {http::verb::get, "/api/settings", Access::kSession, settings},
    {http::verb::get, "/api/players", Access::kSession, players},
    {http::verb::post, "/api/logout", Access::kChange, logout},
    {http::verb::post, "/api/command", Access::kChange, command},
    {http::verb::post, "/api/start", Access::kChange, action},
    {http::verb::post, "/api/stop", Access::kChange, action},
    {http::verb::post, "/api/restart", Access::kChange, action},
    {http::verb::post, "/api/backup", Access::kChange, action},
    {http::verb::post, "/api/restore", Access::kChange, action},
    {http::verb::post, "/api/update", Access::kChange, action},
    {http::verb::post, "/api/rollback", Access::kChange, action},
    {http::verb::post, "/api/countdown", Access::kChange, countdown},
    {http::verb::post, "/api/settings", Access::kChange, saveSettings},
    {http::verb::post, "/api/player", Access::kChange, playerAction},
};

const Route* findRoute(http::verb method, std::string_view path) {
  for (const Route& r : kRoutes)
    if (r.method == method && r.path == path) return &r;
  return nullptr;
}

// A page file, under a Content-Security-Policy without inline scripts.
HttpResponse page(const HttpRequest& req, const WebAsset& asset) {
  HttpResponse res =
      MakeResponse(http::status::ok, req.version(), req.keep_alive(), std::string(asset.body), asset.type);
  res.set("Content-Security-Policy",
          "default-src 'self'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self'; "
          "frame-ancestors 'none'; base-uri 'none'; form-action 'self'");
  if (req.method() == http::verb::head) res.body().clear();
  return res;
}

}  // namespace

void HandleRequest(PanelState& panel, HttpRequest& req, const std::string& peer, Reply reply) {
  std::string target(req.target());
  std::string path = target.substr(0, target.find('?'));
  http::verb method = req.method() == http::verb::head ? http::verb::get : req.method();

  if (!path.starts_with("/api/")) {
    const WebAsset* asset = FindWebAsset(path);
    if (!asset) return reply(ErrorResponse(req, http::status::not_found, "没有这个页面"));
    if (method != http::verb::get)
      return reply(ErrorResponse(req, http::status::method_not_allowed, "不支持的请求方法"));
    return reply(page(req, *asset));
  }
  if (method != http::verb::get && method != http::verb::post)
    return reply(ErrorResponse(req, http::status::method_not_allowed, "不支持的请求方法"));

  const Route* route = findRoute(method, path);
  // A path without a route is checked as its method's routes are: only a
  // session learns that it does not exist.
  Access access = route ? route->access : method == http::verb::get ? Access::kSession : Access::kChange;
  std::optional<WebSession> session;
  json body = json::object();
  if (access != Access::kAnyone) {
    session = panel.auth.SessionOf(req);
    if (!session) return reply(ErrorResponse(req, http::status::unauthorized, "请先登录"));
  }
  if (access == Access::kChange) {
    if (!panel.auth.ChangeAllowed(req, *session))
      return reply(ErrorResponse(req, http::status::forbidden, "请求无效（CSRF 校验失败），请刷新页面"));
    body = json::parse(req.body(), nullptr, false);
    if (body.is_discarded()) body = json::object();
    if (!body.is_object()) return reply(ErrorResponse(req, http::status::bad_request, "请求格式无效"));
  }
  if (!route) return reply(ErrorResponse(req, http::status::not_found, "没有这个接口"));
  Call call{panel, req, path, peer, session ? &*session : nullptr, body, reply};
  route->handler(call);
}
