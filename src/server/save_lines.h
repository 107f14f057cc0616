// What the server's console says about a save: the lines that end the wait
// of a consistent backup (the save after "save-all flush" is complete, or it
// failed), told apart from everything else a console shows, chat included.
#pragma once

#include <string_view>

/// What a console line says about saving.
enum class SaveLine {
  Other,
  Saved,   ///< the save is complete ("Saved the game" and its kin)
  Failed,  ///< the save failed ("Unable to save the game ...")
};

/// Classifies one line of server output. The message may stand behind a log
/// prefix ("[12:00:00] [Server thread/INFO]: ", "[12:00:00 INFO]: ", Fabric's
/// "(Minecraft) "), colour codes and a "System chat: " tag; a line a player
/// wrote ("<name> Saved the game", "[name] Saved the game") is never a save.
SaveLine ClassifySaveLine(std::string_view line);
