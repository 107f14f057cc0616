/*
 * Tests the store and the throttle with a fixed steady_clock time point and explicit offsets, so
 * expiry, eviction and delays are checked without real waiting. The session tests cover token
 * shape, expiry, removal, eviction when full, and ending older generations. The throttle tests
 * follow one address through free failures, doubling, the cap and a reset, including many attempts
 * made at the same instant.
 */
#include "web/sessions.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using std::chrono::seconds;

TEST(WebSessions, TokensAreFreshAndExpire) {
  SessionStore store;
  WebClock::time_point t0{};
  WebSession a = store.Create(t0);
  WebSession b = store.Create(t0);
  // 32 random bytes give 64 hex characters.
  EXPECT_EQ(a.token.size(), 64u);
  std::set<std::string> all = {a.token, a.csrf, b.token, b.csrf};
  EXPECT_EQ(all.size(), 4u);

  ASSERT_TRUE(store.Find(a.token, t0 + seconds(10)));
  EXPECT_EQ(store.Find(a.token, t0)->csrf, a.csrf);
  EXPECT_FALSE(store.Find(a.csrf, t0));  // the CSRF token is no session
  EXPECT_FALSE(store.Find("", t0));
  // At exactly kLifetime the session is expired, and this Find erases it, so the next Find at t0
  // fails too.
  EXPECT_FALSE(store.Find(a.token, t0 + SessionStore::kLifetime));
  EXPECT_FALSE(store.Find(a.token, t0));  // an expired session is gone
  store.Remove(b.token);
  EXPECT_FALSE(store.Find(b.token, t0));
}

TEST(WebSessions, AFullStoreDropsTheOldest) {
  SessionStore store;
  WebClock::time_point t0{};
  WebSession first = store.Create(t0);
  // Fills the store with 256 sessions of rising expiry; the next Create must evict the first,
  // which has the earliest expiry.
  for (size_t k = 1; k < SessionStore::kMaxSessions; ++k) store.Create(t0 + seconds(k));
  ASSERT_TRUE(store.Find(first.token, t0));
  WebSession last = store.Create(t0 + seconds(1000));
  EXPECT_FALSE(store.Find(first.token, t0));
  EXPECT_TRUE(store.Find(last.token, t0));
}

TEST(WebSessions, SameTokenComparesWholeTokens) {
  EXPECT_TRUE(SameToken("abc", "abc"));
  EXPECT_FALSE(SameToken("abc", "abd"));
  EXPECT_FALSE(SameToken("abc", "ab"));
  EXPECT_FALSE(SameToken("", ""));  // a missing token never matches
}

TEST(LoginThrottle, FailuresFromOneAddressSlowItDown) {
  LoginThrottle t;
  WebClock::time_point now{};
  for (int k = 0; k < LoginThrottle::kFreeFailures; ++k) EXPECT_EQ(t.Admit("10.0.0.1", now), seconds(0));
  EXPECT_EQ(t.Wait("10.0.0.1", now), seconds(0));
  // The fourth attempt is still admitted but leaves a 1 s wait behind it.
  EXPECT_EQ(t.Admit("10.0.0.1", now), seconds(0));
  EXPECT_EQ(t.Wait("10.0.0.1", now), seconds(1));
  EXPECT_EQ(t.Wait("10.0.0.2", now), seconds(0));  // other addresses are not slowed
  now += seconds(1);
  // After the 1 s wait the fifth failure is admitted and sets a 2 s wait.
  EXPECT_EQ(t.Admit("10.0.0.1", now), seconds(0));
  EXPECT_EQ(t.Wait("10.0.0.1", now), seconds(2));
  // Each attempt comes one full kMaxDelay later, so all are admitted while the delay grows until
  // it holds at the cap.
  for (int k = 0; k < 30; ++k) {
    now += LoginThrottle::kMaxDelay;
    EXPECT_EQ(t.Admit("10.0.0.1", now), seconds(0));
  }
  EXPECT_EQ(t.Wait("10.0.0.1", now), LoginThrottle::kMaxDelay);
  t.Succeeded("10.0.0.1");
  EXPECT_EQ(t.Wait("10.0.0.1", now), seconds(0));
}

TEST(LoginThrottle, AttemptsAtTheSameTimeCountBeforeTheyEnd) {
  LoginThrottle t;
  WebClock::time_point now{};
  // Attempts admitted together, none answered yet: the one after the free
  // ones is the last admitted, and a refused attempt counts for nothing.
  int admitted = 0;
  // Of ten attempts at once, the three free ones and the fourth are admitted; the fourth sets a 1
  // s wait, and the six refused attempts leave the count unchanged.
  for (int k = 0; k < 10; ++k) admitted += t.Admit("10.0.0.1", now) == seconds(0);
  EXPECT_EQ(admitted, LoginThrottle::kFreeFailures + 1);
  now += seconds(1);
  admitted = 0;
  // One second later, only the fifth failure gets in, setting a 2 s wait.
  for (int k = 0; k < 10; ++k) admitted += t.Admit("10.0.0.1", now) == seconds(0);
  EXPECT_EQ(admitted, 1);
  EXPECT_EQ(t.Wait("10.0.0.1", now), seconds(2));
}

TEST(WebSessions, APasswordChangeEndsOlderSessions) {
  SessionStore store;
  WebClock::time_point t0{};
  WebSession before = store.Create(t0, 1);
  WebSession after = store.Create(t0, 2);
  store.EndBefore(2);
  EXPECT_FALSE(store.Find(before.token, t0));
  EXPECT_TRUE(store.Find(after.token, t0));
}

}  // namespace
