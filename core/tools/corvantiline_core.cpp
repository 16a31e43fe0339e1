// corvantiline-core: the headless driver of the core command router.
//
//   corvantiline-core [--data-dir DIR] COMMAND [ARGS_JSON]
//   corvantiline-core [--data-dir DIR] --session
//
// One-shot mode prints the answer as compact JSON on standard output and exits 0; a command error
// goes to standard error as its display text with exit status 1; usage errors exit 2. Session mode
// reads one JSON request per line, {"command": NAME, "args": {...}}, and answers each with one line,
// {"ok": ANSWER} or {"error": TEXT}, all in one back-end session. A long job (files_rescan,
// project_sync_apply) first writes each progress message as it happens, one line
// {"progress": MESSAGE} each; one-shot mode drops them. A request that carries an "id" runs on a
// thread of its own, so the next line is read at once; its answer and progress lines carry the same
// "id". At the end of input the session waits for every such request to answer.
//
// --instrumentation-file PATH turns instrumentation on and appends each event to PATH as one line
// {"target": ..., "name": ..., "payload": {...}}.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/backend_session/app_data_dir.h"
#include "core/backend_session/backend_services.h"
#include "core/commands/dispatch.h"
#include "core/commands/files_commands.h"
#include "core/commands/payload_index.h"
#include "core/commands/project_sync_apply.h"
#include "core/commands/request_text.h"
#include "core/commands/runner.h"
#include "core/json/parse.h"
#include "core/json/write.h"
#include "core/tools/driver_output.h"

namespace {

namespace fs = std::filesystem;
using corv::json::Value;

constexpr std::string_view kRuntimeLabel = "cli";

void print_usage(std::FILE* out) {
  std::string text =
      "Usage: corvantiline-core [--data-dir DIR] COMMAND [ARGS_JSON]\n"
      "       corvantiline-core [--data-dir DIR] --session\n"
      "       corvantiline-core --help\n"
      "\n"
      "Runs back-end commands without a window.\n"
      "\n"
      "  COMMAND [ARGS_JSON]  run one command; ARGS_JSON is its argument object with snake_case\n"
      "                       keys. The answer is printed as compact JSON; a failed command prints\n"
      "                       its error on standard error and exits 1.\n"
      "  --session            read requests {\"command\": NAME, \"args\": {...}} one per line from\n"
      "                       standard input and answer each with one line {\"ok\": ANSWER} or\n"
      "                       {\"error\": TEXT}; long jobs first write {\"progress\": MESSAGE} lines.\n"
      "                       A request with an \"id\" runs on its own thread; its lines repeat the id.\n"
      "  --data-dir DIR       the application data directory (default: $XDG_DATA_HOME/com.corvantiline,\n"
      "                       or ~/.local/share/com.corvantiline)\n"
      "  --instrumentation-file PATH\n"
      "                       record instrumentation events, one JSON line each, appended to PATH\n"
      "\n"
      "Commands:\n";
  for (const auto& row : corv::commands::kCommandPayloads) {
    text += "  ";
    text += row.command;
    text += '\n';
  }
  std::fputs(text.c_str(), out);
}

int usage_error(std::string_view message) {
  std::fprintf(stderr, "corvantiline-core: %.*s\n\n", static_cast<int>(message.size()), message.data());
  print_usage(stderr);
  return 2;
}

// The operation log never reports a lost record to a command; the driver says once, up front,
// when the log cannot be written at all, so a user knows why no log appears.
void warn_if_log_unwritable(const fs::path& data_dir) {
  const fs::path dir = data_dir / "logs" / "operations";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (!ec) {
    const fs::path probe = dir / ".write-probe";
    if (std::FILE* f = std::fopen(probe.c_str(), "ab")) {
      std::fclose(f);
      fs::remove(probe, ec);
      return;
    }
    ec = std::error_code(errno, std::generic_category());
  }
  std::fprintf(stderr, "corvantiline-core: warning: the operation log cannot be written in %s: %s\n",
               dir.c_str(), ec.message().c_str());
}

std::mutex output_mutex;

// Writes the pieces one after another and a line feed as one line among the answers; a large
// answer is written from its own string, never joined to the others first.
void write_text_pieces(std::initializer_list<std::string_view> pieces) {
  std::lock_guard lock(output_mutex);
  for (std::string_view piece : pieces) std::fwrite(piece.data(), 1, piece.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void write_text_line(std::string_view line) { write_text_pieces({line}); }

void write_line(const Value& value) { write_text_line(corv::json::compact(value)); }

// The answer's text, or the failure on standard error; the command's exit status.
int print_answer(std::expected<std::string, corv::commands::CommandError> result) {
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().display().c_str());
    return 1;
  }
  write_text_line(*result);
  return 0;
}

bool reads_args_text(std::string_view command) {
  for (const auto& row : corv::commands::text_args_routes()) {
    if (row.command == command) return true;
  }
  return false;
}

int run_one(corv::backend_session::BackendServices& services, std::string_view command,
            std::optional<std::string_view> args_text) {
  // A command that reads its arguments from text gets them as given; the runner words a bad
  // document as "invalid args: COMMAND: MESSAGE", as below.
  if (reads_args_text(command)) return print_answer(corv::commands::execute_command_text_args(services, command, args_text));
  std::optional<Value> args;
  if (args_text) {
    auto parsed = corv::json::parse(*args_text);
    if (!parsed) {
      std::fprintf(stderr, "invalid args: %.*s: %s\n", static_cast<int>(command.size()), command.data(),
                   parsed.error().display().c_str());
      return 1;
    }
    args = std::move(*parsed);
  }
  return print_answer(corv::commands::execute_command_text(services, command, std::move(args)));
}

struct Request {
  std::string command;
  std::optional<Value> args;
  std::optional<Value> id;
  // A large request whose command reads its arguments from text: the whole line, and where in it
  // the argument value lies (`args` is then none).
  std::string line;
  std::optional<corv::commands::MemberSpan> args_span;
};

// Lines at least this long may hand their argument value on as text.
constexpr std::size_t kTextArgsLine = 1 << 20;

// The request of a parsed line (the line whole, or with its argument value blanked out).
std::expected<Request, std::string> request_of(Value& request) {
  if (!request.is_object()) return std::unexpected(std::string("invalid request: expected an object"));
  auto command = request.find("command");
  if (command == request.end() || !command->is_string()) {
    return std::unexpected(std::string("invalid request: missing field `command`"));
  }
  std::optional<Value> args;
  if (auto found = request.find("args"); found != request.end()) args = std::move(*found);
  std::optional<Value> id;
  if (auto found = request.find("id"); found != request.end()) id = std::move(*found);
  return Request{command->get<std::string>(), std::move(args), std::move(id), {}, std::nullopt};
}

// A large line whose command reads its arguments from text, read without parsing the argument
// value: the rest of the line is parsed with the value blanked out (every position unchanged).
// None when the line is not such a request; it is then read whole.
std::optional<Request> large_request(std::string& line) {
  if (line.size() < kTextArgsLine) return std::nullopt;
  const auto span = corv::commands::find_member_span(line, "args");
  if (!span) return std::nullopt;
  auto rest = corv::json::parse(corv::commands::without_member_value(line, *span));
  if (!rest) return std::nullopt;
  auto request = request_of(*rest);
  if (!request || !reads_args_text(request->command)) return std::nullopt;
  request->args.reset();
  request->line = std::move(line);
  request->args_span = span;
  return std::move(*request);
}

// One session line: a request object, or an error line that says why it is not one.
std::expected<Request, std::string> read_request(std::string& line) {
  if (auto large = large_request(line)) return std::move(*large);
  auto parsed = corv::json::parse(line);
  if (!parsed) return std::unexpected("invalid request: " + parsed.error().display());
  return request_of(*parsed);
}

// `"id":ID,` for a request with an id, else nothing: the head of its lines after the brace.
std::string id_member(const std::optional<Value>& id) {
  return id ? "\"id\":" + corv::json::compact(*id) + "," : std::string();
}

// {"id": ID, "progress": MESSAGE}, the message in its own compact form and key order.
auto progress_writer(const std::optional<Value>& id) {
  return [head = "{" + id_member(id) + "\"progress\":"](std::string_view message) {
    write_text_pieces({head, message, "}"});
  };
}

using TextResult = std::expected<std::string, corv::commands::CommandError>;

TextResult text_of(corv::commands::CommandResult result) {
  if (!result) return std::unexpected(std::move(result.error()));
  return corv::json::compact(*result);
}

// A request of session mode: long jobs report their progress before the answer.
TextResult run_request(corv::backend_session::BackendServices& services, Request& request) {
  if (request.command == "files_rescan") {
    using corv::project_dataset::FilesRescanProgress;
    return corv::commands::execute_files_rescan(
        services, std::move(request.args),
        corv::project_dataset::text_progress_sink<FilesRescanProgress>(progress_writer(request.id)));
  }
  if (request.command == "project_sync_apply") {
    using corv::project_dataset::ProjectSyncApplyProgress;
    return text_of(corv::commands::run_project_sync_apply_logged(
        services, std::move(request.args),
        corv::project_dataset::text_progress_sink<ProjectSyncApplyProgress>(progress_writer(request.id))));
  }
  if (request.args_span) {
    const std::string_view args = std::string_view(request.line).substr(request.args_span->begin, request.args_span->size);
    return corv::commands::execute_command_text_args(services, request.command, std::optional<std::string_view>(args));
  }
  return corv::commands::execute_command_text(services, request.command, std::move(request.args));
}

// {"id":ID,"ok":ANSWER} or {"error":TEXT,"id":ID} (keys ascending, the id only when given), the
// answer written from the runner's text as it is.
void answer_request(corv::backend_session::BackendServices& services, Request request) {
  const std::string id = request.id ? corv::json::compact(*request.id) : std::string();
  auto result = run_request(services, request);
  // Arguments refused when read from the line may be a line that is not JSON at all: that is said
  // as for any other such line.
  if (!result && request.args_span && result.error().kind == corv::commands::CommandError::Kind::invalid_args) {
    if (auto whole = corv::json::parse(request.line); !whole) {
      return write_line(Value{{"error", "invalid request: " + whole.error().display()}});
    }
  }
  if (result) {
    if (id.empty()) return write_text_pieces({"{\"ok\":", *result, "}"});
    return write_text_pieces({"{\"id\":", id, ",\"ok\":", *result, "}"});
  }
  std::string error = "{\"error\":";
  corv::json::append_string(error, result.error().display());
  if (!id.empty()) error += ",\"id\":" + id;
  error += '}';
  write_text_line(error);
}

// Standard input read in blocks and cut into lines: each line is handed on as soon as its line
// feed has arrived (a script may wait for an answer before it writes the next request), and a last
// line without a line feed ends the input.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // The next line without its line feed, or none at the end of the input.
  bool next(std::string& line) {
    for (;;) {
      const std::size_t cut = buffer_.find('\n', scanned_);
      if (cut != std::string::npos) {
        take(line, cut, cut + 1);
        return true;
      }
      scanned_ = buffer_.size();
      if (ended_ || !fill()) {
        ended_ = true;
        if (buffer_.empty()) return false;
        take(line, buffer_.size(), buffer_.size());
        return true;
      }
    }
  }

 private:
  static constexpr std::size_t kBlock = std::size_t{1} << 20;

  // Moves the bytes before `end` into `line` and drops them with what follows up to `next`. A line
  // that fills the buffer leaves it whole, without a copy.
  void take(std::string& line, std::size_t end, std::size_t next) {
    if (next == buffer_.size()) {
      buffer_.resize(end);
      line.swap(buffer_);
      buffer_.clear();
    } else {
      line.assign(buffer_, 0, end);
      buffer_.erase(0, next);
    }
    scanned_ = 0;
  }

  // Appends what the next read gives; false at the end of the input or on a read error.
  bool fill() {
    for (;;) {
      const ssize_t n = ::read(fd_, block_.data(), block_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buffer_.append(block_.data(), static_cast<std::size_t>(n));
      return true;
    }
  }

  int fd_;
  std::vector<char> block_ = std::vector<char>(kBlock);
  std::string buffer_;
  std::size_t scanned_ = 0;  // no line feed before this offset of buffer_
  bool ended_ = false;
};

int run_session(corv::backend_session::BackendServices& services) {
  std::vector<std::jthread> in_flight;
  std::string line;
  LineReader input(STDIN_FILENO);
  while (input.next(line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto request = read_request(line);
    if (!request) {
      write_line(Value{{"error", request.error()}});
      continue;
    }
    if (request->id) {
      in_flight.emplace_back([&services, r = std::move(*request)]() mutable { answer_request(services, std::move(r)); });
    } else {
      answer_request(services, std::move(*request));
    }
  }
  return 0;  // the threads of requests with an id are joined here
}

// Instrumentation events appended to a file, one compact JSON line each.
std::shared_ptr<const corv::backend_session::InstrumentationCallback> instrumentation_file(const fs::path& path) {
  auto file = std::shared_ptr<std::FILE>(std::fopen(path.c_str(), "ab"), [](std::FILE* f) {
    if (f) std::fclose(f);
  });
  if (!file) return nullptr;
  auto mutex = std::make_shared<std::mutex>();
  auto callback = std::make_shared<corv::backend_session::InstrumentationCallback>();
  callback->enabled = [] { return true; };
  callback->record = [file, mutex](std::string_view target, std::string_view name, Value payload) {
    const std::string line =
        corv::json::compact(Value{{"target", std::string(target)}, {"name", std::string(name)}, {"payload", std::move(payload)}}) +
        "\n";
    std::lock_guard lock(*mutex);
    std::fwrite(line.data(), 1, line.size(), file.get());
    std::fflush(file.get());
  };
  return callback;
}

}  // namespace

namespace corv::driver {
void write_session_line(const json::Value& value) { write_line(value); }
}  // namespace corv::driver

int main(int argc, char** argv) {
  std::optional<fs::path> data_dir;
  std::optional<fs::path> instrumentation_path;
  bool session = false;
  std::vector<std::string_view> positional;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (!positional.empty()) {
      positional.push_back(arg);
    } else if (arg == "--help" || arg == "-h") {
      print_usage(stdout);
      return 0;
    } else if (arg == "--session") {
      session = true;
    } else if (arg == "--data-dir") {
      if (i + 1 >= argc) return usage_error("--data-dir needs a directory");
      data_dir = fs::path(argv[++i]);
    } else if (arg.starts_with("--data-dir=")) {
      data_dir = fs::path(arg.substr(11));
    } else if (arg == "--instrumentation-file") {
      if (i + 1 >= argc) return usage_error("--instrumentation-file needs a file");
      instrumentation_path = fs::path(argv[++i]);
    } else if (arg.starts_with("-") && arg != "-") {
      return usage_error("unknown option " + std::string(arg));
    } else {
      positional.push_back(arg);
    }
  }
  if (session && !positional.empty()) return usage_error("--session takes no command");
  if (!session && positional.empty()) return usage_error("missing COMMAND");
  if (positional.size() > 2) return usage_error("too many arguments");

  if (!data_dir) data_dir = corv::backend_session::default_app_data_dir();
  if (!data_dir) return usage_error("no data directory: set HOME or XDG_DATA_HOME, or pass --data-dir");
  if (data_dir->is_relative()) data_dir = fs::absolute(*data_dir);

  warn_if_log_unwritable(*data_dir);
  auto services = corv::backend_session::build_backend_services(*data_dir, std::string(kRuntimeLabel));
  if (!services) {
    std::fprintf(stderr, "%s\n", services.error().display().c_str());
    return 1;
  }
  if (instrumentation_path) {
    auto callback = instrumentation_file(*instrumentation_path);
    if (!callback) {
      std::fprintf(stderr, "corvantiline-core: cannot open the instrumentation file %s\n", instrumentation_path->c_str());
      return 1;
    }
    (*services)->set_instrumentation_callback(std::move(callback));
  }
  if (session) return run_session(**services);
  std::optional<std::string_view> args_text;
  if (positional.size() == 2) args_text = positional[1];
  return run_one(**services, positional[0], args_text);
}
