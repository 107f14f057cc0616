// Test doubles for the operator actions: a reporter that records what it is
// told and answers questions as set, and a server that is as a test says.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/reporter.h"
#include "server/server_control.h"

namespace testing_support {

/// Records every report as one line: "step: ...", "  step: ..." (a part of
/// a step), "note: ...", "ask: ..."; progress is counted, not recorded.
class RecordingReporter : public Reporter {
 public:
  explicit RecordingReporter(bool answer = false) : answer_(answer) {}
  void Step(std::string_view text, int depth) override {
    lines.push_back(std::string(depth > 0 ? "  step: " : "step: ") + std::string(text));
  }
  void Detail(std::string_view text, int depth) override { Step(text, depth); }
  void Note(std::string_view text) override { lines.push_back("note: " + std::string(text)); }
  void Progress(uint64_t, uint64_t, double) override { ++progress; }
  void EndProgress() override { ++ends; }
  bool Confirm(std::string_view question, bool typeYes) override {
    lines.push_back(std::string(typeYes ? "ask yes: " : "ask: ") + std::string(question));
    return answer_;
  }

  std::vector<std::string> lines;
  int progress = 0;
  int ends = 0;  // EndProgress calls

 private:
  bool answer_;
};

/// A server that runs or not as `running` says (or is as `state` says), and
/// holds saving through `hold`.
class FakeServer : public ServerControl {
 public:
  bool IsRunning() override { return running; }
  ServerState State() override {
    if (state) return *state;
    return {.kind = running ? ServerState::Kind::Running : ServerState::Kind::Stopped};
  }
  Result<SaveHold> HoldSaving(std::chrono::milliseconds wait) override {
    holds.push_back(wait);
    if (hold) return hold();
    return SaveHold();
  }

  Status Start(const Config&, Reporter&) override { return start ? start() : Status(); }
  Status SendCommand(std::string_view line) override {
    sent.emplace_back(line);
    return Status();
  }
  Status Stop(const Config&, Reporter&) override { return stop ? stop() : Status(); }

  bool running = false;
  std::optional<ServerState> state;
  std::function<Result<SaveHold>()> hold;
  std::function<Status()> start;
  std::function<Status()> stop;
  std::vector<std::chrono::milliseconds> holds;  // the wait of each request
  std::vector<std::string> sent;                  // each command line sent
};

}  // namespace testing_support
