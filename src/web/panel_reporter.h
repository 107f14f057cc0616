// How an action started from the panel reports: its steps and notes become
// lines of the action feed on every open page, and its question is answered
// by the page, which asked it before the action began.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "base/reporter.h"
#include "web/action_feed.h"

/// The answer a page sent with its request. The panel asks an action's
/// question on the page before the action begins (the backup of a running
/// server, the typed yes of a restore), and the page sends the request
/// again with "confirm": true, or "yes" as typed.
struct PageAnswer {
  bool yes = false;       // to a question answered with y
  bool typedYes = false;  // to one that takes the typed word yes

  /// The answer in a request's body.
  static PageAnswer Of(const nlohmann::json& body);
};

class PanelReporter : public Reporter {
 public:
  /// `afterYes`: said on the feed once the action has its yes (what it does
  /// next), or "".
  PanelReporter(ActionFeed& feed, PageAnswer answer, std::string afterYes = "")
      : feed_(feed), answer_(answer), afterYes_(std::move(afterYes)) {}

  void Step(std::string_view text, int) override { feed_.Say(std::string(text)); }
  void Note(std::string_view text) override { feed_.Say(std::string(text)); }
  /// The page's answer; the question itself was shown on the page.
  bool Confirm(std::string_view question, bool typeYes) override;

 private:
  ActionFeed& feed_;
  const PageAnswer answer_;
  const std::string afterYes_;
};
