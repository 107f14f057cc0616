// One browser connection (plain or TLS): reads requests within the size and
// time limits, turns away foreign Host names, hands the live console's
// upgrade to a ViewerSession and every other request to the routes, and
// writes the answers in order.
#pragma once

#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <type_traits>

#include "web/http.h"
#include "web/panel_state.h"
#include "web/routes.h"
#include "web/viewer_session.h"

template <class Stream>
class HttpSession : public std::enable_shared_from_this<HttpSession<Stream>> {
 public:
  static constexpr size_t kBodyLimit = 64 * 1024;
  static constexpr size_t kHeaderLimit = 8 * 1024;
  /// How long a connection without a session may take to send a request.
  static constexpr std::chrono::seconds kAnonymousTimeout{10};

  /// `slot`: this connection's place among the open ones.
  HttpSession(Stream&& stream, PanelState& panel, std::string peer, std::shared_ptr<void> slot)
      : stream_(std::move(stream)), panel_(panel), peer_(std::move(peer)), slot_(std::move(slot)) {}

  void Run() {
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      read();
    } else {
      beast::get_lowest_layer(stream_).expires_after(kAnonymousTimeout);
      auto self = this->shared_from_this();
      stream_.async_handshake(boost::asio::ssl::stream_base::server, [self](beast::error_code ec) {
        if (!ec) self->read();
      });
    }
  }

 private:
  using json = nlohmann::json;

  void read() {
    parser_.emplace();
    parser_->body_limit(kBodyLimit);
    parser_->header_limit(kHeaderLimit);
    // A connection that has not shown a session is dropped sooner when idle.
    beast::get_lowest_layer(stream_).expires_after(loggedIn_ ? kRequestTimeout : kAnonymousTimeout);
    auto self = this->shared_from_this();
    http::async_read(stream_, buffer_, *parser_, [self](beast::error_code ec, size_t) { self->onRead(ec); });
  }

  void onRead(beast::error_code ec) {
    if (ec == http::error::end_of_stream) return close();
    head_ = parser_->is_header_done() && parser_->get().method() == http::verb::head;
    if (ec) {
      if (ec == http::error::body_limit || ec == http::error::header_limit)
        return send(
            MakeResponse(http::status::payload_too_large, 11, false, DumpJson(json{{"error", "请求过大"}})));
      return;
    }
    HttpRequest req = parser_->release();
    // Before anything else: a page of another site whose name was made to
    // resolve here gets nothing, not even a password check.
    if (!panel_.auth.HostOk(req))
      return send(MakeResponse(
          http::status::misdirected_request, req.version(), false,
          DumpJson(json{{"error", "主机名不是本面板的地址（可在 config.json 的 webHosts 中添加）"}})));
    loggedIn_ = loggedIn_ || panel_.auth.HasSession(req);
    if (beast::websocket::is_upgrade(req)) return upgrade(std::move(req));
    auto self = this->shared_from_this();
    boost::asio::io_context& ioc = panel_.ioc;
    HandleRequest(panel_, req, peer_, [self, &ioc](HttpResponse res) {
      boost::asio::post(ioc, [self, res = std::move(res)]() mutable { self->send(std::move(res)); });
    });
  }

  // The live console: /ws, from a session on the panel's own page.
  void upgrade(HttpRequest req) {
    std::string token;
    std::string_view target(req.target().data(), req.target().size());
    if (target.substr(0, target.find('?')) != "/ws" || !panel_.auth.MayOpenConsole(req, &token))
      return send(ErrorResponse(req, http::status::forbidden, "拒绝连接"));
    std::optional<ResumePoint> resume = ResumePointOf(target);
    auto viewer = std::make_shared<ViewerSession<Stream>>(std::move(stream_), std::move(slot_));
    viewer->Start(panel_.feed, std::move(req), std::move(token), std::move(resume));
  }

  void send(HttpResponse res) {
    // A HEAD answer keeps the length the GET would have, never its body.
    if (head_) res.body().clear();
    res_ = std::make_shared<HttpResponse>(std::move(res));
    beast::get_lowest_layer(stream_).expires_after(kRequestTimeout);
    auto self = this->shared_from_this();
    http::async_write(stream_, *res_, [self](beast::error_code ec, size_t) {
      if (ec) return;
      if (self->res_->need_eof()) return self->close();
      self->read();
    });
  }

  void close() {
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      beast::error_code ec;
      stream_.socket().shutdown(boost::asio::socket_base::shutdown_send, ec);
      // Reads what the client still sends (a refused body) until it closes,
      // so that the answer is not lost to a reset.
      stream_.expires_after(std::chrono::seconds(5));
      drain();
    } else {
      beast::get_lowest_layer(stream_).expires_after(kRequestTimeout);
      auto self = this->shared_from_this();
      stream_.async_shutdown([self](beast::error_code) {});
    }
  }

  void drain() {
    auto self = this->shared_from_this();
    stream_.async_read_some(boost::asio::buffer(drainBuf_), [self](beast::error_code ec, size_t) {
      if (!ec) self->drain();
    });
  }

  Stream stream_;
  PanelState& panel_;
  char drainBuf_[4096];
  std::string peer_;
  std::shared_ptr<void> slot_;  // this connection's place among the open ones
  bool loggedIn_ = false;       // a request carried a live session
  bool head_ = false;           // the request being answered is a HEAD
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::shared_ptr<HttpResponse> res_;
};
