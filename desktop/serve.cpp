#include "desktop/serve.h"

#include <sys/random.h>

#include <cstdio>

#include "core/json/parse.h"
#include "core/json/write.h"
#include "desktop/app_config.h"
#include "desktop/assets/asset_table.h"
#include "desktop/bridge.h"
#include "desktop/command_table.h"
#include "desktop/http_server.h"

namespace corv::desktop {
namespace {

using json::Value;

// The page sends the token in this header on every call; no cookie ever carries it, so the browser
// hands it to no other listener on the loopback address.
constexpr std::string_view kTokenHeader = "X-Corvantiline-Token";

bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

http::Response json_response(std::string body) {
  auto held = std::make_shared<const std::string>(std::move(body));
  http::Response response;
  response.content_type = "application/json";
  response.body = *held;
  response.owner = std::move(held);
  return response;
}

// The head {"type":TYPE,"payload": of a stream line; the payload and kEnvelopeTail follow it.
std::string envelope_head(std::string_view type) {
  std::string head = "{\"type\":";
  json::append_string(head, type);
  head += ",\"payload\":";
  return head;
}

constexpr std::string_view kEnvelopeTail = "}\n";

// One stream line {"type":TYPE,"payload":PAYLOAD} as one chunk, the payload sent from its own string.
bool push_envelope(http::ChunkedOutput& out, std::string_view type, std::string payload_json, bool last) {
  std::vector<std::string> parts;
  parts.reserve(3);
  parts.push_back(envelope_head(type));
  parts.push_back(std::move(payload_json));
  parts.emplace_back(kEnvelopeTail);
  return out.push_parts(std::move(parts), last);
}

bool is_endpoint(std::string_view path) { return path == "/invoke" || path == "/invoke/stream"; }

// /invoke carries whole documents: a large deployment-metadata save runs to tens of megabytes, and
// most bodies are then parsed into a value tree several times their size, so the bound also bounds that.
// Every other request keeps the server's default bound.
constexpr std::size_t kInvokeBodyBytes = std::size_t{128} * 1024 * 1024;

struct ParsedInvoke {
  std::string cmd;
  Payload payload;
};

// The call the desktop page would make with NAME and ARGS (null: none).
ParsedInvoke call_of(std::string cmd, Value args) {
  ParsedInvoke out;
  out.cmd = std::move(cmd);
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

// The body {"cmd": NAME, "args": ARGS} turned into the call the desktop page would make. The body is
// read member by member: the arguments of a command that takes them as text go on unread (a whole
// metadata document is then read once, by its command); any other command's are parsed.
std::expected<ParsedInvoke, std::string> parse_invoke(const std::string& body) {
  auto members = json::root_member_texts(body);
  if (!members) {
    auto parsed = json::parse(body);
    if (!parsed) return std::unexpected("invalid request body: " + parsed.error().display());
    return std::unexpected(std::string("invalid request body: expected an object"));
  }
  // A repeated member counts with its last value, as in a parsed object.
  std::optional<std::string_view> cmd_text;
  std::optional<std::string_view> args_text;
  for (const auto& member : *members) {
    if (member.key == "cmd") cmd_text = member.text;
    if (member.key == "args") args_text = member.text;
  }
  auto cmd = cmd_text ? json::parse(*cmd_text) : std::expected<Value, json::ParseError>(Value());
  if (!cmd || !cmd->is_string()) return std::unexpected(std::string("invalid request body: missing field `cmd`"));
  std::string name = cmd->get<std::string>();
  if (args_text && args_text->starts_with('{') && takes_args_text(name)) {
    ParsedInvoke out;
    out.cmd = std::move(name);
    out.payload.text = std::string(*args_text);
    return out;
  }
  Value args;
  if (args_text) {
    auto parsed = json::parse(*args_text);
    if (!parsed) return std::unexpected("invalid request body: " + parsed.error().display());
    args = std::move(*parsed);
  }
  return call_of(std::move(name), std::move(args));
}

}  // namespace

struct BrowserServer::Impl {
  Bridge& bridge;
  std::string token;
  int port = -1;
  http::Server server;

  Impl(Bridge& b, std::string t)
      : bridge(b),
        token(std::move(t)),
        server(http::Handler{[this](const http::Request& req) { return admit(req); },
                             [](const http::Request& req) {
                               return req.path == "/invoke" ? kInvokeBodyBytes : http::Limits().body_bytes;
                             },
                             [this](http::Request req, std::shared_ptr<http::Exchange> exchange) {
                               serve(std::move(req), std::move(exchange));
                             }}) {}

  std::string own_origin() const { return "http://127.0.0.1:" + std::to_string(port); }

  // Decides access before anything of the request runs or its body is read.
  std::optional<http::Response> admit(const http::Request& req) const {
    if (req.header_count("Host") != 1 || req.header("Host") != "127.0.0.1:" + std::to_string(port)) {
      return http::error_response(403, "forbidden host");
    }
    const bool endpoint = is_endpoint(req.path);
    if (endpoint && (req.header_count("Origin") != 1 || req.header("Origin") != own_origin())) {
      return http::error_response(403, "forbidden origin");
    }
    if (endpoint && (req.header_count(kTokenHeader) != 1 || !same_secret(req.header(kTokenHeader), token))) {
      return http::error_response(403, "forbidden");
    }
    const bool page = req.method == "GET" || req.method == "HEAD";
    if (endpoint ? req.method != "POST" : !page) return http::error_response(404, "not found");
    return std::nullopt;
  }

  void serve(http::Request req, std::shared_ptr<http::Exchange> exchange) {
    if (req.path == "/invoke") return invoke(req, std::move(exchange));
    if (req.path == "/invoke/stream") return invoke_stream(req, std::move(exchange));
    exchange->respond(page_response(req));
  }

  http::Response page_response(const http::Request& req) const {
    auto asset = assets::serve_asset(req.path);
    if (!asset) return http::error_response(404, "not found");
    const bool as_brotli = assets::accepts_brotli(req.header("Accept-Encoding"));
    std::shared_ptr<const std::string> decoded;
    if (!as_brotli && !(decoded = assets::decoded_bytes(*asset))) return http::error_response(500, "asset unreadable");
    http::Response res;
    res.content_type = std::string(asset->content_type);
    if (asset->is_html) res.headers.emplace_back("Content-Security-Policy", content_security_policy());
    // The first page address carries the token: no request of the page names it to anyone.
    res.headers.emplace_back("Referrer-Policy", "no-referrer");
    res.headers.emplace_back("X-Content-Type-Options", "nosniff");
    res.headers.emplace_back("Cache-Control", "no-store");
    res.headers.emplace_back("Vary", "Accept-Encoding");
    if (as_brotli) {
      // The stored bytes live in read-only data for the life of the process.
      res.headers.emplace_back("Content-Encoding", "br");
      res.body = {reinterpret_cast<const char*>(asset->brotli.data()), asset->brotli.size()};
    } else {
      res.body = *decoded;
      res.owner = std::move(decoded);
    }
    return res;
  }

  void invoke(const http::Request& req, std::shared_ptr<http::Exchange> exchange) {
    auto parsed = parse_invoke(req.body);
    if (!parsed) return exchange->respond(http::error_response(400, parsed.error()));
    Call call{parsed->cmd, std::move(parsed->payload), "main", true,
              [](std::uint64_t) { return ChannelSend([](std::string) { return true; }); },
              [exchange](Answer a) {
                exchange->respond(a ? json_response(std::move(*a)) : http::error_response(status_for_failure(a.error()), a.error()));
              }};
    bridge.invoke(std::move(call));
  }

  void invoke_stream(const http::Request& req, std::shared_ptr<http::Exchange> exchange) {
    auto parsed = parse_invoke(req.body);
    if (!parsed) return exchange->respond(http::error_response(400, parsed.error()));
    http::Response head;
    head.content_type = "application/x-ndjson";
    head.headers.emplace_back("Cache-Control", "no-store");
    // The job carries on when the client goes away; its further messages are dropped.
    std::shared_ptr<http::ChunkedOutput> out = exchange->respond_chunked(std::move(head));
    Call call{parsed->cmd, std::move(parsed->payload), "main", true,
              [out](std::uint64_t) {
                return ChannelSend([out](std::string text) { return push_envelope(*out, "progress", std::move(text), false); });
              },
              [out](Answer a) {
                if (a) {
                  push_envelope(*out, "result", std::move(*a), true);
                } else {
                  std::string text;
                  json::append_string(text, a.error());
                  push_envelope(*out, "error", std::move(text), true);
                }
              }};
    bridge.invoke(std::move(call));
  }
};

BrowserServer::BrowserServer(Bridge& bridge, std::string token) : impl_(std::make_unique<Impl>(bridge, std::move(token))) {}

BrowserServer::~BrowserServer() = default;

int BrowserServer::bind(int port) { return impl_->port = impl_->server.bind(port); }

void BrowserServer::listen() { impl_->server.run(); }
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
    // The page shows only the status; the text is what tells a developer which call failed.
    std::fprintf(stderr, "corvantiline: /invoke answered 500: %s\n", text.c_str());
    return 500;
  }
  return 400;
}

}  // namespace corv::desktop
