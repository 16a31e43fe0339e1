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

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/backend_session/app_data_dir.h"
#include "core/backend_session/backend_services.h"
#include "core/commands/files_commands.h"
#include "core/commands/payload_index.h"
#include "core/commands/project_sync_apply.h"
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

void write_text_line(std::string line) {
  line += '\n';
  std::lock_guard lock(output_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void write_line(const Value& value) { write_text_line(corv::json::compact(value)); }

int run_one(corv::backend_session::BackendServices& services, std::string_view command,
            std::optional<std::string_view> args_text) {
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
  auto result = corv::commands::execute_command(services, command, std::move(args));
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().display().c_str());
    return 1;
  }
  write_line(*result);
  return 0;
}

struct Request {
  std::string command;
  std::optional<Value> args;
  std::optional<Value> id;
};

// One session line: a request object, or an error line that says why it is not one.
std::expected<Request, std::string> read_request(std::string_view line) {
  auto parsed = corv::json::parse(line);
  if (!parsed) return std::unexpected("invalid request: " + parsed.error().display());
  Value& request = *parsed;
  if (!request.is_object()) return std::unexpected(std::string("invalid request: expected an object"));
  auto command = request.find("command");
  if (command == request.end() || !command->is_string()) {
    return std::unexpected(std::string("invalid request: missing field `command`"));
  }
  std::optional<Value> args;
  if (auto found = request.find("args"); found != request.end()) args = std::move(*found);
  std::optional<Value> id;
  if (auto found = request.find("id"); found != request.end()) id = std::move(*found);
  return Request{command->get<std::string>(), std::move(args), std::move(id)};
}

// `"id":ID,` for a request with an id, else nothing: the head of its lines after the brace.
std::string id_member(const std::optional<Value>& id) {
  return id ? "\"id\":" + corv::json::compact(*id) + "," : std::string();
}

// {"id": ID, "progress": MESSAGE}, the message in its own compact form and key order.
auto progress_writer(const std::optional<Value>& id) {
  return [head = "{" + id_member(id) + "\"progress\":"](std::string_view message) {
    write_text_line(head + std::string(message) + "}");
  };
}

// A request of session mode: long jobs report their progress before the answer.
corv::commands::CommandResult run_request(corv::backend_session::BackendServices& services, Request request) {
  if (request.command == "files_rescan") {
    using corv::project_dataset::FilesRescanProgress;
    return corv::commands::execute_files_rescan(
        services, std::move(request.args),
        corv::project_dataset::text_progress_sink<FilesRescanProgress>(progress_writer(request.id)));
  }
  if (request.command == "project_sync_apply") {
    using corv::project_dataset::ProjectSyncApplyProgress;
    return corv::commands::run_project_sync_apply_logged(
        services, std::move(request.args),
        corv::project_dataset::text_progress_sink<ProjectSyncApplyProgress>(progress_writer(request.id)));
  }
  return corv::commands::execute_command(services, request.command, std::move(request.args));
}

void answer_request(corv::backend_session::BackendServices& services, Request request) {
  std::optional<Value> id = request.id;
  auto result = run_request(services, std::move(request));
  Value line = result ? Value{{"ok", std::move(*result)}} : Value{{"error", result.error().display()}};
  if (id) line["id"] = std::move(*id);
  write_line(line);
}

int run_session(corv::backend_session::BackendServices& services) {
  std::vector<std::jthread> in_flight;
  std::string line;
  while (std::getline(std::cin, line)) {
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
