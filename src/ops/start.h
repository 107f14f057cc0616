// The start action: the server launched through a new supervisor, the same
// from the menu, `hestrel start` and the web panel.
#pragma once

#include <string>

#include "base/reporter.h"
#include "base/status.h"
#include "server/server_control.h"
#include "workspace/config.h"

/// What the menu and the page say as a start begins.
inline constexpr char kStartingText[] = "启动中，正在加载服务端（首次启动需生成世界，请耐心等待）...";

struct StartRequest {
  /// Note first saving left paused by a backup cut short (CheckSavingLeftOff).
  bool savingNote = false;
};

/// Starts the server and returns once it runs or has failed; the saving note
/// (asked for) and what finishing a restore cut short did go to `reporter`.
/// The error is the server's own ("尚未安装服务端，请先运行开服向导",
/// "服务器已在运行", "启动失败: ...").
Status StartServer(const Config& config, ServerControl& server, Reporter& reporter,
                   const StartRequest& request = {});

/// A failed start in the words of the menu and the page: "启动失败: <why>",
/// the prefix once even when the error has it already.
std::string StartFailure(const Status& failed);
