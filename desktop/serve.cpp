#include "desktop/serve.h"

#include <httplib.h>
#include <sys/random.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>

#include "core/json/parse.h"
#include "core/json/write.h"
#include "desktop/app_config.h"
#include "desktop/assets/asset_table.h"
#include "desktop/bridge.h"
#include "desktop/task_pools.h"

namespace corv::desktop {
namespace {

using json::Value;

constexpr std::string_view kCookie = "corvantiline_token";
constexpr std::size_t kBodyLimit = 16 * 1024 * 1024;
constexpr std::size_t kHttpThreads = 256;

bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string cookie_value(const httplib::Request& req, std::string_view name) {
  const std::string header = req.get_header_value("Cookie");
  std::string_view rest = header;
  while (!rest.empty()) {
    const auto end = rest.find(';');
    std::string_view item = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    while (item.starts_with(' ')) item.remove_prefix(1);
    if (item.starts_with(name) && item.size() > name.size() && item[name.size()] == '=') {
      return std::string(item.substr(name.size() + 1));
    }
  }
  return {};
}

void send_error(httplib::Response& res, int status, std::string_view text) {
  res.status = status;
  std::string body = "{\"error\":";
  json::append_string(body, text);
  body += "}";
  res.set_content(body, "application/json");
}

// A body sent exactly as given, held alive by `owner` until sent. (The HTTP library compresses a body
// set as content whenever the client accepts it, at its slowest setting: for a peer on the loopback
// address that only costs time, and it would compress stored Brotli a second time.)
void send_as_is(httplib::Response& res, std::string_view bytes, std::string_view type, std::shared_ptr<const void> owner) {
  if (bytes.empty()) return res.set_content(std::string(), std::string(type));
  res.set_content_provider(bytes.size(), std::string(type),
                           [bytes, owner = std::move(owner)](size_t offset, size_t length, httplib::DataSink& sink) {
                             return sink.write(bytes.data() + offset, length);
                           });
}

void send_json(httplib::Response& res, std::string body) {
  auto held = std::make_shared<const std::string>(std::move(body));
  send_as_is(res, *held, "application/json", held);
}

// Connections get their own thread from a pool that grows on demand, so long streams and keep-alive
// connections cannot starve new requests.
class GrowingTaskQueue : public httplib::TaskQueue {
 public:
  GrowingTaskQueue() : pool_(std::make_unique<TaskPool>(2, kHttpThreads)) {}
  void enqueue(std::function<void()> fn) override { pool_->submit(std::move(fn), nullptr); }
  void shutdown() override { pool_.reset(); }

 private:
  std::unique_ptr<TaskPool> pool_;
};

// The lines of one streamed call, handed from the job's threads to the connection's thread.
struct StreamState {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> lines;
  bool finished = false;
  bool closed = false;  // the client went away

  bool push(std::string line, bool last) {
    std::lock_guard lock(mutex);
    if (closed) return false;
    lines.push_back(std::move(line));
    finished = finished || last;
    changed.notify_all();
    return true;
  }
};

std::string envelope(std::string_view type, std::string_view payload_json) {
  std::string line = "{\"type\":";
  json::append_string(line, type);
  line += ",\"payload\":";
  line += payload_json;
  line += "}\n";
  return line;
}

struct ParsedInvoke {
  std::string cmd;
  Payload payload;
};

// The body {"cmd": NAME, "args": ARGS} turned into the call the desktop page would make.
std::expected<ParsedInvoke, std::string> parse_invoke(const std::string& body) {
  auto parsed = json::parse(body);
  if (!parsed) return std::unexpected("invalid request body: " + parsed.error().display());
  if (!parsed->is_object()) return std::unexpected(std::string("invalid request body: expected an object"));
  auto cmd = parsed->find("cmd");
  if (cmd == parsed->end() || !cmd->is_string()) return std::unexpected(std::string("invalid request body: missing field `cmd`"));
  ParsedInvoke out;
  out.cmd = cmd->get<std::string>();
  Value args;
  if (auto found = parsed->find("args"); found != parsed->end()) args = std::move(*found);
  if (out.cmd == "project_sync_apply") {
    Value call = Value::object();
    if (!args.is_null()) call["request"] = std::move(args);
    out.payload.value = std::move(call);
  } else if (args.is_null()) {
    out.payload.value = Value::object();
  } else {
    out.payload.value = camel_case_top_level(std::move(args));
  }
  // The stream (or, for /invoke, a channel nobody reads) stands in for the page's progress channel.
  if (out.payload.value->is_object() && (out.cmd == "project_sync_apply" || out.cmd == "files_rescan")) {
    (*out.payload.value)["onProgress"] = "__CHANNEL__:0";
  }
  return out;
}

}  // namespace

struct BrowserServer::Impl {
  Bridge& bridge;
  std::string token;
  httplib::Server server;
  int port = -1;

  Impl(Bridge& b, std::string t) : bridge(b), token(std::move(t)) {}

  std::string own_origin() const { return "http://127.0.0.1:" + std::to_string(port); }

  bool host_ok(const httplib::Request& req) const { return req.get_header_value("Host") == "127.0.0.1:" + std::to_string(port); }

  // Decides access before any handler runs.
  httplib::Server::HandlerResponse gate(const httplib::Request& req, httplib::Response& res) {
    if (!host_ok(req)) return refuse(res, "forbidden host");
    const bool endpoint = req.path == "/invoke" || req.path == "/invoke/stream";
    if (endpoint && req.get_header_value("Origin") != own_origin()) return refuse(res, "forbidden origin");
    const bool page_with_token = req.method == "GET" && req.has_param("token") && same_secret(req.get_param_value("token"), token);
    if (!page_with_token && !same_secret(cookie_value(req, kCookie), token)) return refuse(res, "forbidden");
    return httplib::Server::HandlerResponse::Unhandled;
  }

  static httplib::Server::HandlerResponse refuse(httplib::Response& res, std::string_view text) {
    send_error(res, 403, text);
    return httplib::Server::HandlerResponse::Handled;
  }

  void serve_page(const httplib::Request& req, httplib::Response& res) {
    auto asset = assets::serve_asset(req.path);
    if (!asset) return send_error(res, 404, "not found");
    const bool as_brotli = assets::accepts_brotli(req.get_header_value("Accept-Encoding"));
    std::shared_ptr<const std::string> decoded;
    if (!as_brotli && !(decoded = assets::decoded_bytes(*asset))) return send_error(res, 500, "asset unreadable");
    if (req.has_param("token")) {
      res.set_header("Set-Cookie", std::string(kCookie) + "=" + token + "; Path=/; HttpOnly; SameSite=Strict");
    }
    if (asset->is_html) res.set_header("Content-Security-Policy", content_security_policy());
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Cache-Control", "no-store");
    res.set_header("Vary", "Accept-Encoding");
    if (as_brotli) {
      res.set_header("Content-Encoding", "br");
      const std::span<const unsigned char> stored = asset->brotli;
      send_as_is(res, {reinterpret_cast<const char*>(stored.data()), stored.size()}, asset->content_type, nullptr);
    } else {
      send_as_is(res, *decoded, asset->content_type, decoded);
    }
  }

  void invoke(const httplib::Request& req, httplib::Response& res) {
    auto parsed = parse_invoke(req.body);
    if (!parsed) return send_error(res, 400, parsed.error());
    auto answer = std::make_shared<std::promise<Answer>>();
    auto future = answer->get_future();
    Call call{parsed->cmd, std::move(parsed->payload), "main", true,
              [](std::uint64_t) { return ChannelSend([](std::string) { return true; }); },
              [answer](Answer a) { answer->set_value(std::move(a)); }};
    bridge.invoke(std::move(call));
    Answer outcome = future.get();
    if (!outcome) return send_error(res, status_for_failure(outcome.error()), outcome.error());
    send_json(res, std::move(*outcome));
  }

  void invoke_stream(const httplib::Request& req, httplib::Response& res) {
    auto parsed = parse_invoke(req.body);
    if (!parsed) return send_error(res, 400, parsed.error());
    auto state = std::make_shared<StreamState>();
    Call call{parsed->cmd, std::move(parsed->payload), "main", true,
              [state](std::uint64_t) {
                return ChannelSend([state](std::string text) { return state->push(envelope("progress", text), false); });
              },
              [state](Answer a) {
                if (a) {
                  state->push(envelope("result", *a), true);
                } else {
                  std::string text;
                  json::append_string(text, a.error());
                  state->push(envelope("error", text), true);
                }
              }};
    bridge.invoke(std::move(call));
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider("application/x-ndjson", [state](size_t, httplib::DataSink& sink) {
      std::unique_lock lock(state->mutex);
      state->changed.wait(lock, [&] { return !state->lines.empty() || state->finished; });
      while (!state->lines.empty()) {
        std::string line = std::move(state->lines.front());
        state->lines.pop_front();
        lock.unlock();
        const bool sent = sink.write(line.data(), line.size());
        lock.lock();
        if (!sent) {
          state->closed = true;  // the job carries on; its further messages are dropped
          return false;
        }
      }
      if (state->finished) sink.done();
      return true;
    }, [state](bool) {
      std::lock_guard lock(state->mutex);
      state->closed = true;
    });
  }
};

BrowserServer::BrowserServer(Bridge& bridge, std::string token) : impl_(std::make_unique<Impl>(bridge, std::move(token))) {
  auto& server = impl_->server;
  Impl* impl = impl_.get();
  server.new_task_queue = [] { return new GrowingTaskQueue(); };
  server.set_payload_max_length(kBodyLimit);
  server.set_tcp_nodelay(true);
  // Idle connections stay open long enough that a client never sends on one the server is closing.
  server.set_keep_alive_timeout(60);
  server.set_keep_alive_max_count(10000);
  server.set_pre_routing_handler([impl](const httplib::Request& req, httplib::Response& res) { return impl->gate(req, res); });
  server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.body.empty()) send_error(res, res.status, res.status == 413 ? "request body is too large" : "request refused");
  });
  server.Post("/invoke", [impl](const httplib::Request& req, httplib::Response& res) { impl->invoke(req, res); });
  server.Post("/invoke/stream", [impl](const httplib::Request& req, httplib::Response& res) { impl->invoke_stream(req, res); });
  server.Get(".*", [impl](const httplib::Request& req, httplib::Response& res) { impl->serve_page(req, res); });
}

BrowserServer::~BrowserServer() = default;

int BrowserServer::bind(int port) {
  if (port == 0) {
    impl_->port = impl_->server.bind_to_any_port("127.0.0.1");
  } else {
    impl_->port = impl_->server.bind_to_port("127.0.0.1", port) ? port : -1;
  }
  return impl_->port;
}

void BrowserServer::listen() { impl_->server.listen_after_bind(); }
void BrowserServer::stop() { impl_->server.stop(); }

std::string BrowserServer::address() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + "/?token=" + impl_->token;
}

std::string random_token() {
  unsigned char bytes[32];
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (n > 0) filled += static_cast<std::size_t>(n);
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

int status_for_failure(const std::string& text) {
  if (text.starts_with("Command ") && text.ends_with(" not found")) return 404;
  if (text.starts_with("Command ") && text.ends_with(" not allowed by ACL")) return 403;
  if (text.starts_with("internal error: ") || (text.starts_with("task ") && text.find(" panicked") != std::string::npos)) {
    return 500;
  }
  return 400;
}

}  // namespace corv::desktop
