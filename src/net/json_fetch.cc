/*
 * Fetches a service's JSON document and decodes it into typed records. getJSON chooses the URL,
 * reads a 200 body of at most 8 MiB through httpGet, and parses it with parseFirstJsonValue. That
 * function repairs UTF-8 and runs the library's SAX parser with LimitedTreeBuilder, which enforces
 * the depth and value-count limits. The root is then handed to the caller's decoder as a JsonView.
 * Each view carries its path and any error met on the way to it, so a chain such as doc["a"]["b"]
 * reports the first failure only at the final read, naming where it occurred.
 */
#include "net/json_fetch.h"

#include <climits>
#include <vector>

#include "base/output.h"
#include "base/text.h"
#include "net/http_client.h"

namespace {

// A service document is small (the full version manifest is a few hundred
// KiB); a body past this size is refused rather than held in memory.
constexpr size_t kMaxDocumentSize = 8u << 20;

// The three number representations all read as "number". The name fills the "cannot decode <kind>"
// part of wrongKind messages.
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

// Builds the document's tree like the library's own reader, but refuses a
// document nested deeper, or holding more values, than the limits: the tree
// of a few megabytes of "[" or "{}" would otherwise take gigabytes.
class LimitedTreeBuilder {
 public:
  using json = nlohmann::json;
  explicit LimitedTreeBuilder(json* root) : root_(root) {}

  const std::string& error() const { return error_; }

  bool null() { return add(nullptr) != nullptr; }
  bool boolean(bool v) { return add(v) != nullptr; }
  bool number_integer(json::number_integer_t v) { return add(v) != nullptr; }
  bool number_unsigned(json::number_unsigned_t v) { return add(v) != nullptr; }
  bool number_float(json::number_float_t v, const json::string_t&) { return add(v) != nullptr; }
  bool string(json::string_t& v) { return add(std::move(v)) != nullptr; }
  bool binary(json::binary_t& v) { return add(std::move(v)) != nullptr; }
  bool start_object(size_t) { return open(json::value_t::object); }
  bool key(json::string_t& k) {
    // operator[] finds or creates a null member, and the next add or open fills it; a repeated key
    // reuses the same slot.
    member_ = &(*stack_.back())[k];  // a repeated key: the last one counts
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(size_t) { return open(json::value_t::array); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  // Returning false stops the parse; parseFirstJsonValue then reports this message.
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = WithoutJsonErrorTag(e.what());
    return false;
  }

 private:
  template <typename V>
  json* add(V&& v) {
    // Every value counts, containers included: "[1,2]" uses three of the allowance.
    if (++values_ > kMaxJsonValues) {
      error_ = Sprintf("JSON 文档的值过多（超过 %zu 个）", kMaxJsonValues);
      return nullptr;
    }
    if (stack_.empty()) {
      *root_ = json(std::forward<V>(v));
      return root_;
    }
    if (stack_.back()->is_array()) {
      auto& array = stack_.back()->get_ref<json::array_t&>();
      array.emplace_back(std::forward<V>(v));
      return &array.back();
    }
    *member_ = json(std::forward<V>(v));
    return member_;
  }

  // The depth is checked before adding: with 64 containers open, a 65th is refused.
  bool open(json::value_t kind) {
    if (stack_.size() >= kMaxJsonDepth) {
      error_ = Sprintf("JSON 文档嵌套过深（超过 %zu 层）", kMaxJsonDepth);
      return false;
    }
    json* v = add(kind);
    if (v == nullptr) return false;
    stack_.push_back(v);
    return true;
  }

  json* root_;
  // Holds only containers still open, and an array gains elements only while it is on top. A
  // pointer into a parent array is therefore never invalidated by that array growing.
  std::vector<json*> stack_;
  json* member_ = nullptr;
  size_t values_ = 0;
  std::string error_;
};

}  // namespace

// The path grows per key, as in "document.latest". An inherited error passes through unchanged.
// Below a null or absent value the result is null, not an error, while a non-object parent yields
// an error view that fails every later read.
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
  // For example, "cannot decode array into document.latest of kind object".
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
  // The library counts unsigned numbers as integers too, hence the exclusion. Floats such as 1.5
  // fall through to the error.
  if (value_->is_number_integer() && !value_->is_number_unsigned()) {
    *out = value_->get<int64_t>();
    return {};
  }
  // Unsigned values above INT64_MAX cannot fit, so they are rejected rather than wrapped.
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
    // Element paths look like "document.versions[3]". The first error returned by `fn` stops the
    // loop.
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
  // Repairing first means invalid bytes become U+FFFD instead of failing the parse.
  const std::string repaired = RepairUtf8(text);
  nlohmann::json value;
  LimitedTreeBuilder builder(&value);
  bool ok = false;
  try {
    // Not strict: reading stops after the first complete value.
    ok = nlohmann::json::sax_parse(repaired.begin(), repaired.end(), &builder,
                                   nlohmann::json::input_format_t::json,
                                   /*strict=*/false);
  } catch (const nlohmann::json::exception& e) {
    return Status::Error(WithoutJsonErrorTag(e.what()));
  }
  // An empty builder error means the parser failed without calling parse_error.
  if (!ok) return Status::Error(builder.error().empty() ? "invalid JSON" : builder.error());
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
  // Returning false for any status other than 200 ends the request before its body is read.
  handler.onHead = [&](const HttpHead& head) {
    status = head.status;
    return head.status == 200;
  };
  handler.onData = [&](const char* data, size_t size) {
    // Checked before appending: a body at 8 MiB minus 100 bytes refuses the next 16384-byte piece
    // and stops the transfer.
    if (body.size() + size > kMaxDocumentSize) {
      too_big = true;
      return false;
    }
    body.append(data, size);
    return true;
  };
  HttpOutcome out = httpGet(url, handler);
  // No head means the failure came first, from connecting, the handshake, redirects or the time
  // limit.
  if (!out.gotHead) return out.status;
  if (status != 200) return Status::Error(Sprintf("HTTP %ld: %s", status, url.c_str()));
  // too_big ended the transfer through the handler, so out.status is success and the size error
  // has to be raised here.
  if (too_big)
    return Status::Error(Sprintf("响应过大（超过 %zu MB）: %s", kMaxDocumentSize >> 20, url.c_str()));
  Result<nlohmann::json> doc = parseFirstJsonValue(body);
  if (!doc.ok()) {
    // A body cut short is reported by the client's own error, which says more.
    return out.status.ok() ? doc.status() : out.status;
  }
  return decode(JsonView(*doc));
}
