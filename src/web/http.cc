/*
 * Builds every panel answer through MakeResponse, which fixes the headers and the body length.
 * JsonResponse, ErrorResponse and JsonReplyTo put JSON bodies on top of it; JsonReplyTo captures
 * the request's version and keep-alive by value, so its reply can run after the request is gone.
 */
#include "web/http.h"

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "base/thread.h"

using json = nlohmann::json;

// The -1 indent gives compact output, and the replace handler swaps invalid UTF-8 for U+FFFD
// instead of throwing.
std::string DumpJson(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

HttpResponse MakeResponse(http::status status, unsigned version, bool keepAlive, std::string body,
                          const char* type) {
  HttpResponse res{status, version};
  res.set(http::field::content_type, type);
  res.set(http::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  res.set("X-Frame-Options", "DENY");
  res.set("Referrer-Policy", "no-referrer");
  res.keep_alive(keepAlive);
  res.body() = std::move(body);
  // Sets Content-Length from the body, so the body must be in place before this call.
  res.prepare_payload();
  return res;
}

HttpResponse JsonResponse(const HttpRequest& req, http::status status, const json& j) {
  return MakeResponse(status, req.version(), req.keep_alive(), DumpJson(j));
}

HttpResponse ErrorResponse(const HttpRequest& req, http::status status, const std::string& message) {
  return JsonResponse(req, status, json{{"error", message}});
}

JsonReply JsonReplyTo(const HttpRequest& req, Reply reply) {
  return [reply = std::move(reply), version = req.version(), keepAlive = req.keep_alive()](
             http::status status, const json& j) {
    reply(MakeResponse(status, version, keepAlive, DumpJson(j)));
  };
}

std::string CookieValue(const HttpRequest& req, std::string_view name) {
  // A request may carry several Cookie headers, and all of them are walked. The first pair whose
  // name matches exactly wins: for name "a", "ab=1" is skipped because the byte after the name
  // must be '='.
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

void OffIoThread(const std::function<void()>& f) {
  if (StartDetachedThread(f)) f();
}
