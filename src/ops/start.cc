/*
 * StartServer optionally passes the trimmed CheckSavingLeftOff message to the reporter, then
 * delegates to the server; StartFailure adds the start-failure prefix once.
 */
#include "ops/start.h"

#include "base/fs.h"
#include "base/text.h"
#include "server/save_hold.h"
#include "workspace/run_files.h"

Status StartServer(const Config& config, ServerControl& server, Reporter& reporter, const StartRequest& request) {
  if (request.savingNote)
    if (std::string left = CheckSavingLeftOff(RunFilesOf(RootDir()), config.ServersDir()); !left.empty())
      reporter.Note(TrimSpace(left));
  return server.Start(config, reporter);
}

std::string StartFailure(const Status& failed) {
  // A launch that failed says so itself.
  const std::string& why = failed.message();
  // e.g. "启动失败: 服务端在启动后 1 秒内退出" is returned unchanged.
  return why.starts_with("启动失败") ? why : "启动失败: " + why;
}
