#include "ops/start.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "recording_reporter.h"
#include "workspace.h"
#include "workspace/run_files.h"

namespace {

using testing_support::FakeServer;
using testing_support::RecordingReporter;

TEST(StartOp, StartsAndNamesAFailureOnce) {
  struct Case {
    Status start;
    std::string failure;  // StartFailure; "" for a start that worked
  };
  for (const Case& c : std::vector<Case>{
           {Status(), ""},
           {Status::Error("尚未安装服务端，请先运行开服向导"), "启动失败: 尚未安装服务端，请先运行开服向导"},
           {Status::Error("启动失败: 服务端在启动后 1 秒内退出"), "启动失败: 服务端在启动后 1 秒内退出"},
       }) {
    testing_support::TempWorkspace ws;
    FakeServer server;
    int starts = 0;
    server.start = [&] {
      ++starts;
      return c.start;
    };
    RecordingReporter reporter;
    Status s = StartServer(Config{}, server, reporter);
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(s.ok(), c.start.ok());
    EXPECT_EQ(s.ok() ? "" : StartFailure(s), c.failure);
    EXPECT_TRUE(reporter.lines.empty());
  }
}

// Saving left paused by a backup whose supervisor is gone, with no server
// left: the start says it has ended (and tidies the mark) when asked to.
TEST(StartOp, NotesSavingLeftOffWhenAsked) {
  testing_support::TempWorkspace ws;
  Config config;
  ASSERT_TRUE(config.EnsureDirs().ok());
  RunFiles files = RunFilesOf(RootDir());
  for (bool asked : {false, true}) {
    testing_support::WriteText(files.savingOff, "123.456\n");
    FakeServer server;
    RecordingReporter reporter;
    ASSERT_TRUE(StartServer(config, server, reporter, {.savingNote = asked}).ok());
    EXPECT_EQ(reporter.lines, asked ? std::vector<std::string>{"note: 上次中断的备份暂停的自动保存已随服务器关闭结束。"}
                                    : std::vector<std::string>{});
    EXPECT_EQ(testing_support::ReadText(files.savingOff).has_value(), !asked);
  }
}

}  // namespace
