// The settings that change without a new download (memory, port, players,
// MOTD, difficulty, online mode, crash restarts, backups): read and changed
// by key, each value checked before anything is saved, config.json and
// servers/server.properties kept in agreement. `hestrel config` and the
// panel's settings form both go through here.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/status.h"
#include "workspace/config.h"

/// The keys, in the order a form shows them (config.json's names).
const std::vector<std::string>& SettingKeys();

/// The setting's value as text ("2G", "25565", "true"); an unknown key is an error.
Result<std::string> GetSetting(const Config& config, const std::string& key);

struct SettingsChanged {
  bool changed = false;         ///< some value differs from before
  bool restartNeeded = false;   ///< the server runs and reads a changed value only when it starts
};

/// Checks every (key, value) pair, then saves config.json and the matching
/// lines of server.properties (other lines stay). Nothing is saved when any
/// value is wrong; the error says which and why. `running`: the server runs now.
Result<SettingsChanged> SetSettings(Config& config, const std::vector<std::pair<std::string, std::string>>& values,
                                    bool running);

/// "已保存。" or "已保存，重启服务器后生效。" (or "没有改动。").
std::string SettingsChangedText(const SettingsChanged& c);
