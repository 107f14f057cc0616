// Console line: what a line of the server's console says, apart from how it
// is dressed (colours, the remains of the console prompt, the log prefix), so
// that the server's own messages can be told from what a player wrote.
#pragma once

#include <string>
#include <string_view>

/// The message of one line of server output: colour codes, trailing blanks,
/// the console prompt's "> " and the server's log prefix ("[12:00:00]
/// [Server thread/INFO]: ", "[12:00:00 INFO]: ", Fabric's "(Minecraft) ")
/// taken off. A line without a log prefix is its own message. What a player
/// wrote keeps what marks it as theirs ("<Steve> ...", "[Steve] ...").
std::string ServerMessage(std::string_view line);
