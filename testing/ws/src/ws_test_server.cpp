#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <set>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "orvex_testing/ws_test_server.h"

namespace orvex::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

struct WsTestServer::Impl {
  Options options;
  net::io_context io;
  tcp::acceptor acceptor{io};
  std::unique_ptr<ssl::context> tls;
  std::thread accept_thread;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;  // any field below changed
  bool stopping = false;                    // guarded by mutex
  std::vector<std::thread> connections;     // guarded by mutex
  std::set<int> live_fds;                   // guarded by mutex; sockets to shut down on stop
  HeaderList last_headers;                  // guarded by mutex
  std::vector<int> client_close_codes;      // guarded by mutex
  std::map<std::string, int> raw_answers;   // guarded by mutex; by /rawclose/<id>/ id
  size_t accepted = 0;                      // guarded by mutex

  void AcceptLoop() {
    for (;;) {
      beast::error_code ec;
      tcp::socket socket(io);
      acceptor.accept(socket, ec);
      std::lock_guard<std::mutex> lock(mutex);
      if (stopping) return;
      if (ec) continue;
      ++accepted;
      changed.notify_all();
      connections.emplace_back([this, s = std::move(socket)]() mutable { Serve(std::move(s)); });
    }
  }

  // Keeps a socket's descriptor known to Stop() for as long as it is open.
  struct LiveFd {
    Impl* impl;
    int fd;
    LiveFd(Impl* i, int f) : impl(i), fd(f) {
      std::lock_guard<std::mutex> lock(impl->mutex);
      if (impl->stopping) ::shutdown(fd, SHUT_RDWR);
      impl->live_fds.insert(fd);
    }
    ~LiveFd() {
      std::lock_guard<std::mutex> lock(impl->mutex);
      impl->live_fds.erase(fd);
    }
  };

  void WaitForStop() {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return stopping; });
  }

  void Serve(tcp::socket socket) {
    try {
      LiveFd live(this, socket.native_handle());
      if (options.hold_handshake) {
        WaitForStop();
        return;
      }
      if (options.tls) {
        websocket::stream<beast::ssl_stream<tcp::socket>> ws(std::move(socket), *tls);
        ws.next_layer().handshake(ssl::stream_base::server);
        Session(ws);
      } else {
        websocket::stream<tcp::socket> ws(std::move(socket));
        Session(ws);
      }
    } catch (const std::exception&) {
      // The client went away or the server is stopping.
    }
  }

  template <typename Ws>
  void Session(Ws& ws) {
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    http::read(ws.next_layer(), buffer, request);
    HeaderList headers;
    for (const auto& field : request) {
      headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      last_headers = headers;
      changed.notify_all();
    }
    const std::string path(request.target());
    if (path == "/reject") {
      http::response<http::string_body> response(http::status::forbidden, request.version());
      response.body() = "no";
      response.prepare_payload();
      http::write(ws.next_layer(), response);
      return;
    }
    ws.read_message_max(256u << 20);
    ws.auto_fragment(false);
    ws.accept(request);

    if (path == "/vanish") {
      WaitForStop();
      return;
    }
    if (path.rfind("/close/", 0) == 0) {
      const int code = std::atoi(path.c_str() + 7);
      websocket::close_reason reason(static_cast<websocket::close_code>(code), "bye");
      ws.close(reason);
      // Returns once the client's reply arrived; its code is in reason().
      RecordClientClose(ws.reason().code);
      return;
    }
    if (path.rfind("/rawclose/", 0) == 0) {
      // /rawclose/<hex>, or /rawclose/<id>/<hex> to keep the answer under <id>.
      const std::string rest = path.substr(10);
      const size_t slash = rest.find('/');
      if (slash == std::string::npos) {
        RawClose(ws.next_layer(), rest, false, nullptr);
      } else {
        const std::string id = rest.substr(0, slash);
        RawClose(ws.next_layer(), rest.substr(slash + 1), false, &id);
      }
      return;
    }
    if (path.rfind("/rawclose-split/", 0) == 0) {
      RawClose(ws.next_layer(), path.substr(16), true, nullptr);
      return;
    }
    if (path.rfind("/rawclose-answer/", 0) == 0) {
      const std::string answer = WaitRawAnswer(path.substr(17));
      if (answer.empty()) return;  // stopping
      ws.text(true);
      ws.write(net::buffer(answer));
    }
    if (path == "/headers") {
      std::string text;
      for (const auto& [name, value] : headers) text += name + ": " + value + "\n";
      ws.text(true);
      ws.write(net::buffer(text));
    }
    unsigned count = 0, size = 0;
    if (std::sscanf(path.c_str(), "/push/%u/%u", &count, &size) == 2) {
      ws.binary(true);
      for (unsigned i = 0; i < count; ++i) {
        std::string message = std::to_string(i);
        if (message.size() < size) message.resize(size, '.');
        ws.write(net::buffer(message));
      }
    }
    Echo(ws);
  }

  template <typename Ws>
  void Echo(Ws& ws) {
    for (;;) {
      beast::flat_buffer message;
      beast::error_code ec;
      ws.read(message, ec);
      if (ec == websocket::error::closed) {
        RecordClientClose(ws.reason().code);
        return;
      }
      if (ec) return;
      ws.text(ws.got_text());
      ws.write(message.data(), ec);
      if (ec) return;
    }
  }

  // Sends a close frame whose payload is `hex`, as given (the WebSocket
  // layer would refuse to send a bad one), and records the code of the
  // client's answering close frame: 0 for none in it, -1 for no frame.
  // With `split`, a byte at a time, so that the client reads it in pieces;
  // with an `id`, the code is also kept for /rawclose-answer/<id>.
  template <typename Next>
  void RawClose(Next& next, const std::string& hex, bool split, const std::string* id) {
    std::string frame = {'\x88', static_cast<char>(hex.size() / 2)};
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
      frame += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    if (split) {
      beast::get_lowest_layer(next).set_option(tcp::no_delay(true));
      for (char byte : frame) {
        net::write(next, net::buffer(&byte, 1));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    } else {
      net::write(next, net::buffer(frame));
    }
    unsigned char head[6];
    beast::error_code ec;
    net::read(next, net::buffer(head), ec);
    const size_t length = head[1] & 0x7f;
    if (ec || (head[0] & 0x0f) != 0x8 || length > 125) {
      RecordClientClose(-1, id);
      return;
    }
    unsigned char payload[125];
    net::read(next, net::buffer(payload, length), ec);
    if (ec) {
      RecordClientClose(-1, id);
      return;
    }
    for (size_t i = 0; i < length; ++i) payload[i] ^= head[2 + i % 4];
    RecordClientClose(length >= 2 ? (payload[0] << 8) | payload[1] : 0, id);
    // Lets go as the WebSocket layer would (TLS: with close_notify).
    using websocket::teardown;
    teardown(beast::role_type::server, next, ec);
  }

  void RecordClientClose(int code, const std::string* raw_id = nullptr) {
    std::lock_guard<std::mutex> lock(mutex);
    client_close_codes.push_back(code);
    if (raw_id) raw_answers[*raw_id] = code;
    changed.notify_all();
  }

  // The answer kept under `id` as the node peer tells it ("none" for a frame
  // without a code), once it is known; empty when the server stops first.
  std::string WaitRawAnswer(const std::string& id) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return stopping || raw_answers.count(id) != 0; });
    if (stopping) return "";
    const int code = raw_answers[id];
    return code == 0 ? "none" : std::to_string(code);
  }

  void Stop() {
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(mutex);
      stopping = true;
      changed.notify_all();
      // Wakes the blocked accept and every blocked read without racing
      // with the threads that own the sockets.
      ::shutdown(acceptor.native_handle(), SHUT_RDWR);
      for (int fd : live_fds) ::shutdown(fd, SHUT_RDWR);
    }
    if (accept_thread.joinable()) accept_thread.join();
    {
      std::lock_guard<std::mutex> lock(mutex);
      threads.swap(connections);
    }
    for (auto& t : threads) t.join();
  }
};

WsTestServer::WsTestServer() : WsTestServer(Options{}) {}

WsTestServer::WsTestServer(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  if (impl_->options.tls) {
    impl_->tls = std::make_unique<ssl::context>(ssl::context::tls_server);
    impl_->tls->use_certificate_chain_file(impl_->options.cert_file);
    impl_->tls->use_private_key_file(impl_->options.key_file, ssl::context::pem);
  }
  tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  impl_->accept_thread = std::thread([impl = impl_.get()] { impl->AcceptLoop(); });
}

WsTestServer::~WsTestServer() { impl_->Stop(); }

std::string WsTestServer::Url(const std::string& path) const {
  return std::string(impl_->options.tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port_) +
         path;
}

HeaderList WsTestServer::LastHandshakeHeaders() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->last_headers;
}

std::vector<int> WsTestServer::WaitForClientCloses(size_t count,
                                                   std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  impl_->changed.wait_for(lock, timeout, [&] { return impl_->client_close_codes.size() >= count; });
  return impl_->client_close_codes;
}

bool WsTestServer::WaitForAccepted(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->accepted >= count; });
}

}  // namespace orvex::testing
