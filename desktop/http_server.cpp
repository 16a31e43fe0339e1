#include "desktop/http_server.h"

// Asio's headers use std::exchange without including <utility> themselves.
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <atomic>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>

#include "core/json/write.h"

namespace corv::desktop::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr std::size_t kReadChunk = 16 * 1024;
// Writing one answer (or one batch of stream lines) to a peer that does not read ends the connection.
constexpr auto kWriteTimeout = 60s;
constexpr std::string_view kChunkEnd = "\r\n";
constexpr std::string_view kLastChunk = "0\r\n\r\n";
// After a refusal that left body bytes unread: what is left is read and dropped before the close, so
// the peer sees the answer instead of a reset (a close with unread bytes resets the connection, and a
// reset drops the answer from the peer's receive queue if the peer has not read it yet). The lingering
// ends once the peer has been silent for a moment, when the queue is empty and the close is an orderly
// one, or at the latest after a fixed time or budget of bytes.
constexpr auto kLingerTime = 2s;
constexpr auto kLingerIdle = 200ms;
constexpr std::size_t kLingerBytes = std::size_t{1} << 30;

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" decoded; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
      i += 2;
    } else {
      out += plus_is_space && c == '+' ? ' ' : c;
    }
  }
  return out;
}

void split_target(Request& request) {
  const std::string_view target = request.target;
  const auto mark = target.find('?');
  request.path = percent_decode(target.substr(0, mark), false);
  if (mark == std::string_view::npos) return;
  std::string_view rest = target.substr(mark + 1);
  while (!rest.empty()) {
    const auto end = rest.find('&');
    const std::string_view item = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (item.empty()) continue;
    const auto eq = item.find('=');
    request.query.emplace_back(percent_decode(item.substr(0, eq), true),
                               eq == std::string_view::npos ? std::string() : percent_decode(item.substr(eq + 1), true));
  }
}

std::string status_line(int status) {
  const auto reason = bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(status)));
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason.empty() ? "Unknown" : reason) + "\r\n";
}

// 413 with the bound in its text, so the page's error says what the limit is.
Response body_too_large(std::size_t limit) {
  constexpr std::size_t kMiB = 1024 * 1024;
  const std::string bound =
      limit % kMiB == 0 ? std::to_string(limit / kMiB) + " MiB" : std::to_string(limit) + " bytes";
  return error_response(413, "request body is too large (the limit is " + bound + ")");
}

// Whether `ec` is the parser's verdict on the request (as opposed to the connection failing).
bool is_parse_error(const beast::error_code& ec) { return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category(); }

}  // namespace

std::optional<std::string> Request::query_value(std::string_view name) const {
  for (const auto& [key, value] : query) {
    if (key == name) return value;
  }
  return std::nullopt;
}

std::string Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return {};
}

std::size_t Request::header_count(std::string_view name) const {
  std::size_t n = 0;
  for (const auto& entry : headers) n += iequals(entry.first, name) ? 1 : 0;
  return n;
}

Response error_response(int status, std::string_view text) {
  auto body = std::make_shared<std::string>("{\"error\":");
  json::append_string(*body, text);
  *body += "}";
  Response response;
  response.status = status;
  response.content_type = "application/json";
  response.body = *body;
  response.owner = std::move(body);
  return response;
}

namespace {

struct ServerState {
  Handler handler;
  Limits limits;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  asio::steady_timer retry{ioc};
  std::atomic<std::size_t> connections{0};
  // Connections that have not yet had a request admitted, oldest first (some may have ended or been
  // admitted since). At the connection limit the oldest of them gives way to the newcomer, so
  // connections that never prove themselves cannot keep a client out.
  std::mutex unproven_mutex;
  std::deque<std::weak_ptr<class Connection>> unproven;

  ServerState(Handler h, Limits l) : handler(std::move(h)), limits(l) {}
  void accept();
  // Turns away the oldest connection that never had a request admitted; false when there is none.
  bool evict_oldest_unproven();
};

class Connection;

class ChunkedStream final : public ChunkedOutput {
 public:
  bool push(std::string data, bool last) override {
    std::vector<std::string> parts;
    parts.push_back(std::move(data));
    return push_parts(std::move(parts), last);
  }

  bool push_parts(std::vector<std::string> parts, bool last) override {
    std::function<void()> wake;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      pending_.push_back(std::move(parts));
      finished_ = finished_ || last;
      wake = wake_;
    }
    if (wake) wake();
    return true;
  }

  void set_wake(std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    wake_ = std::move(wake);
  }
  // Everything pushed so far, and whether the last push was among it.
  std::pair<std::deque<std::vector<std::string>>, bool> take() {
    std::lock_guard lock(mutex_);
    return {std::exchange(pending_, {}), finished_};
  }
  // The peer is gone or the body ended: further pushes are refused, the connection is released.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    pending_.clear();
    wake_ = nullptr;
  }

 private:
  std::mutex mutex_;
  std::deque<std::vector<std::string>> pending_;  // one entry per chunk
  bool finished_ = false;
  bool closed_ = false;
  std::function<void()> wake_;
};

// One connection. Every member is used on the connection's strand only.
class Connection final : public Exchange, public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, ServerState& server)
      : server_(server), stream_(std::move(socket)), buffer_(server.limits.header_bytes + kReadChunk) {
    ++server_.connections;
  }
  ~Connection() override { --server_.connections; }

  void start() {
    {
      std::lock_guard lock(server_.unproven_mutex);
      auto& unproven = server_.unproven;
      while (!unproven.empty()) {
        const auto oldest = unproven.front().lock();
        if (oldest && !oldest->proven()) break;
        unproven.pop_front();
      }
      unproven.push_back(weak_from_this());
    }
    // On the connection's strand, like everything after it (an eviction may already be on its way).
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->begin_request(true); });
  }

  bool proven() const { return proven_.load(); }
  // Turns the connection away from any thread: a request still being read is answered 503 with a
  // Retry-After, so a client that was pushed out by the connection cap sees why.
  void turn_away() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] { self->answer_busy(); });
  }
  // A connection over the cap, turned away as soon as it is accepted.
  void start_turned_away() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->answer_busy(); });
  }

  void respond(Response response) override {
    asio::post(stream_.get_executor(), [self = shared_from_this(), response = std::move(response)]() mutable {
      self->write_response(std::move(response));
    });
  }

  std::shared_ptr<ChunkedOutput> respond_chunked(Response head) override {
    auto out = std::make_shared<ChunkedStream>();
    auto self = shared_from_this();
    out->set_wake([self] { asio::post(self->stream_.get_executor(), [self] { self->drain_chunks(); }); });
    asio::post(stream_.get_executor(), [self, out, head = std::move(head)]() mutable {
      self->answering_ = true;
      self->chunked_ = out;
      self->writing_ = true;
      auto text = std::make_shared<std::string>(self->head_text(head, std::nullopt));
      self->stream_.expires_after(kWriteTimeout);
      asio::async_write(self->stream_, asio::buffer(*text), [self, text](beast::error_code ec, std::size_t) {
        self->writing_ = false;
        if (ec) return self->abandon_chunks();
        self->drain_chunks();
      });
    });
    return out;
  }

 private:
  // `fresh`: the connection was just accepted, so its header deadline runs from now; a kept-alive one
  // first waits for the next request's first byte.
  void begin_request(bool fresh) {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(server_.limits.header_bytes));
    // The request's own bound is known only once it is admitted (on_header); a declared length is
    // checked against it there, before any of the body is read.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    request_ = Request();
    head_only_ = false;
    if (fresh || buffer_.size() > 0) return read_header();
    stream_.expires_after(server_.limits.idle_timeout);
    stream_.async_read_some(buffer_.prepare(kReadChunk), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      if (self->turned_away_) return;
      if (ec) return self->close();
      self->buffer_.commit(n);
      self->read_header();
    });
  }

  void read_header() {
    stream_.expires_after(server_.limits.header_deadline);
    bhttp::async_read_header(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->on_header(ec);
    });
  }

  void answer_busy() {
    // Admitted meanwhile: it stays (the cap is passed by one until it ends).
    if (proven_.load()) return;
    // Already answering (a refusal) or done: nothing more to say.
    if (turned_away_ || answering_ || !stream_.socket().is_open()) return close();
    turned_away_ = true;
    beast::error_code ignored;
    stream_.socket().cancel(ignored);
    Response busy = error_response(503, "the server is busy: too many connections; try again shortly");
    busy.headers.emplace_back("Retry-After", "1");
    refuse(std::move(busy));
  }

  void on_header(beast::error_code ec) {
    if (turned_away_) return;
    if (ec) return on_read_error(ec);
    const auto& message = parser_->get();
    request_.method = std::string(message.method_string());
    request_.target = std::string(message.target());
    for (const auto& field : message) request_.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    split_target(request_);
    keep_alive_ = message.keep_alive();
    head_only_ = request_.method == "HEAD";
    if (auto refusal = server_.handler.admit(request_)) return refuse(std::move(*refusal));
    body_limit_ = server_.handler.body_limit ? server_.handler.body_limit(request_) : server_.limits.body_bytes;
    if (const auto declared = parser_->content_length(); declared && *declared > body_limit_) {
      return refuse(body_too_large(body_limit_));
    }
    parser_->body_limit(body_limit_);
    proven_.store(true);
    if (parser_->is_done()) return serve();
    if (iequals(request_.header("Expect"), "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      stream_.expires_after(kWriteTimeout);
      return asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                               [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                 if (ec) return self->close();
                                 self->read_body();
                               });
    }
    read_body();
  }

  void read_body() {
    stream_.expires_after(server_.limits.body_deadline);
    bhttp::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->on_read_error(ec);
      self->request_.body = std::move(self->parser_->get().body());
      self->serve();
    });
  }

  void on_read_error(beast::error_code ec) {
    if (turned_away_) return;
    if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
      return refuse(error_response(431, "request header fields are too large"));
    }
    if (ec == bhttp::error::body_limit) return refuse(body_too_large(body_limit_));
    // A peer that closed or stalled gets no answer; a request the parser refused gets 400.
    if (!is_parse_error(ec) || ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) return close();
    refuse(error_response(400, "malformed request: " + ec.message()));
  }

  void serve() {
    stream_.expires_never();
    try {
      server_.handler.serve(std::move(request_), shared_from_this());
    } catch (const std::exception& e) {
      write_response(error_response(500, std::string("internal error: ") + e.what()));
    }
  }

  // An answer after which the connection closes: what is left of the request is never read.
  void refuse(Response response) {
    keep_alive_ = false;
    write_response(std::move(response));
  }

  std::string head_text(const Response& response, std::optional<std::size_t> length) const {
    std::string head = status_line(response.status);
    if (!response.content_type.empty()) head += "Content-Type: " + response.content_type + "\r\n";
    for (const auto& [name, value] : response.headers) head += name + ": " + value + "\r\n";
    head += length ? "Content-Length: " + std::to_string(*length) + "\r\n" : std::string("Transfer-Encoding: chunked\r\n");
    if (!keep_alive_) head += "Connection: close\r\n";
    head += "\r\n";
    return head;
  }

  void write_response(Response response) {
    answering_ = true;
    const bool head_only = head_only_;
    auto held = std::make_shared<std::pair<std::string, Response>>(head_text(response, response.body.size()), std::move(response));
    std::array<asio::const_buffer, 2> buffers{asio::buffer(held->first),
                                              head_only ? asio::const_buffer() : asio::buffer(held->second.body.data(), held->second.body.size())};
    stream_.expires_after(kWriteTimeout);
    asio::async_write(stream_, buffers, [self = shared_from_this(), held](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      self->after_response();
    });
  }

  void drain_chunks() {
    if (!chunked_ || writing_) return;
    auto [chunks, finished] = chunked_->take();
    if (chunks.empty() && !finished) return;
    // The chunks' data go out from the strings they came in; only the framing is written here.
    struct Held {
      std::deque<std::vector<std::string>> chunks;
      std::vector<std::string> frames;
      std::vector<asio::const_buffer> buffers;
    };
    auto held = std::make_shared<Held>();
    held->chunks = std::move(chunks);
    held->frames.reserve(held->chunks.size() + 1);
    for (const auto& parts : held->chunks) {
      std::size_t size = 0;
      for (const auto& part : parts) size += part.size();
      if (size == 0) continue;
      char head[24];
      std::snprintf(head, sizeof head, "%zx\r\n", size);
      held->frames.emplace_back(head);
      held->buffers.push_back(asio::buffer(held->frames.back()));
      for (const auto& part : parts) {
        if (!part.empty()) held->buffers.push_back(asio::buffer(part));
      }
      held->buffers.push_back(asio::buffer(kChunkEnd.data(), kChunkEnd.size()));
    }
    if (finished) held->buffers.push_back(asio::buffer(kLastChunk.data(), kLastChunk.size()));
    writing_ = true;
    stream_.expires_after(kWriteTimeout);
    asio::async_write(stream_, held->buffers, [self = shared_from_this(), held, finished](beast::error_code ec, std::size_t) {
      self->writing_ = false;
      if (ec) return self->abandon_chunks();
      if (!finished) return self->drain_chunks();
      self->chunked_->close();
      self->chunked_.reset();
      self->after_response();
    });
  }

  void abandon_chunks() {
    if (chunked_) chunked_->close();
    chunked_.reset();
    close();
  }

  void after_response() {
    answering_ = false;
    if (keep_alive_) return begin_request(false);
    linger_close();
  }

  void linger_close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    buffer_.clear();
    linger_until_ = std::chrono::steady_clock::now() + kLingerTime;
    linger_read();
  }

  void linger_read() {
    const auto left = linger_until_ - std::chrono::steady_clock::now();
    if (left <= decltype(left)::zero()) return close();
    stream_.expires_after(std::min<std::chrono::steady_clock::duration>(left, kLingerIdle));
    stream_.async_read_some(buffer_.prepare(kReadChunk), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      self->lingered_ += n;
      if (ec || self->lingered_ > kLingerBytes) return self->close();
      self->linger_read();
    });
  }

  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  ServerState& server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  Request request_;
  bool keep_alive_ = true;
  bool head_only_ = false;  // the request (moved to the handler by now) was HEAD: no body goes out
  bool writing_ = false;
  std::shared_ptr<ChunkedStream> chunked_;
  std::size_t lingered_ = 0;
  std::chrono::steady_clock::time_point linger_until_;
  std::size_t body_limit_ = 0;  // the admitted request's body bound
  std::atomic<bool> proven_{false};
  bool answering_ = false;    // a response is being written
  bool turned_away_ = false;  // answered 503 for the connection cap; reads in flight are dropped
};

void ServerState::accept() {
  acceptor.async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
    if (!acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors, most likely: try again shortly rather than spin.
      retry.expires_after(50ms);
      return retry.async_wait([this](beast::error_code) { accept(); });
    }
    // At the cap the oldest connection that never had a request admitted gives way; when every
    // connection has, the newcomer is turned away. Either way the one turned away is answered 503.
    const bool full = connections.load() >= limits.max_connections;
    auto connection = std::make_shared<Connection>(std::move(socket), *this);
    if (full && !evict_oldest_unproven()) {
      connection->start_turned_away();
    } else {
      connection->start();
    }
    accept();
  });
}

bool ServerState::evict_oldest_unproven() {
  std::lock_guard lock(unproven_mutex);
  while (!unproven.empty()) {
    auto oldest = unproven.front().lock();
    unproven.pop_front();
    if (oldest && !oldest->proven()) {
      oldest->turn_away();
      return true;
    }
  }
  return false;
}

}  // namespace

struct Server::Impl : ServerState {
  using ServerState::ServerState;
};

Server::Server(Handler handler, Limits limits) : impl_(std::make_shared<Impl>(std::move(handler), limits)) {}

Server::~Server() { stop(); }

int Server::bind(int port) {
  beast::error_code ec;
  auto& acceptor = impl_->acceptor;
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return -1;
  return acceptor.local_endpoint(ec).port();
}

void Server::run(unsigned threads) {
  impl_->accept();
  std::vector<std::jthread> helpers;
  for (unsigned i = 1; i < threads; ++i) helpers.emplace_back([impl = impl_] { impl->ioc.run(); });
  impl_->ioc.run();
}

void Server::stop() {
  asio::post(impl_->ioc, [impl = impl_] {
    beast::error_code ignored;
    impl->acceptor.close(ignored);
  });
  impl_->ioc.stop();
}

}  // namespace corv::desktop::http
