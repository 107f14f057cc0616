#include "web/console_feed.h"

#include <boost/asio/post.hpp>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/text.h"
#include "server/server_manager.h"

using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr auto kConsolePoll = 40ms;
constexpr auto kAttachInterval = 200ms;
// How often the password file is looked at for the live consoles.
constexpr auto kPasswordPoll = 1s;
constexpr size_t kRecentLines = 200;  // what a new viewer gets first

// The lines as "lines" messages, one per run of consecutive numbers, each
// naming the number of its first line ("from").
std::vector<std::string> linesMessages(const NumberedLines& lines) {
  std::vector<std::string> out;
  for (size_t k = 0; k < lines.size();) {
    size_t end = k + 1;
    while (end < lines.size() && lines[end].first == lines[end - 1].first + 1) ++end;
    json batch = json::array();
    for (size_t j = k; j < end; ++j) batch.push_back(lines[j].second);
    out.push_back(DumpJson(json{{"t", "lines"}, {"from", lines[k].first}, {"lines", std::move(batch)}}));
    k = end;
  }
  return out;
}

NumberedLines numbered(ConsoleLines& fresh, size_t from) {
  NumberedLines out;
  out.reserve(fresh.lines.size() - from);
  for (size_t k = from; k < fresh.lines.size(); ++k)
    out.emplace_back(fresh.numbers[k], RepairUtf8(fresh.lines[k]));
  return out;
}

}  // namespace

std::optional<ResumePoint> ResumePointOf(std::string_view target) {
  size_t q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::optional<uint64_t> after;
  ResumePoint r;
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (part.starts_with("after=")) {
      std::string_view digits = part.substr(6);
      if (digits.empty() || digits.size() > 19 ||
          digits.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
      after = std::stoull(std::string(digits));
    } else if (part.starts_with("epoch=")) {
      r.epoch = std::string(part.substr(6));
    }
  }
  if (!after || r.epoch.empty()) return std::nullopt;
  r.after = *after;
  return r;
}

std::string SkipMessage(uint64_t next) {
  return DumpJson(json{{"t", "lines"}, {"from", next}, {"lines", json::array()}});
}

ConsoleFeed::ConsoleFeed(boost::asio::io_context& ioc, PanelAuth& auth)
    : ioc_(ioc), auth_(auth), epoch_(RandomToken().substr(0, 16)) {}

// f for every open viewer of a live session; the rest are closed and let go.
template <class F>
void ConsoleFeed::eachViewer(F f) {
  auto now = WebClock::now();
  std::erase_if(viewers_, [&](const std::weak_ptr<ConsoleViewer>& w) {
    std::shared_ptr<ConsoleViewer> v = w.lock();
    if (!v) return true;
    if (!auth_.Live(v->token, now)) {
      v->Close();
      return true;
    }
    f(*v);
    return false;
  });
}

void ConsoleFeed::Broadcast(std::string message) {
  auto shared = std::make_shared<const std::string>(std::move(message));
  boost::asio::post(ioc_, [this, shared] { eachViewer([&](ConsoleViewer& v) { v.Send(shared); }); });
}

void ConsoleFeed::CloseEnded() {
  boost::asio::post(ioc_, [this] { eachViewer([](ConsoleViewer&) {}); });
}

// New console lines for every viewer, numbered up to `last`; on the I/O
// thread, which also keeps the recent ones for viewers yet to come.
void ConsoleFeed::broadcastLines(NumberedLines lines, uint64_t last) {
  boost::asio::post(ioc_, [this, lines = std::move(lines), last] {
    for (const auto& l : lines) recent_.push_back(l);
    while (recent_.size() > kRecentLines) recent_.pop_front();
    last_ = std::max(last_, last);
    for (std::string& m : linesMessages(lines)) {
      auto shared = std::make_shared<const std::string>(std::move(m));
      uint64_t end = last + 1;
      eachViewer([&](ConsoleViewer& v) { v.SendLines(shared, end); });
    }
  });
}

void ConsoleFeed::AddViewer(const std::shared_ptr<ConsoleViewer>& v,
                            const std::optional<ResumePoint>& resume) {
  if (resume && resume->epoch == epoch_ && resume->after <= last_) {
    NumberedLines missed;
    for (const auto& l : recent_)
      if (l.first > resume->after) missed.push_back(l);
    if (missed.empty() || missed.front().first > resume->after + 1)  // tells of the gap
      v->SendLines(
          std::make_shared<const std::string>(SkipMessage(missed.empty() ? last_ + 1 : missed.front().first)),
          last_ + 1);
    for (std::string& m : linesMessages(missed))
      v->SendLines(std::make_shared<const std::string>(m), last_ + 1);
  } else {
    json lines = json::array();
    for (const auto& l : recent_) lines.push_back(l.second);
    v->Send(std::make_shared<const std::string>(DumpJson(
        json{{"t", "lines"}, {"first", true}, {"epoch", epoch_}, {"next", last_ + 1}, {"lines", lines}})));
  }
  viewers_.push_back(v);
}

void ConsoleFeed::Run(const std::atomic<bool>& stop) {
  ServerManager& manager = ServerManager::Instance();
  manager.Attach();
  ConsoleLines held = manager.linesAfter(0);
  uint64_t last = held.last;
  broadcastLines(numbered(held, held.lines.size() > kRecentLines ? held.lines.size() - kRecentLines : 0),
                 last);
  auto lastAttach = std::chrono::steady_clock::now();
  auto lastPasswordCheck = lastAttach;
  while (!stop.load()) {
    std::this_thread::sleep_for(kConsolePoll);
    // A console open with the password before a change closes soon after it,
    // even when its page asks for nothing.
    if (std::chrono::steady_clock::now() - lastPasswordCheck > kPasswordPoll) {
      auth_.Password();
      lastPasswordCheck = std::chrono::steady_clock::now();
    }
    // Follows a server that another run has started, soon enough that its
    // first lines are still in the supervisor's window (1000 lines); those
    // that are not take their numbers all the same, and show as skipped.
    if (std::chrono::steady_clock::now() - lastAttach > kAttachInterval) {
      manager.Attach();
      lastAttach = std::chrono::steady_clock::now();
    }
    ConsoleLines fresh = manager.linesAfter(last);
    if (fresh.last == last) continue;
    last = fresh.last;
    // Lines that left the window before they were seen are skipped here:
    // the next line's number tells the viewers how many.
    broadcastLines(numbered(fresh, 0), last);
  }
}
