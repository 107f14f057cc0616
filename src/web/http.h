// The panel's HTTP vocabulary: requests and answers as Boost.Beast holds
// them, the headers every answer carries, JSON bodies, cookies, and the hop
// off the network thread for work that may take a while.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace beast = boost::beast;
namespace http = beast::http;

using HttpRequest = http::request<http::string_body>;
using HttpResponse = http::response<http::string_body>;
/// Answers one request; called exactly once, from any thread.
using Reply = std::function<void(HttpResponse)>;
/// Answers one request with a JSON body; called exactly once, from any thread.
using JsonReply = std::function<void(http::status, const nlohmann::json&)>;

/// How long a request may take to arrive once it has begun, and an answer to
/// leave.
constexpr std::chrono::seconds kRequestTimeout{30};

/// JSON as the panel sends it: compact, invalid UTF-8 replaced.
std::string DumpJson(const nlohmann::json& j);

/// An answer with the panel's headers (no caching, no sniffing, no framing,
/// no referrer).
HttpResponse MakeResponse(http::status status, unsigned version, bool keepAlive, std::string body,
                          const char* type = "application/json; charset=utf-8");

/// A JSON answer to the request (its HTTP version and keep-alive).
HttpResponse JsonResponse(const HttpRequest& req, http::status status, const nlohmann::json& j);

/// {"error": message} as the answer to the request.
HttpResponse ErrorResponse(const HttpRequest& req, http::status status, const std::string& message);

/// A JsonReply for the request through `reply`, usable after the request is
/// gone.
JsonReply JsonReplyTo(const HttpRequest& req, Reply reply);

/// The value of the named cookie in the request, or "".
std::string CookieValue(const HttpRequest& req, std::string_view name);

/// Runs f on a thread of its own with every signal blocked, for work that
/// must not hold up the network thread (the supervisor, the status ping, a
/// password check, a backup). When no thread can be made, f runs here:
/// late, but answered.
void OffIoThread(const std::function<void()>& f);
