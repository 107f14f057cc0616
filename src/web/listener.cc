#include "web/listener.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/strand.hpp>
#include <cerrno>
#include <chrono>

#include "web/http_session.h"

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// Accepting pauses this long when the panel is out of descriptors.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

}  // namespace

Listener::Listener(net::io_context& ioc, PanelState& panel, tcp::acceptor& acceptor, net::ssl::context* tls)
    : ioc_(ioc), panel_(panel), acceptor_(acceptor), tls_(tls), pause_(ioc) {
  spare_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
}

void Listener::Accept() {
  acceptor_.async_accept(net::make_strand(ioc_), [this](beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted) return;
    if (ec.category() == boost::system::system_category() && (ec.value() == EMFILE || ec.value() == ENFILE))
      return outOfDescriptors();
    if (ec == net::error::connection_aborted || ec == net::error::interrupted) return Accept();
    if (ec) return pauseAccepting();  // never retried at once: that would spin
    beast::error_code peerEc;
    tcp::endpoint remote = socket.remote_endpoint(peerEc);
    std::string peer = peerEc ? "?" : remote.address().to_string();
    std::shared_ptr<void> slot = limits_.Take(peer);
    if (!slot) {
      // Too many open: this one is closed at once.
      beast::error_code closeEc;
      socket.close(closeEc);
    } else if (tls_) {
      using TlsStream = beast::ssl_stream<beast::tcp_stream>;
      std::make_shared<HttpSession<TlsStream>>(TlsStream(std::move(socket), *tls_), panel_, peer,
                                               std::move(slot))
          ->Run();
    } else {
      std::make_shared<HttpSession<beast::tcp_stream>>(beast::tcp_stream(std::move(socket)), panel_, peer,
                                                       std::move(slot))
          ->Run();
    }
    Accept();
  });
}

// The spare descriptor makes room to take the waiting connection off the
// queue and close it; then accepting pauses rather than spinning on a queue
// it cannot empty.
void Listener::outOfDescriptors() {
  if (spare_.valid()) {
    spare_.reset();
    int refused = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (refused >= 0) ::close(refused);
    spare_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  }
  pauseAccepting();
}

void Listener::pauseAccepting() {
  pause_.expires_after(kAcceptPause);
  pause_.async_wait([this](beast::error_code ec) {
    if (!ec) Accept();
  });
}
