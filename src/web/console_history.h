// The console's past as the panel shows it on opening: the newest lines of
// logs/console.log, whether or not the server runs.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

/// {"lines": [...], "runStart": i or null}: at most `maxLines` of the newest
/// whole lines of the file at `path` (read from its last `maxBytes`), and
/// the index of the newest among them where a server run began.
nlohmann::json ConsoleHistory(const std::string& path, size_t maxLines = 200, size_t maxBytes = 256 * 1024);
