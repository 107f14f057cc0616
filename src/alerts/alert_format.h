// Alert formats: the request each kind of receiver takes (URL with its
// query, headers, JSON body) and how each says it took the message.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "alerts/alert_event.h"
#include "alerts/alert_targets.h"
#include "base/status.h"

/// One POST to a receiver.
struct AlertRequest {
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
};

/// The request for the target's type. `now` is the signing time (feishu
/// takes it in seconds, dingtalk in milliseconds); an error only when a
/// signature cannot be made (no libcrypto).
///
/// - webhook: {"event", "label", "server", "time" (RFC 3339), "subject",
///   "text", "details", "heldBack"}; with a secret, the header
///   "X-Hestrel-Signature: sha256=<hex HMAC-SHA256 of the body under the secret>".
/// - feishu: {"msg_type":"text","content":{"text":...}}, with a secret also
///   "timestamp" (seconds) and "sign" = base64(HMAC-SHA256 keyed with
///   "<timestamp>\n<secret>" over nothing).
/// - dingtalk: {"msgtype":"text","text":{"content":...}}, with a secret the URL
///   gains "&timestamp=<ms>&sign=<url-encoded base64(HMAC-SHA256 keyed with the
///   secret over "<ms>\n<secret>")>".
/// - wecom: {"msgtype":"text","text":{"content":...}}.
/// - onebot: POST <url>/send_group_msg {"group_id":<n>,"message":...,"auto_escape":true},
///   "Authorization: Bearer <token>" when a token is set.
/// - discord: {"content":... (at most 2000 characters),"allowed_mentions":{"parse":[]}}.
Result<AlertRequest> FormatAlert(const AlertTarget& target, const AlertMessage& message,
                                 std::chrono::system_clock::time_point now);

/// How a receiver answered.
struct AlertReply {
  Status status;       // success when the receiver took the message
  bool retry = false;  // worth another try (no answer, 5xx, 429)
};

/// The receiver's answer judged by its type: HTTP 2xx, and where the type
/// has one the body's code (feishu "code", dingtalk and wecom "errcode",
/// onebot "retcode") saying success. The error quotes the receiver's own
/// message.
AlertReply CheckAlertReply(AlertType type, long httpStatus, std::string_view body);

/// Standard base64 with padding.
std::string Base64(std::string_view bytes);
/// The text cut to at most `limit` Unicode characters, ending in "…" when cut.
std::string CutText(std::string_view text, size_t limit);
