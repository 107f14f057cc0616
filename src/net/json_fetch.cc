#include "net/json_fetch.h"

#include <climits>
#include <sstream>

#include "base/output.h"
#include "base/text.h"
#include "net/http_client.h"

namespace {

// A service document is small (the full version manifest is a few hundred
// KiB); a body past this size is refused rather than held in memory.
constexpr size_t kMaxDocumentSize = 64u << 20;

const char* kindOf(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::object:
      return "object";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "boolean";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return "number";
    default:
      return "value";
  }
}

}  // namespace

JsonView JsonView::operator[](std::string_view key) const {
  std::string path = path_ + "." + std::string(key);
  if (!error_.empty()) return JsonView(nullptr, std::move(path), error_);
  if (value_ == nullptr || value_->is_null()) return JsonView(nullptr, std::move(path), "");
  if (!value_->is_object()) return JsonView(nullptr, std::move(path), wrongKind("object").message());
  auto it = value_->find(key);
  if (it == value_->end()) return JsonView(nullptr, std::move(path), "");
  return JsonView(&*it, std::move(path), "");
}

Status JsonView::wrongKind(const char* want) const {
  return Status::Error(std::string("cannot decode ") + kindOf(*value_) + " into " + path_ + " of kind " +
                       want);
}

Status JsonView::text(std::string* out) const {
  if (!error_.empty()) return Status::Error(error_);
  if (isNull()) {
    out->clear();
    return {};
  }
  if (!value_->is_string()) return wrongKind("string");
  *out = value_->get_ref<const std::string&>();
  return {};
}

Status JsonView::integer(int64_t* out) const {
  if (!error_.empty()) return Status::Error(error_);
  if (isNull()) {
    *out = 0;
    return {};
  }
  if (value_->is_number_integer() && !value_->is_number_unsigned()) {
    *out = value_->get<int64_t>();
    return {};
  }
  if (value_->is_number_unsigned() && value_->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
    *out = static_cast<int64_t>(value_->get<uint64_t>());
    return {};
  }
  return wrongKind("integer");
}

Status JsonView::boolean(bool* out) const {
  if (!error_.empty()) return Status::Error(error_);
  if (isNull()) {
    *out = false;
    return {};
  }
  if (!value_->is_boolean()) return wrongKind("boolean");
  *out = value_->get<bool>();
  return {};
}

Status JsonView::object() const {
  if (!error_.empty()) return Status::Error(error_);
  if (isNull() || value_->is_object()) return {};
  return wrongKind("object");
}

Status JsonView::forEach(const std::function<Status(const JsonView&)>& fn) const {
  if (!error_.empty()) return Status::Error(error_);
  if (isNull()) return {};
  if (!value_->is_array()) return wrongKind("array");
  size_t i = 0;
  for (const auto& element : *value_) {
    Status s = fn(JsonView(&element, path_ + "[" + std::to_string(i++) + "]", ""));
    if (!s.ok()) return s;
  }
  return {};
}

Status JsonView::forEachMember(const std::function<Status(const std::string&, const JsonView&)>& fn) const {
  if (!error_.empty()) return Status::Error(error_);
  if (isNull()) return {};
  if (!value_->is_object()) return wrongKind("object");
  for (auto it = value_->begin(); it != value_->end(); ++it) {
    Status s = fn(it.key(), JsonView(&it.value(), path_ + "[\"" + it.key() + "\"]", ""));
    if (!s.ok()) return s;
  }
  return {};
}

Result<nlohmann::json> parseFirstJsonValue(std::string_view text) {
  std::istringstream in(RepairUtf8(text));
  nlohmann::json value;
  try {
    // The stream form stops after the first complete value.
    in >> value;
  } catch (const nlohmann::json::exception& e) {
    return Status::Error(WithoutJsonErrorTag(e.what()));
  }
  return value;
}

Status getJSON(const Config* config, const std::string& primary, const std::string& alternative,
               const std::function<Status(const JsonView&)>& decode) {
  const std::string& url =
      (config != nullptr && config->Mirror && !alternative.empty()) ? alternative : primary;
  long status = 0;
  bool too_big = false;
  std::string body;
  HttpHandler handler;
  handler.onHead = [&](const HttpHead& head) {
    status = head.status;
    return head.status == 200;
  };
  handler.onData = [&](const char* data, size_t size) {
    if (body.size() + size > kMaxDocumentSize) {
      too_big = true;
      return false;
    }
    body.append(data, size);
    return true;
  };
  HttpOutcome out = httpGet(url, handler);
  if (!out.gotHead) return out.status;
  if (status != 200) return Status::Error(Sprintf("HTTP %ld: %s", status, url.c_str()));
  if (too_big)
    return Status::Error(Sprintf("响应过大（超过 %zu MB）: %s", kMaxDocumentSize >> 20, url.c_str()));
  Result<nlohmann::json> doc = parseFirstJsonValue(body);
  if (!doc.ok()) {
    // A body cut short is reported by the client's own error, which says more.
    return out.status.ok() ? doc.status() : out.status;
  }
  return decode(JsonView(*doc));
}
