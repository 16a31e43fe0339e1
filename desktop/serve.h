#pragma once

// Browser mode: the application offered to a browser on the loopback address. The server listens
// on 127.0.0.1 only and serves the embedded assets and the command endpoints:
//
//   POST /invoke         {"cmd": NAME, "args": {...}} -> the answer value, or 4xx/5xx {"error": TEXT}
//   POST /invoke/stream  the same, answered as NDJSON lines {"type": "progress"|"result"|"error",
//                        "payload": ...}, each flushed as it happens
//
// Access: every request needs a Host naming the server's own address; the endpoints also need an
// Origin naming it and the start-up token in an `X-Corvantiline-Token` header (the page takes it
// from the address `/?token=T` it was opened with). Anything else is 403 before anything runs or a
// body is read. The assets are public and no cookie is ever set, so the token reaches no other
// listener on the loopback address. No CORS header is ever sent. The HTTP layer (desktop/http_server.h)
// bounds every request before that: 64 KiB of request line and headers, headers complete within
// 10 s; then the body, whatever its transfer encoding, to 128 MiB for /invoke (whole documents such
// as a large metadata save) and 16 MiB for any other request, else 413 {"error": TEXT naming the
// bound}; pipelined requests are answered in order.
//
// Arguments arrive with the page's snake_case top-level keys and are converted to the desktop's
// camelCase before the same wrappers run; `project_sync_apply` takes the request itself as args.

#include <atomic>
#include <memory>
#include <string>

namespace corv::desktop {

class Bridge;

class BrowserServer {
 public:
  BrowserServer(Bridge& bridge, std::string token);
  ~BrowserServer();

  // Binds 127.0.0.1:`port` (0: a free port); the port bound, or -1.
  int bind(int port);
  // Serves until stop(); call after bind().
  void listen();
  void stop();

  // "http://127.0.0.1:PORT/?token=T".
  std::string address() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// 32 random bytes from the system's generator as 64 lower-case hex digits.
std::string random_token();

// The HTTP status for a command's failure text: 404 unknown command, 403 refused by the access list,
// 500 an internal failure or a panicked task, 400 otherwise.
int status_for_failure(const std::string& text);

}  // namespace corv::desktop
