// Status ping: the Minecraft Server List Ping, the question a game client
// asks a server before it joins (handshake with next state 1, a status
// request, and the server's JSON answer), both the packet codec and the
// asking over TCP.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

/// What a server answers to a status ping.
struct StatusPingReply {
  std::string version;               // version.name
  int protocol = 0;                  // version.protocol
  int online = 0;                    // players.online
  int max = 0;                       // players.max
  std::vector<std::string> players;  // players.sample[].name
  std::string motd;                  // description flattened to plain text, formatting codes removed
};

/// Asks the server at host:port for its status. The whole exchange (connect,
/// send, the answer) must finish within timeout; an answer larger than
/// kMaxStatusResponse is refused.
Result<StatusPingReply> StatusPing(const std::string& host, uint16_t port, std::chrono::milliseconds timeout);

/// The largest answer accepted, packet framing included.
inline constexpr size_t kMaxStatusResponse = 1u << 20;

// The codec, for the tests and the fuzz target.

/// Appends a VarInt (7 bits a byte, low bits first, the high bit says more follow).
void AppendVarInt(std::string* out, int32_t value);

/// How reading from the front of bytes went.
enum class Decode { Done, NeedMore, Bad };

/// Reads a VarInt from the front of bytes (at most 5 bytes) and removes it on Done.
Decode ReadVarInt(std::string_view* bytes, int32_t* value);

/// The handshake (packet 0, protocol, address, port, next state 1) and the
/// status request (packet 0, empty), each framed with its length.
std::string EncodeStatusHandshake(std::string_view host, uint16_t port);
std::string EncodeStatusRequest();

/// Takes the JSON text out of a framed status response (length, packet id 0,
/// a VarInt-prefixed string). NeedMore while the bytes are a prefix of one.
Decode DecodeStatusResponse(std::string_view bytes, std::string* json);

/// Reads the JSON status document.
Result<StatusPingReply> ParseStatusJson(std::string_view json);
