/*
 * Runs a small HTTP/1.1 server on a loopback port, so that a test can script the answers and
 * inspect what the client sent. One background thread runs the io_context: it accepts connections,
 * and each gets a session that reads a request, records it, asks the handler of its path for a
 * reply, writes that and reads the next request. Routes, recorded requests and the connection
 * count are shared with the test's threads and guarded by one mutex. The rest of a session's state
 * is touched on the background thread alone and needs no lock.
 */
#include "http_test_server.h"

#include <boost/asio.hpp>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace orvex::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Largest piece of an unchunked body built at a time, so a huge pattern body is never held in
// memory whole.
constexpr size_t kPatternBlock = 256 * 1024;
constexpr size_t kChunkPiece = 1000;  // chunked replies come in several chunks

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Folds ASCII letters only, whatever the locale, which is enough for header names and the tokens
// compared here.
bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

const char* ReasonFor(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

// Besides blanks, a trailing CR is dropped; a leading one would stay.
std::string Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return std::string(text);
}

}  // namespace

// Returns the first match in order of arrival. A missing header and an empty one both give an
// empty string; HeaderCount tells them apart.
std::string HttpRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (SameText(key, name)) return value;
  }
  return std::string();
}

int HttpRequest::HeaderCount(std::string_view name) const {
  int count = 0;
  for (const auto& header : headers) count += SameText(header.first, name) ? 1 : 0;
  return count;
}

// The io_context is declared first and so destroyed last. Handlers still pending at that point,
// and the sessions they hold, die with it when the other members are already gone, so a session
// must not use its server pointer while being destroyed.
struct HttpTestServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  mutable std::mutex mutex;
  mutable std::condition_variable arrived;
  std::map<std::string, HttpHandler> routes;  // guarded by mutex
  std::vector<HttpRequest> requests;          // guarded by mutex
  int connections = 0;                        // guarded by mutex
  // Written once before the thread starts, so it is read without the lock.
  uint16_t port = 0;

  // Hands out a copy of the handler, so it runs after the lock is released. A handler may
  // therefore call back into the server, for example to add a route or count requests, without a
  // deadlock.
  HttpHandler Find(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = routes.find(path);
    if (it != routes.end()) return it->second;
    return [](const HttpRequest&) { return HttpReply{.status = 404, .body = "not found"}; };
  }

  void Record(const HttpRequest& request) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      requests.push_back(request);
    }
    arrived.notify_all();
  }

  void Accept();
};

namespace {

// One connection. No one owns a session but its pending operations: each completion handler holds
// a shared pointer to it, and a handler that returns without starting another operation lets the
// session go and closes the socket. At most one read, write or wait is pending at a time.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(HttpTestServer::Impl* server, tcp::socket socket)
      : server_(server), socket_(std::move(socket)) {}

  void Start() { ReadHead(); }

 private:
  void ReadHead() {
    // Only the request is reset. Bytes already read past the previous request stay in input_ and
    // are searched first, so pipelined requests are answered in order.
    request_ = HttpRequest();
    asio::async_read_until(socket_, input_, "\r\n\r\n",
                           [self = shared_from_this()](boost::system::error_code error, size_t size) {
                             if (!error) self->OnHead(size);
                           });
  }

  void OnHead(size_t size) {
    // The read may have fetched more than the head; size counts up to and including the blank
    // line, and what follows is left in the buffer for the body.
    std::string head(asio::buffers_begin(input_.data()), asio::buffers_begin(input_.data()) + size);
    input_.consume(size);
    size_t line_end = head.find("\r\n");
    const std::string request_line = head.substr(0, line_end);
    const size_t first = request_line.find(' ');
    const size_t second = request_line.find(' ', first + 1);
    // With no space at all, first + 1 wraps to 0 and the second search fails too. Returning here
    // drops the connection without a reply.
    if (first == std::string::npos || second == std::string::npos) return;
    request_.method = request_line.substr(0, first);
    // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters
    // "/a?b=1" and the path "/a". Without a '?' the path is the whole target.
    request_.target = request_line.substr(first + 1, second - first - 1);
    request_.path = request_.target.substr(0, request_.target.find('?'));
    size_t pos = line_end + 2;
    while (pos < head.size()) {
      line_end = head.find("\r\n", pos);
      // An empty line, where the line break sits right at pos, ends the headers.
      if (line_end == std::string::npos || line_end == pos) break;
      const std::string line = head.substr(pos, line_end - pos);
      const size_t colon = line.find(':');
      // A line without a colon is skipped. Repeated headers are kept as separate entries, in
      // order.
      if (colon != std::string::npos) {
        request_.headers.emplace_back(line.substr(0, colon), Trim(line.substr(colon + 1)));
      }
      pos = line_end + 2;
    }
    // Checked before Content-Length, so a chunked request is read by its chunks even if it also
    // names a length.
    if (SameText(request_.Header("transfer-encoding"), "chunked")) {
      request_.chunked = true;
      ReadChunkSize();
      return;
    }
    const std::string length = request_.Header("content-length");
    ReadBody(length.empty() ? 0 : std::strtoull(length.c_str(), nullptr, 10));
  }

  // Takes what is already buffered, then reads exactly the remainder from the socket. With a
  // length of 10 and 4 bytes buffered, rest is 6 bytes long. Bytes beyond the body stay in input_
  // for the next request, and a length of 0 dispatches at once.
  void ReadBody(size_t length) {
    const size_t have = std::min(length, input_.size());
    request_.body.append(asio::buffers_begin(input_.data()), asio::buffers_begin(input_.data()) + have);
    input_.consume(have);
    if (have == length) {
      Dispatch();
      return;
    }
    // Shared with the completion handler, because the buffer must live until the read ends.
    auto rest = std::make_shared<std::string>(length - have, '\0');
    asio::async_read(socket_, asio::buffer(*rest),
                     [self = shared_from_this(), rest](boost::system::error_code error, size_t) {
                       if (error) return;
                       self->request_.body += *rest;
                       self->Dispatch();
                     });
  }

  void ReadChunkSize() {
    asio::async_read_until(socket_, input_, "\r\n",
                           [self = shared_from_this()](boost::system::error_code error, size_t size) {
                             if (error) return;
                             std::string line(asio::buffers_begin(self->input_.data()),
                                              asio::buffers_begin(self->input_.data()) + size);
                             self->input_.consume(size);
                             // Parsing stops at the first character that is not a hex digit, so a
                             // chunk extension is ignored: "1a;x=1" gives 26.
                             const size_t chunk = std::strtoull(line.c_str(), nullptr, 16);
                             if (chunk == 0) {
                               self->ReadTrailers();
                             } else {
                               self->ReadChunkData(chunk);
                             }
                           });
  }

  void ReadChunkData(size_t chunk) {
    // The 2 extra bytes are the line break after the chunk's data. If the buffer already holds
    // them all, the minimum is 0 and the read completes without waiting for the peer. More than
    // needed may arrive; it stays buffered for the next size line.
    asio::async_read(socket_, input_, asio::transfer_at_least(input_.size() >= chunk + 2 ? 0 : chunk + 2 - input_.size()),
                     [self = shared_from_this(), chunk](boost::system::error_code error, size_t) {
                       if (error) return;
                       self->request_.body.append(asio::buffers_begin(self->input_.data()),
                                                  asio::buffers_begin(self->input_.data()) + chunk);
                       self->input_.consume(chunk + 2);
                       self->ReadChunkSize();
                     });
  }

  void ReadTrailers() {
    asio::async_read_until(socket_, input_, "\r\n",
                           [self = shared_from_this()](boost::system::error_code error, size_t size) {
                             if (error) return;
                             self->input_.consume(size);
                             // The size includes the line break, so 2 means an empty line, the end
                             // of the trailers. Trailer fields are dropped and do not reach the
                             // request's headers.
                             if (size == 2) {
                               self->Dispatch();
                             } else {
                               self->ReadTrailers();
                             }
                           });
  }

  // Records the request before the handler runs, so a handler sees its own request in the count,
  // and a waiting test may wake before any reply is sent. The handler runs on the server's only
  // thread: while it blocks, no other connection makes progress.
  void Dispatch() {
    server_->Record(request_);
    reply_ = server_->Find(request_.path)(request_);
    if (reply_.never_answer) {
      // Parked: the pending read keeps the session alive until the peer or
      // the server goes away.
      auto sink = std::make_shared<std::array<char, 1024>>();
      Park(sink);
      return;
    }
    if (reply_.drop_without_reply) {
      boost::system::error_code ignored;
      socket_.close(ignored);
      return;
    }
    // Raw bytes go out as they are, with no head added. Length framing and a body size of 0 make
    // the write's completion go straight to Finish, which adds no chunk terminator and closes.
    if (!reply_.raw.empty()) {
      reply_.framing = HttpReply::Framing::kLength;
      reply_.close = true;
      body_size_ = 0;
      sent_ = 0;
      Write(std::move(reply_.raw));
      return;
    }
    const bool head_only = request_.method == "HEAD";
    const uint64_t body_size = reply_.pattern_bytes ? reply_.pattern_bytes : reply_.body.size();
    std::string head = "HTTP/1.1 " + std::to_string(reply_.status) + " " +
                       (reply_.reason.empty() ? ReasonFor(reply_.status) : reply_.reason) + "\r\n";
    for (const auto& [name, value] : reply_.headers) head += name + ": " + value + "\r\n";
    switch (reply_.framing) {
      case HttpReply::Framing::kLength:
        head += "Content-Length: " + std::to_string(body_size) + "\r\n";
        break;
      case HttpReply::Framing::kChunked:
        head += "Transfer-Encoding: chunked\r\n";
        break;
      case HttpReply::Framing::kUntilClose:
        // With neither a length nor chunks, only the end of the connection marks the end of the
        // body.
        reply_.close = true;
        break;
    }
    if (reply_.close) head += "Connection: close\r\n";
    if (reply_.stall_in_head) {
      asio::async_write(socket_, asio::buffer(head),
                        [self = shared_from_this(), head](boost::system::error_code error, size_t) {
                          if (!error) self->Park(std::make_shared<std::array<char, 1024>>());
                        });
      return;
    }
    head += "\r\n";
    // A HEAD reply still announces the full Content-Length but sends no body bytes. A size of 0
    // also means that reset_after cannot cut it.
    body_size_ = head_only ? 0 : body_size;
    sent_ = 0;
    Write(std::move(head));
  }

  // Reads and discards until an error or the end of the stream, so the connection stays open and
  // silent.
  void Park(std::shared_ptr<std::array<char, 1024>> sink) {
    socket_.async_read_some(asio::buffer(*sink),
                            [self = shared_from_this(), sink](boost::system::error_code error, size_t) {
                              if (!error) self->Park(sink);
                            });
  }

  // Sends one piece and comes back through WriteMore once it is written, so pieces never overlap.
  // The bytes are moved to shared storage that lives until the write completes.
  void Write(std::string bytes) {
    auto data = std::make_shared<std::string>(std::move(bytes));
    asio::async_write(socket_, asio::buffer(*data),
                      [self = shared_from_this(), data](boost::system::error_code error, size_t) {
                        if (error) return;
                        // While sent_ is 0 only the head has gone out, so the first piece follows
                        // it at once. The pause comes after each body piece, the last one
                        // included.
                        if (self->reply_.drip.count() > 0 && self->sent_ > 0) {
                          self->timer_.expires_after(self->reply_.drip);
                          self->timer_.async_wait([self](boost::system::error_code waited) {
                            if (!waited) self->WriteMore();
                          });
                          return;
                        }
                        self->WriteMore();
                      });
  }

  // The next piece of the body, its framing, or the end of the reply.
  void WriteMore() {
    // A negative reset_after means no cut. With a body of 5000 bytes and reset_after 1200, the
    // limit is 1200 and Finish is told to break off; a value of 5000 or more ends the reply
    // normally.
    const uint64_t limit = reply_.reset_after >= 0
                               ? std::min<uint64_t>(body_size_, static_cast<uint64_t>(reply_.reset_after))
                               : body_size_;
    if (sent_ >= limit) {
      Finish(limit < body_size_);
      return;
    }
    const bool chunked = reply_.framing == HttpReply::Framing::kChunked;
    // A chunked body of 2500 bytes goes out as 1000, 1000 and 500. A dripped body uses drip_bytes
    // instead, chunked or not.
    const size_t piece =
        reply_.drip.count() > 0
            ? static_cast<size_t>(std::min<uint64_t>(limit - sent_, reply_.drip_bytes))
            : static_cast<size_t>(
                  std::min<uint64_t>(limit - sent_, chunked ? kChunkPiece : kPatternBlock));
    std::string out;
    if (chunked) {
      char size_line[32];
      // The chunk size line is in hex: a piece of 1000 bytes is announced as "3e8".
      std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece);
      out += size_line;
    }
    if (reply_.pattern_bytes) {
      const size_t at = out.size();
      out.resize(at + piece);
      // The pattern depends on the absolute position, so a reply that starts at an offset carries
      // the same bytes as that part of the full body.
      const uint64_t from = reply_.pattern_start + sent_;
      for (size_t i = 0; i < piece; ++i) out[at + i] = static_cast<char>(PatternByte(from + i));
    } else {
      out.append(reply_.body, static_cast<size_t>(sent_), piece);
    }
    if (chunked) out += "\r\n";
    // Counts body bytes only, without chunk framing, since it is compared with the body size and
    // used as an offset into the body.
    sent_ += piece;
    Write(std::move(out));
  }

  void Finish(bool reset) {
    boost::system::error_code ignored;
    if (reset) {
      // A linger time of zero makes close send a TCP reset; with cut_cleanly set, the socket is
      // closed in the ordinary way, short of the announced body.
      if (!reply_.cut_cleanly) socket_.set_option(asio::socket_base::linger(true, 0), ignored);
      socket_.close(ignored);
      return;
    }
    if (reply_.framing == HttpReply::Framing::kChunked && request_.method != "HEAD") {
      // The terminator's own completion leads through WriteMore back to Finish. With the framing
      // changed, that second pass goes on to close the connection or read the next request.
      reply_.framing = HttpReply::Framing::kLength;  // the terminator goes out once
      Write("0\r\n\r\n");
      return;
    }
    if (reply_.close) {
      socket_.shutdown(tcp::socket::shutdown_send, ignored);
      socket_.close(ignored);
      return;
    }
    // Keeps the connection open for another request, which is how a client's connection reuse can
    // be observed.
    ReadHead();
  }

  HttpTestServer::Impl* server_;  // not owned; outlives every session
  tcp::socket socket_;
  asio::steady_timer timer_{socket_.get_executor()};  // paces a dripped body
  asio::streambuf input_;
  HttpRequest request_;
  HttpReply reply_;
  uint64_t body_size_ = 0;
  uint64_t sent_ = 0;
};

}  // namespace

// Queues one accept at a time and renews it after each connection. It is defined here because it
// needs the complete Session type.
void HttpTestServer::Impl::Accept() {
  acceptor.async_accept([this](boost::system::error_code error, tcp::socket socket) {
    if (error) return;
    {
      std::lock_guard<std::mutex> lock(mutex);
      ++connections;
    }
    // Heads and bodies go out in separate writes; without this the second
    // waits for the peer's delayed acknowledgement.
    socket.set_option(tcp::no_delay(true), error);
    std::make_shared<Session>(this, std::move(socket))->Start();
    Accept();
  });
}

HttpTestServer::HttpTestServer() : impl_(std::make_unique<Impl>()) {
  // Port 0 lets the system pick a free port, so servers can run side by side. The chosen number is
  // known only after bind.
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  // The first accept must be queued before the thread starts: run returns as soon as there is no
  // work, and the thread would end.
  impl_->Accept();
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

HttpTestServer::~HttpTestServer() {
  // Stopping makes run return without finishing open connections, even parked ones, but a handler
  // that is already running must return before join does.
  impl_->io.stop();
  impl_->thread.join();
}

uint16_t HttpTestServer::port() const { return impl_->port; }

// The path is appended as it is, so it should begin with a slash.
std::string HttpTestServer::Url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + std::string(path);
}

// Replaces an earlier handler of the same path. The path is matched exactly and without the query,
// and routes can be changed while the server runs.
void HttpTestServer::Handle(std::string path, HttpHandler handler) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->routes[std::move(path)] = std::move(handler);
}

void HttpTestServer::Reply(std::string path, HttpReply reply) {
  // Each request gets its own copy of the reply, which the session then changes while sending.
  Handle(std::move(path), [reply](const HttpRequest&) { return reply; });
}

void HttpTestServer::Redirect(std::string path, int status, std::string location) {
  Reply(std::move(path), HttpReply{.status = status,
                                   .headers = {{"Location", std::move(location)}},
                                   .body = "moved"});
}

void HttpTestServer::Echo(std::string path) {
  Handle(std::move(path),
         [](const HttpRequest& request) { return HttpReply{.status = 200, .body = request.body}; });
}

// Returns a copy, so the caller can read it while further requests arrive.
std::vector<HttpRequest> HttpTestServer::Requests() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->requests;
}

size_t HttpTestServer::RequestCount() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->requests.size();
}

// The count is the total since the server started, not the number of new requests; if it is
// already reached, the call returns true at once. On a timeout it returns false.
bool HttpTestServer::WaitForRequests(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  return impl_->arrived.wait_for(lock, timeout, [&] { return impl_->requests.size() >= count; });
}

// Counts every connection accepted so far, closed ones included.
int HttpTestServer::ConnectionCount() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->connections;
}

}  // namespace orvex::testing
