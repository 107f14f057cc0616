/*
 * Drives AlertGate through scripted notice sequences and checks each step's outcome. play() builds
 * a fresh gate per script, 30-minute interval unless given. Time starts at the steady clock's
 * epoch and each step's offset is added to it. A step either expects nothing out, or the same
 * event out with an exact held-back count.
 */
#include "alerts/alert_gate.h"

#include <gtest/gtest.h>

namespace {

using std::chrono::minutes;
using std::chrono::seconds;

struct Step {
  // Offset from the script's start; minutes convert to seconds implicitly.
  seconds at;
  AlertEvent event;
  const char* subject;
  int64_t sent;  // -1: held back; otherwise sent, with this many held back
};

constexpr int64_t kHeld = -1;

void play(const char* what, const std::vector<Step>& steps, minutes repeat = minutes(30)) {
  AlertGate gate(repeat);
  const AlertGate::Clock::time_point start{};
  for (size_t k = 0; k < steps.size(); ++k) {
    const Step& s = steps[k];
    // OnNotice never produces -7. A sent step that expects 0 therefore also proves OnNotice wrote
    // heldBack.
    int64_t held = -7;
    // Each notice carries the same third field "d". Outcomes depend only on event, subject and
    // time.
    std::optional<AlertNotice> out = gate.OnNotice({s.event, s.subject, "d"}, start + s.at, &held);
    if (s.sent == kHeld) {
      EXPECT_FALSE(out.has_value()) << what << ", step " << k;
    } else {
      ASSERT_TRUE(out.has_value()) << what << ", step " << k;
      EXPECT_EQ(out->event, s.event) << what << ", step " << k;
      EXPECT_EQ(held, s.sent) << what << ", step " << k;
    }
  }
}

TEST(AlertGateTest, OneIncidentSendsOneAlertAndOneEnd) {
  using E = AlertEvent;
  // Worked trace: the first crash is sent with 0; the crashes at 5 s and 20 s are held. The
  // recovery carries 2.
  play("crash loop ending in recovery", {{seconds(0), E::Crashed, "", 0},
                                         {seconds(5), E::Crashed, "", kHeld},
                                         {seconds(20), E::Crashed, "", kHeld},
                                         {seconds(60), E::Recovered, "", 2}});
  // Giving up at the same second as the last crash reports all three held crashes.
  play("crash loop ending in giving up", {{seconds(0), E::Crashed, "", 0},
                                          {seconds(3), E::Crashed, "", kHeld},
                                          {seconds(13), E::Crashed, "", kHeld},
                                          {seconds(43), E::Crashed, "", kHeld},
                                          {seconds(43), E::GaveUp, "", 3}});
  // A crash during a hang belongs to the same incident, so the recovery reports 1.
  play("a hang restarted, then recovered", {{seconds(0), E::Hung, "", 0},
                                            {seconds(30), E::Crashed, "", kHeld},
                                            {seconds(90), E::Recovered, "", 1}});
  play("a recovery without an incident is nothing", {{seconds(0), E::Recovered, "", kHeld}});
  // The first recovery closed the incident, so the second finds none and is dropped without being
  // counted.
  play("a second recovery is nothing", {{seconds(0), E::Crashed, "", 0},
                                        {seconds(9), E::Recovered, "", 0},
                                        {seconds(20), E::Recovered, "", kHeld}});
}

TEST(AlertGateTest, AnIncidentSoonAfterTheLastIsQuietButGivingUpIsAlwaysSent) {
  using E = AlertEvent;
  // The crash at 10 min is within 30 of the send at 0, so its incident is quiet. The recovery at
  // 11 closes it quietly. The crash at 29 starts another quiet incident, since 29 < 30.
  play("second incident within the interval",
       {{minutes(0), E::Crashed, "", 0},
        {minutes(1), E::Recovered, "", 0},
        {minutes(10), E::Crashed, "", kHeld},    // quiet incident
        {minutes(11), E::Recovered, "", kHeld},  // its end is quiet too
        {minutes(29), E::Crashed, "", kHeld},
        {minutes(29), E::GaveUp, "", 3}});  // held: crash, recovery, crash
  // At 30 min, 30 − 0 is not under the 30-minute interval, so the crash is sent with the 2 held:
  // hang and quiet recovery. The recovery at 31 reports 0 because pass cleared the count.
  play("after the interval a new incident is sent again with the count",
       {{minutes(0), E::Crashed, "", 0},
        {minutes(1), E::Recovered, "", 0},
        {minutes(10), E::Hung, "", kHeld},
        {minutes(11), E::Recovered, "", kHeld},
        {minutes(30), E::Crashed, "", 2},
        {minutes(31), E::Recovered, "", 0}});
  // With a 5-minute interval, a crash exactly 5 minutes after the last send is sent.
  play("the interval setting counts",
       {{minutes(0), E::Crashed, "", 0}, {minutes(1), E::Recovered, "", 0}, {minutes(5), E::Crashed, "", 0}},
       minutes(5));
}

TEST(AlertGateTest, OtherAlertsRepeatOncePerIntervalPerSubject) {
  using E = AlertEvent;
  // The failure at 30 min is sent with the two held; the one at 31 is held again, measured from
  // the send at 30.
  play("backup failures", {{minutes(0), E::BackupFailed, "", 0},
                           {minutes(10), E::BackupFailed, "", kHeld},
                           {minutes(20), E::BackupFailed, "", kHeld},
                           {minutes(30), E::BackupFailed, "", 2},
                           {minutes(31), E::BackupFailed, "", kHeld}});
  // Keys are (event, subject). Distinct task names throttle separately, and different events never
  // share a record. Test notices are always sent, even twice in one minute.
  play("tasks are told apart by name, events by kind", {{minutes(0), E::TaskFailed, "每日备份", 0},
                                                        {minutes(1), E::TaskFailed, "重启", 0},
                                                        {minutes(2), E::TaskFailed, "每日备份", kHeld},
                                                        {minutes(3), E::DiskLow, "", 0},
                                                        {minutes(4), E::BackupFailed, "", 0},
                                                        {minutes(5), E::Test, "", 0},
                                                        {minutes(5), E::Test, "", 0}});
  // A BackupFailed in mid-incident neither closes the incident nor touches its count, so the
  // recovery reports 0.
  play("other events do not disturb an incident", {{minutes(0), E::Crashed, "", 0},
                                                   {minutes(1), E::BackupFailed, "", 0},
                                                   {minutes(2), E::Recovered, "", 0}});
}

}  // namespace
