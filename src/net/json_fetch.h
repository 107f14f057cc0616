// JSON documents of the outside services: one GET, status 200 only, read into typed records.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/status.h"
#include "workspace/config.h"

/// A read-only view of one value of a decoded document, for reading typed
/// records by these rules: keys that a record does not name are never looked
/// at; an absent key or a null reads as the empty value (empty text, 0,
/// false, no elements); a value of another kind than the record expects is an
/// error naming its place in the document.
class JsonView {
 public:
  /// A view of the whole document.
  explicit JsonView(const nlohmann::json& root) : value_(&root), path_("document") {}

  /// The member `key` of this object. Absent, or this value null, gives a
  /// null view; this value being no object gives a view that fails every read.
  JsonView operator[](std::string_view key) const;

  bool isNull() const { return error_.empty() && (value_ == nullptr || value_->is_null()); }

  Status text(std::string* out) const;
  Status integer(int64_t* out) const;
  Status boolean(bool* out) const;
  /// Fails unless this value is an object or null.
  Status object() const;
  /// Calls `fn` for every element of this array, in order; null has none.
  Status forEach(const std::function<Status(const JsonView&)>& fn) const;
  /// Calls `fn` for every member of this object, in order; null has none.
  Status forEachMember(const std::function<Status(const std::string&, const JsonView&)>& fn) const;

 private:
  JsonView(const nlohmann::json* value, std::string path, std::string error)
      : value_(value), path_(std::move(path)), error_(std::move(error)) {}
  Status wrongKind(const char* want) const;

  const nlohmann::json* value_;
  std::string path_;
  std::string error_;  // set when reaching this value failed
};

/// The limits of a decoded document: its nesting depth (arrays and objects)
/// and its count of values. The services' documents stay far below both.
inline constexpr size_t kMaxJsonDepth = 64;
inline constexpr size_t kMaxJsonValues = 200000;

/// Decodes the first complete JSON value of the text and ignores whatever
/// follows it. Invalid UTF-8 inside strings becomes U+FFFD. A value nested
/// deeper than kMaxJsonDepth, or a document of more than kMaxJsonValues
/// values, is an error.
Result<nlohmann::json> parseFirstJsonValue(std::string_view text);

/// Reads one JSON document: requests the alternative URL when a configuration
/// is given, its Mirror is on and the alternative is not empty, otherwise the
/// primary URL (no fallback to the other). A status other than 200 gives
/// "HTTP <status>: <url>"; the body is then decoded and handed to `decode`.
Status getJSON(const Config* config, const std::string& primary, const std::string& alternative,
               const std::function<Status(const JsonView&)>& decode);
