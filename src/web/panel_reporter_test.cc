#include "web/panel_reporter.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

// A question that takes the typed word yes is answered only by a typed yes
// sent with the request; the line that follows a yes is said only then.
TEST(PanelReporter, AnswersFromTheRequest) {
  struct Case {
    const char* body;
    bool typeYes;
    bool want;
  } cases[] = {
      {R"({})", false, false},
      {R"({})", true, false},
      {R"({"confirm": true})", false, true},
      {R"({"confirm": true})", true, false},  // a click is no typed yes
      {R"({"confirm": "yes"})", false, true},
      {R"({"confirm": "yes"})", true, true},
      {R"({"confirm": "YES"})", true, false},
      {R"({"confirm": false})", false, false},
      {R"({"confirm": 1})", false, false},
  };
  for (const Case& c : cases) {
    ActionFeed feed([](std::string) {});
    ASSERT_TRUE(feed.TryBegin("恢复存档"));
    PanelReporter reporter(feed, PageAnswer::Of(nlohmann::json::parse(c.body)), "正在恢复 b ...");
    EXPECT_EQ(reporter.Confirm("确定?", c.typeYes), c.want) << c.body << " typeYes=" << c.typeYes;
    std::vector<std::string> said = feed.Snapshot()["lines"];
    EXPECT_EQ(said, c.want ? std::vector<std::string>{"正在恢复 b ..."} : std::vector<std::string>{})
        << c.body;
  }
}

}  // namespace
