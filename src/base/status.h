// Status and Result: the one error value of the program, a message text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

/// Success, or one error carrying a message text.
class Status {
 public:
  Status() = default;

  /// An error with the given message.
  static Status Error(std::string message) {
    Status s;
    s.message_ = std::move(message);
    return s;
  }

  /// An error from the C library's errno, worded "<op> <path>: <reason>".
  static Status FromErrno(std::string_view op, std::string_view path, int err);

  bool ok() const { return !message_.has_value(); }
  /// The message; empty on success.
  const std::string& message() const {
    static const std::string empty;
    return message_ ? *message_ : empty;
  }

  /// "prefix: inner message", or success when inner is a success.
  static Status Wrap(std::string_view prefix, const Status& inner) {
    if (inner.ok()) return inner;
    return Error(std::string(prefix) + ": " + inner.message());
  }

 private:
  std::optional<std::string> message_;
};

/// A value, or one error.
template <typename T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}          // NOLINT: implicit on purpose
  Result(Status status) : status_(std::move(status)) {}  // NOLINT

  bool ok() const { return status_.ok(); }
  const Status& status() const { return status_; }
  const std::string& message() const { return status_.message(); }
  T& value() { return *value_; }
  const T& value() const { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }

 private:
  std::optional<T> value_;
  Status status_;
};
