/*
 * Turns a request body's "confirm" field into a PageAnswer and answers an action's questions from
 * it, saying the follow-up line on the feed after a yes.
 */
#include "web/panel_reporter.h"

#include <nlohmann/json.hpp>

PageAnswer PageAnswer::Of(const nlohmann::json& body) {
  auto confirm = body.find("confirm");
  if (confirm == body.end()) return {};
  return {.yes = *confirm == true || *confirm == "yes", .typedYes = *confirm == "yes"};
}

bool PanelReporter::Confirm(std::string_view, bool typeYes) {
  bool yes = typeYes ? answer_.typedYes : answer_.yes;
  if (yes && !afterYes_.empty()) feed_.Say(afterYes_);
  return yes;
}
