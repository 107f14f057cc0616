/*
 * Makes random hex tokens and compares them in constant time. Keeps two mutex-guarded maps:
 * sessions by cookie token, and login attempts by client address. SessionStore prunes expired
 * sessions on Create and drops them lazily on Find. EndBefore drops every session made with an
 * older password generation. LoginThrottle counts an attempt as failed once Admit lets it in and
 * clears the count only on Succeeded; past kFreeFailures, the delay doubles from one second.
 */
#include "web/sessions.h"

#include <sodium.h>

#include <algorithm>

std::string RandomToken() {
  // The result of sodium_init is not checked here.
  static const bool ready = sodium_init() >= 0;
  (void)ready;
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  char hex[sizeof bytes * 2 + 1];
  // 32 bytes become 64 hex characters, and the buffer has one more byte for the NUL.
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  return std::string(hex);
}

bool SameToken(std::string_view a, std::string_view b) {
  // Empty tokens never match, so a missing cookie or header cannot equal an empty stored value.
  // Only the length decides the early return.
  if (a.size() != b.size() || a.empty()) return false;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

WebSession SessionStore::Create(WebClock::time_point now, uint64_t generation) {
  WebSession s{RandomToken(), RandomToken(), now + kLifetime, generation};
  std::lock_guard lock(mu_);
  // Expired sessions go first, so a live session is evicted only when all 256 are live.
  std::erase_if(sessions_, [&](const auto& e) { return e.second.expires <= now; });
  if (sessions_.size() >= kMaxSessions) {
    // Every session gets the same lifetime, so the earliest expiry is the one created first.
    auto oldest = std::min_element(sessions_.begin(), sessions_.end(), [](const auto& a, const auto& b) {
      return a.second.expires < b.second.expires;
    });
    sessions_.erase(oldest);
  }
  sessions_[s.token] = s;
  return s;
}

std::optional<WebSession> SessionStore::Find(std::string_view token, WebClock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(token);
  if (it == sessions_.end()) return std::nullopt;
  // A session is already expired at the exact instant its expiry is reached.
  if (it->second.expires <= now) {
    sessions_.erase(it);
    return std::nullopt;
  }
  return it->second;
}

void SessionStore::Remove(std::string_view token) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(token);
  if (it != sessions_.end()) sessions_.erase(it);
}

void SessionStore::EndBefore(uint64_t generation) {
  std::lock_guard lock(mu_);
  std::erase_if(sessions_, [&](const auto& e) { return e.second.generation < generation; });
}

std::chrono::seconds LoginThrottle::Wait(const std::string& address, WebClock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(address);
  if (it == entries_.end() || it->second.next <= now) return std::chrono::seconds(0);
  // The wait rounds up: 0.3 s left is reported as 1 s.
  return std::chrono::ceil<std::chrono::seconds>(it->second.next - now);
}

std::chrono::seconds LoginThrottle::Admit(const std::string& address, WebClock::time_point now) {
  std::lock_guard lock(mu_);
  // An address still waiting is refused, and the refused attempt is not counted.
  if (auto it = entries_.find(address); it != entries_.end() && it->second.next > now)
    return std::chrono::ceil<std::chrono::seconds>(it->second.next - now);
  if (entries_.size() >= kMaxAddresses && !entries_.contains(address)) {
    // Forget addresses that may try again anyway; when none, the oldest wait.
    std::erase_if(entries_, [&](const auto& e) { return e.second.next <= now; });
    if (entries_.size() >= kMaxAddresses) {
      auto first = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
        return a.second.next < b.second.next;
      });
      entries_.erase(first);
    }
  }
  Entry& e = entries_[address];
  ++e.failures;
  // Example: failures 1 to 3 wait nothing. The 4th sets a 1 s wait (zero doublings), the 5th 2 s,
  // the 6th 4 s. From the 13th failure, 512 s exceeds kMaxDelay and 300 s is used. The cap of 16
  // keeps the shift small. The admitted attempt itself still returns zero; only the next attempt
  // waits.
  if (e.failures <= kFreeFailures) return std::chrono::seconds(0);
  int doublings = std::min(e.failures - kFreeFailures - 1, 16);
  std::chrono::seconds delay = std::min(std::chrono::seconds(1LL << doublings), kMaxDelay);
  e.next = now + delay;
  return std::chrono::seconds(0);
}

void LoginThrottle::Succeeded(const std::string& address) {
  std::lock_guard lock(mu_);
  entries_.erase(address);
}
