/*
 * Turns an AlertMessage into the HTTP request a target type expects, and judges the reply.
 * FormatAlert cuts the text from AlertText to kTextLimit characters, builds that type's JSON body,
 * and where the target has a secret adds a signature as a header, body fields or URL query
 * depending on the type. CheckAlertReply reads the HTTP status and, for robots that answer 2xx
 * with an error code in the body, that code, and says whether sending again is worthwhile.
 */
#include "alerts/alert_format.h"

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/text.h"
#include "net/http_client.h"
#include "net/libcrypto.h"

namespace {

using Json = nlohmann::ordered_json;

// Chat messages are kept short: the text of one alert is at most this many
// characters (Discord takes 2000).
constexpr size_t kTextLimit = 1900;

// Compact output (indent -1) keeps non-ASCII as is; the replace handler substitutes invalid UTF-8
// from console lines instead of throwing.
std::string dump(const Json& doc) { return doc.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Turns HmacSha256's optional plus error string into a Result whose status callers can return.
Result<std::string> hmac(std::string_view key, std::string_view data) {
  std::string error;
  std::optional<std::string> mac = HmacSha256(key, data, &error);
  if (!mac) return Status::Error("无法计算签名: " + error);
  return *mac;
}

std::string hex(std::string_view bytes) {
  std::string out;
  for (char c : bytes) AppendHex(out, static_cast<unsigned char>(c));
  return out;
}

const char kJson[] = "Content-Type: application/json; charset=utf-8";

}  // namespace

// Standard Base64 with '=' padding: full 3-byte groups give 4 symbols each, then the 1 or 2 bytes
// left over. "ab" gives "YWI=" and "a" gives "YQ==".
std::string Base64(std::string_view bytes) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t v =
        (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8) | uint8_t(bytes[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (size_t rest = bytes.size() - i; rest > 0) {
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(bytes[i + 1])) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Counts UTF-8 characters, not bytes, stepping by DecodeUtf8's length; cutAt remembers where
// character limit-1 begins so a cut text plus "…" is exactly limit characters. With limit 3,
// "abcd" sets cutAt at 2 and returns "ab…", while "abc" comes back whole.
std::string CutText(std::string_view text, size_t limit) {
  size_t chars = 0, i = 0, cutAt = 0;
  while (i < text.size()) {
    size_t len;
    DecodeUtf8(text, i, &len);
    if (chars == limit - 1) cutAt = i;
    if (++chars > limit) return std::string(text.substr(0, cutAt)) + "…";
    i += len;
  }
  return std::string(text);
}

Result<AlertRequest> FormatAlert(const AlertTarget& target, const AlertMessage& message,
                                 std::chrono::system_clock::time_point now) {
  // Every request starts at the target URL with the JSON content type; the cases below change the
  // body, headers or URL.
  AlertRequest req{target.url, {kJson}, ""};
  std::string text = CutText(AlertText(message), kTextLimit);
  // Both stamps come from the same now: Feishu signs with seconds, DingTalk with milliseconds.
  int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  int64_t millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  switch (target.type) {
    case AlertType::Webhook: {
      Json doc;
      doc["event"] = AlertEventId(message.event);
      doc["label"] = AlertEventLabel(message.event);
      doc["server"] = message.server;
      doc["time"] = Rfc3339(message.time);
      doc["subject"] = message.subject;
      doc["text"] = text;
      doc["details"] = message.details;
      doc["heldBack"] = message.heldBack;
      req.body = dump(doc);
      // The signature is HMAC-SHA256 of the exact body bytes, keyed by the secret and sent as hex,
      // so the body must not change after this point.
      if (!target.secret.empty()) {
        Result<std::string> mac = hmac(target.secret, req.body);
        if (!mac.ok()) return mac.status();
        req.headers.push_back("X-Hestrel-Signature: sha256=" + hex(*mac));
      }
      break;
    }
    case AlertType::Feishu: {
      Json doc;
      if (!target.secret.empty()) {
        std::string stamp = std::to_string(seconds);
        // Feishu keys the HMAC with "<seconds>\n<secret>" over empty data and wants it Base64 in
        // the body beside the same timestamp.
        Result<std::string> mac = hmac(stamp + "\n" + target.secret, "");
        if (!mac.ok()) return mac.status();
        doc["timestamp"] = stamp;
        doc["sign"] = Base64(*mac);
      }
      doc["msg_type"] = "text";
      doc["content"] = {{"text", text}};
      req.body = dump(doc);
      break;
    }
    case AlertType::Dingtalk:
    case AlertType::Wecom: {
      Json doc;
      doc["msgtype"] = "text";
      doc["text"] = {{"content", text}};
      req.body = dump(doc);
      // DingTalk HMACs "<millis>\n<secret>" with the secret as key; the Base64 is query-escaped
      // because it may hold '+', '/' and '='. WeCom gets no signature.
      if (target.type == AlertType::Dingtalk && !target.secret.empty()) {
        std::string stamp = std::to_string(millis);
        Result<std::string> mac = hmac(target.secret, stamp + "\n" + target.secret);
        if (!mac.ok()) return mac.status();
        // "&" joins the query when the configured URL already carries one.
        req.url += (req.url.find('?') == std::string::npos ? "?" : "&");
        req.url += "timestamp=" + stamp + "&sign=" + queryEscape(Base64(*mac));
      }
      break;
    }
    case AlertType::Onebot: {
      std::string base = target.url;
      while (base.ends_with('/')) base.pop_back();
      req.url = base + "/send_group_msg";
      Json doc;
      doc["group_id"] = std::stoll(target.group);
      doc["message"] = text;
      doc["auto_escape"] = true;  // the text is plain text, never CQ codes
      req.body = dump(doc);
      if (!target.token.empty()) req.headers.push_back("Authorization: Bearer " + target.token);
      break;
    }
    case AlertType::Discord: {
      Json doc;
      doc["content"] = text;
      // Console lines may hold "@everyone"; an alert pings nobody.
      doc["allowed_mentions"] = {{"parse", Json::array()}};
      req.body = dump(doc);
      break;
    }
  }
  return req;
}

AlertReply CheckAlertReply(AlertType type, long httpStatus, std::string_view body) {
  AlertReply out;
  // Used only in error texts: the body trimmed, control characters escaped and cut to 200
  // characters.
  std::string quoted = CutText(EscapeControls(TrimSpace(body)), 200);
  if (httpStatus < 200 || httpStatus > 299) {
    // Server errors, 429 and 408 are worth sending again; other failures, such as a 4xx for a bad
    // URL or token, are not.
    out.retry = httpStatus >= 500 || httpStatus == 429 || httpStatus == 408;
    out.status = Status::Error("HTTP " + std::to_string(httpStatus) + (quoted.empty() ? "" : " " + quoted));
    return out;
  }
  // The body field that carries each robot's result code; Discord and plain webhooks have none, so
  // any 2xx counts as delivered.
  const char* codeKey = type == AlertType::Feishu                                 ? "code"
                        : type == AlertType::Dingtalk || type == AlertType::Wecom ? "errcode"
                        : type == AlertType::Onebot                               ? "retcode"
                                                                                  : nullptr;
  if (codeKey == nullptr) return out;
  // Parsing with exceptions off yields a discarded value on bad input, which fails the object
  // check below.
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (!doc.is_object()) {
    out.status = Status::Error("应答不是 JSON: " + quoted);
    return out;
  }
  // Older feishu robots answer {"StatusCode":0,...} without "code".
  if (type == AlertType::Feishu && !doc.contains("code") && doc.contains("StatusCode"))
    codeKey = "StatusCode";
  // A code that is missing or not an integer is an error, not a success.
  if (!doc.contains(codeKey) || !doc[codeKey].is_number_integer()) {
    out.status = Status::Error(std::string("应答缺少 ") + codeKey + ": " + quoted);
    return out;
  }
  int64_t code = doc[codeKey].get<int64_t>();
  // OneBot's retcode 1 means taken for sending later.
  bool ok = code == 0 || (type == AlertType::Onebot && code == 1);
  if (!ok) out.status = Status::Error(std::string(codeKey) + " " + std::to_string(code) + ": " + quoted);
  return out;
}
