// Save hold keeper: the supervisor's side of a backup's save hold, as a state
// machine without input or output of its own. It pauses saving for the run
// that asks ("save-off", "save-all flush"), answers once the console says the
// save is complete or failed or the wait is over, and turns saving back on
// ("save-on") when that run lets go, its connection ends, or never when the
// server it paused has ended (the next one saves from its start). The
// supervisor feeds it events and carries out the actions it returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/status.h"
#include "server/save_lines.h"

class SaveHoldKeeper {
 public:
  using Clock = std::chrono::steady_clock;
  /// A connection of a run, as the supervisor numbers them.
  using ClientId = uint64_t;

  /// How often a "save-on" the server did not take is sent again.
  static constexpr std::chrono::milliseconds kSaveOnRetry{1000};

  struct Answer {
    ClientId client = 0;
    bool ok = false;
    std::string error;  // when !ok
    bool operator==(const Answer&) const = default;
  };
  /// What the supervisor does after an event, in this order: the saving-off
  /// record (the mark that outlives the supervisor), the answer, then the
  /// console line; the outcome of writing the line goes to Sent before
  /// anything else reaches the keeper.
  struct Actions {
    bool writeMark = false;
    bool removeMark = false;
    std::optional<Answer> answer;
    std::optional<ClientId> drop;     // a connection that broke the protocol: closed
    std::optional<std::string> send;  // one console line for the server
    bool operator==(const Actions&) const = default;
  };

  /// A server run began (the first launch or a restart after a crash).
  void RunStarted();
  /// The current run's server process has ended.
  void RunEnded();

  /// `client` asks for saving held off, waiting at most `waitMs` (the request's
  /// payload) for the save; `restarting` says whether an ended run is about
  /// to be restarted.
  Actions Ask(ClientId client, std::string_view waitMs, bool restarting, Clock::time_point now);
  /// The outcome of writing the last line of `send` to the server.
  Actions Sent(const Status& written);
  /// A console line of the server; true when it ends the wait for the save.
  bool SawLine(std::string_view line);
  /// Time passes: answers what the console and the run have said, gives up at
  /// the deadline, retries a "save-on".
  Actions Tick(Clock::time_point now);
  /// `client` lets go of its hold.
  Actions Release(ClientId client);
  /// `client`'s connection has ended.
  Actions Closed(ClientId client);

  /// When Tick has something to do at the latest, or nullopt.
  std::optional<Clock::time_point> NextTick(Clock::time_point now) const;

  /// True while "save-off" went out and "save-on" has not (or the server ended).
  bool savingOff() const { return savingOff_; }
  /// True while a run holds saving off, from its request to its release.
  bool held() const { return holder_.has_value(); }

 private:
  enum class Sending { Nothing, SaveOff, Flush, SaveOn };
  bool serverGone() const { return runEnded_ || run_ != holdRun_; }
  // Ends the hold: saving goes back on, unless its server has ended.
  Actions endHold();
  Actions saveOnTaken(bool taken);

  uint64_t run_ = 0;
  bool runEnded_ = true;

  std::optional<ClientId> holder_;
  uint64_t holdRun_ = 0;  // the run whose saving is paused
  Clock::time_point deadline_;
  bool confirmed_ = false;  // the save completed; the holder copies now
  bool watching_ = false;   // the console's lines are watched for the save
  SaveLine seen_ = SaveLine::Other;
  std::string seenLine_;
  bool savingOff_ = false;
  // Runs told that their hold ended with its server: their release is not answered.
  std::set<ClientId> lost_;

  Sending sending_ = Sending::Nothing;
  // The answer that waits for the outcome of a "save-on": a release hears
  // whether saving is back on; a failed start hears its own error anyway.
  std::optional<ClientId> releaser_;
  std::optional<Answer> afterSaveOn_;
};
