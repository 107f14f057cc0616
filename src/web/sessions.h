// The panel's logins: sessions with their CSRF tokens, and the slowdown of
// repeated failed logins from one address. Safe to use from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

using WebClock = std::chrono::steady_clock;

/// A logged-in browser: the cookie's token and the token that every
/// state-changing request must carry.
struct WebSession {
  std::string token;
  std::string csrf;
  WebClock::time_point expires;
  uint64_t generation = 0;  // of the password it logged in with
};

class SessionStore {
 public:
  static constexpr std::chrono::hours kLifetime{12};
  static constexpr size_t kMaxSessions = 256;

  /// A new session with fresh random tokens (the oldest is dropped when full),
  /// made with the password of that generation.
  WebSession Create(WebClock::time_point now, uint64_t generation = 0);
  /// The session of the token while it has not expired.
  std::optional<WebSession> Find(std::string_view token, WebClock::time_point now);
  void Remove(std::string_view token);
  /// Ends every session made with a password older than this generation.
  void EndBefore(uint64_t generation);

 private:
  std::mutex mu_;
  std::map<std::string, WebSession, std::less<>> sessions_;
};

/// Logins per client address: after kFreeFailures attempts that did not
/// succeed, each further attempt waits twice as long as the one before, up to
/// kMaxDelay. An attempt counts as failed from the moment it is admitted, so
/// that attempts made at the same time wait like ones made one by one.
class LoginThrottle {
 public:
  static constexpr int kFreeFailures = 3;
  static constexpr std::chrono::seconds kMaxDelay{300};
  static constexpr size_t kMaxAddresses = 4096;

  /// How long the address must still wait before it may try; zero when it may.
  std::chrono::seconds Wait(const std::string& address, WebClock::time_point now);
  /// Zero when the address may try now, and the attempt is counted as a
  /// failure (until Succeeded); otherwise how long it must still wait.
  std::chrono::seconds Admit(const std::string& address, WebClock::time_point now);
  /// The address logged in: its count starts again.
  void Succeeded(const std::string& address);

 private:
  struct Entry {
    int failures = 0;
    WebClock::time_point next;
  };
  std::mutex mu_;
  std::map<std::string, Entry> entries_;
};

/// 32 random bytes as hex.
std::string RandomToken();
/// Compares two tokens in time that does not depend on where they differ.
bool SameToken(std::string_view a, std::string_view b);
