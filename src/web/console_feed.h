// The live console: the server's lines, numbered by the supervisor, handed
// to every open page (the viewers) with the action feed's messages; a page
// that reconnects gets what it missed.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/auth.h"

/// A browser's live-console channel, as the feed sees it.
class ConsoleViewer {
 public:
  virtual ~ConsoleViewer() = default;
  /// A message the viewer must get (or be closed).
  virtual void Send(std::shared_ptr<const std::string> message) = 0;
  /// Console lines numbered up to end - 1: skipped when the viewer is too far
  /// behind, and then announced by the number of the next line it gets.
  virtual void SendLines(std::shared_ptr<const std::string> message, uint64_t end) = 0;
  virtual void Close() = 0;
  std::string token;  // of the session that opened it
};

/// Console lines with their numbers, oldest first.
using NumberedLines = std::vector<std::pair<uint64_t, std::string>>;

/// Where a viewer that reconnects left off: the number of the last line it
/// has and the panel run that numbered it.
struct ResumePoint {
  uint64_t after = 0;
  std::string epoch;
};

/// "after=<n>&epoch=<e>" of /ws?after=...; nullopt when absent or malformed.
std::optional<ResumePoint> ResumePointOf(std::string_view target);

/// {"t":"lines","from":n,"lines":[]}: the next line a viewer gets is
/// numbered n (those before it it will not get).
std::string SkipMessage(uint64_t next);

class ConsoleFeed {
 public:
  /// Viewers of sessions that `auth` no longer knows are closed.
  ConsoleFeed(boost::asio::io_context& ioc, PanelAuth& auth);

  /// Every viewer gets the message; on the I/O thread. Callable from any thread.
  void Broadcast(std::string message);

  /// On the I/O thread: a new viewer gets the recent lines, then what follows.
  /// One that reconnects gets what it missed of them instead; what it missed
  /// beyond them shows as skipped.
  void AddViewer(const std::shared_ptr<ConsoleViewer>& v, const std::optional<ResumePoint>& resume);

  /// Closes the viewers whose sessions have ended. Callable from any thread.
  void CloseEnded();

  /// Follows the server's lines and hands them to the viewers until `stop`;
  /// on a thread of its own.
  void Run(const std::atomic<bool>& stop);

 private:
  void broadcastLines(NumberedLines lines, uint64_t last);
  template <class F>
  void eachViewer(F f);

  boost::asio::io_context& ioc_;
  PanelAuth& auth_;
  const std::string epoch_;  // this run's numbering of console lines, for reconnecting viewers
  std::vector<std::weak_ptr<ConsoleViewer>> viewers_;    // I/O thread only
  std::deque<std::pair<uint64_t, std::string>> recent_;  // I/O thread only
  uint64_t last_ = 0;  // the number of the newest console line handed out; I/O thread only
};
