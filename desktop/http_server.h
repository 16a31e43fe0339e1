#pragma once

// A small HTTP/1.1 server on the loopback address for browser mode. It is event-driven (a few I/O
// threads serve every connection), so an idle or slow peer costs a socket and a bounded buffer, never
// a thread. Every request is bounded before anything is allocated for it:
//
//   - the request line and headers together: `Limits::header_bytes`, else 431 and the connection closes;
//   - the headers must be complete within `Limits::header_deadline` of the connection's first byte (of
//     the accept for a new connection), else the connection closes;
//   - the body, whatever its transfer encoding (chunked included): the bound the handler names for the
//     admitted request (`Handler::body_limit`), by default `Limits::body_bytes`, else 413; a declared
//     length over it is refused before any of the body is read;
//   - a malformed request (a negative or repeated Content-Length, a bad chunk header, ...) is 400;
//   - at most `Limits::max_connections` connections: beyond that the oldest connection that never had
//     a request admitted gives way to the newcomer, or, when every connection has, the newcomer is
//     turned away; the one turned away is answered 503 with `Retry-After: 1` and closed.
//
// Pipelined requests are answered in order. A refusal that leaves body bytes unread closes the
// connection after a short lingering drain, so the peer still reads the answer.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corv::desktop::http {

struct Limits {
  std::size_t header_bytes = 64 * 1024;
  // The body of a request whose handler names no bound of its own.
  std::size_t body_bytes = 16 * 1024 * 1024;
  std::chrono::milliseconds header_deadline = std::chrono::seconds(10);
  // From the end of the headers to the end of the body.
  std::chrono::milliseconds body_deadline = std::chrono::seconds(60);
  // A kept-alive connection waits this long for the next request's first byte.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(60);
  std::size_t max_connections = 512;
};

struct Request {
  std::string method;
  std::string target;  // as sent
  std::string path;    // the target's path, percent-decoded
  std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first query value of `name`, if any.
  std::optional<std::string> query_value(std::string_view name) const;
  // The first value of header `name` (compared without case), "" when missing.
  std::string header(std::string_view name) const;
  std::size_t header_count(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  // Sent as it is (no compression); `owner` keeps the bytes alive until they are written.
  std::string_view body;
  std::shared_ptr<const void> owner;
};

// A response body sent as chunks as they come. push() may be called from any thread; it returns false
// once the peer has gone (later data is dropped). The response ends with the push marked `last`.
class ChunkedOutput {
 public:
  virtual ~ChunkedOutput() = default;
  virtual bool push(std::string data, bool last) = 0;
  // One chunk whose data is `parts` one after another, each sent from its own string without being
  // joined first (a large answer between a small head and tail is not copied).
  virtual bool push_parts(std::vector<std::string> parts, bool last) = 0;
};

// One request's answer. Exactly one of respond() and respond_chunked() is called, from any thread.
class Exchange {
 public:
  virtual ~Exchange() = default;
  virtual void respond(Response response) = 0;
  // Sends `head` (its body ignored) with chunked transfer coding; feed the body through the result.
  virtual std::shared_ptr<ChunkedOutput> respond_chunked(Response head) = 0;
};

struct Handler {
  // Decides from the request line and headers alone (the body is still unread); a response refuses the
  // request and nothing else runs for it.
  std::function<std::optional<Response>(const Request&)> admit;
  // The body bound of an admitted request, decided from its request line and headers; when empty,
  // or for a request refused by admit, Limits::body_bytes.
  std::function<std::size_t(const Request&)> body_limit;
  // Serves an admitted request whose body has been read in full.
  std::function<void(Request, std::shared_ptr<Exchange>)> serve;
};

// A response whose body is the JSON {"error": text}.
Response error_response(int status, std::string_view text);

class Server {
 public:
  Server(Handler handler, Limits limits = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds 127.0.0.1:`port` (0: a free port); the port bound, or -1.
  int bind(int port);
  // Serves on `threads` I/O threads (the caller's among them) until stop().
  void run(unsigned threads = 4);
  void stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace corv::desktop::http
