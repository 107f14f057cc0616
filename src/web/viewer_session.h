// One page's live console over a WebSocket: takes the upgrade, joins the
// console feed, and sends it what the feed hands out, skipping lines (and
// saying how many) when the page reads slower than the server prints.
#pragma once

#include <boost/asio/socket_base.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "web/console_feed.h"
#include "web/http.h"

template <class Stream>
class ViewerSession : public ConsoleViewer, public std::enable_shared_from_this<ViewerSession<Stream>> {
 public:
  /// Messages waiting for one viewer, at most.
  static constexpr size_t kQueueLimit = 1024;
  /// Console lines waiting for one viewer, at most: a viewer that reads
  /// slower than the server prints skips lines (and is told how many)
  /// beyond this.
  static constexpr size_t kLineBytes = 256 * 1024;
  static constexpr int kSendBuffer = 64 * 1024;

  /// `slot`: this connection's place among the open ones.
  ViewerSession(Stream&& stream, std::shared_ptr<void> slot)
      : ws_(std::move(stream)), slot_(std::move(slot)) {}

  /// Answers the upgrade request; once open, the viewer joins the feed.
  void Start(ConsoleFeed& feed, HttpRequest req, std::string token, std::optional<ResumePoint> resume) {
    namespace websocket = beast::websocket;
    this->token = std::move(token);
    req_ = std::move(req);
    beast::get_lowest_layer(ws_).expires_never();
    // A fixed send buffer: the kernel would otherwise grow it to megabytes
    // for a viewer that stopped reading, hiding how far behind it is.
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().set_option(boost::asio::socket_base::send_buffer_size(kSendBuffer),
                                                     ec);
    // Pings every 30 s (browsers answer them): a vanished viewer is dropped.
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = kRequestTimeout;
    timeouts.idle_timeout = std::chrono::seconds(60);
    timeouts.keep_alive_pings = true;
    ws_.set_option(timeouts);
    ws_.read_message_max(4096);
    ws_.auto_fragment(false);  // one frame per message
    auto self = this->shared_from_this();
    ws_.async_accept(req_, [self, &feed, resume](beast::error_code ec) {
      if (ec) return;
      feed.AddViewer(self, resume);
      self->read();
    });
  }

  void Send(std::shared_ptr<const std::string> message) override {
    if (closed_) return;
    if (queue_.size() >= kQueueLimit) return Close();  // a viewer that cannot keep up
    push(std::move(message));
  }

  void SendLines(std::shared_ptr<const std::string> message, uint64_t end) override {
    if (closed_) return;
    // Too far behind: these lines are skipped, never queued without bound,
    // and never made to wait for the server or the other viewers.
    if (!queue_.empty() && (queuedBytes_ + message->size() > kLineBytes || queue_.size() >= kQueueLimit)) {
      skipTo_ = end;
      return;
    }
    skipTo_ = 0;  // this message's first number tells of any skipped before it
    push(std::move(message));
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    queue_.clear();
    queuedBytes_ = 0;
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(boost::asio::socket_base::shutdown_both, ec);
    beast::get_lowest_layer(ws_).close();
  }

 private:
  void read() {
    auto self = this->shared_from_this();
    ws_.async_read(buffer_, [self](beast::error_code ec, size_t) {
      if (ec) return self->Close();
      self->buffer_.consume(self->buffer_.size());  // the channel carries nothing from the browser
      self->read();
    });
  }

  void push(std::shared_ptr<const std::string> message) {
    queuedBytes_ += message->size();
    queue_.push_back(std::move(message));
    if (queue_.size() == 1) write();
  }

  void write() {
    auto self = this->shared_from_this();
    ws_.text(true);
    ws_.async_write(boost::asio::buffer(*queue_.front()), [self](beast::error_code ec, size_t) {
      if (ec) return self->Close();
      if (self->queue_.empty()) return;
      self->queuedBytes_ -= self->queue_.front()->size();
      self->queue_.pop_front();
      // Caught up after skipping: the next line's number says how many.
      if (self->queue_.empty() && self->skipTo_ != 0) {
        std::string note = SkipMessage(self->skipTo_);
        self->skipTo_ = 0;
        self->queuedBytes_ += note.size();
        self->queue_.push_back(std::make_shared<const std::string>(std::move(note)));
      }
      if (!self->queue_.empty()) self->write();
    });
  }

  beast::websocket::stream<Stream> ws_;
  std::shared_ptr<void> slot_;  // this connection's place among the open ones
  HttpRequest req_;             // the upgrade request, kept until it is answered
  beast::flat_buffer buffer_;
  std::deque<std::shared_ptr<const std::string>> queue_;
  size_t queuedBytes_ = 0;
  uint64_t skipTo_ = 0;  // after skipping: the number of the line that comes next
  bool closed_ = false;
};
