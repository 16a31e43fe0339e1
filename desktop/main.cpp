// corvantiline: the desktop application.
//
//   corvantiline [--data-dir DIR]                      the window
//   corvantiline [--data-dir DIR] --serve [--port N]    browser mode on 127.0.0.1
//   corvantiline --media-campaign REQUEST               the scripted demonstration mode
//
// A refused media-campaign launch ends with status 101 before any window, server or file exists.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/bridge.h"
#include "desktop/gtk_shell.h"
#include "desktop/media_campaign.h"
#include "desktop/serve.h"
#include "desktop/setup.h"
#include "desktop/task_pools.h"

namespace {

using namespace corv::desktop;

// The defaults are what a start without options gets: a window, no automation and no chosen data
// directory. An unset `data_dir` goes on to setup_app as it is, and port 0 asks for a free port.
struct Options {
  bool serve = false;
  int port = 0;
  bool automation = false;
  std::optional<std::filesystem::path> data_dir;
};

constexpr std::string_view kUsage =
    "Usage: corvantiline [--data-dir DIR] [--automation]\n"
    "       corvantiline [--data-dir DIR] --serve [--port N]\n"
    "       corvantiline [--data-dir DIR] --media-campaign REQUEST\n"
    "\n"
    "  (no option)        open the Corvantiline window\n"
    "  --serve            offer the application to a browser on 127.0.0.1; the first line printed is\n"
    "                     its address with a fresh access token\n"
    "  --port N           the port of --serve (default 0: a free port)\n"
    "  --data-dir DIR     the application data directory (default: $XDG_DATA_HOME/com.corvantiline)\n"
    "  --media-campaign REQUEST  run the scripted demonstration described by the request file\n"
    "  --automation       let a WebDriver session drive the window (tests only)\n";

// Gives back 2, so callers can pass the result straight on as the exit status. The text goes to
// stderr, since stdout carries the --help text and the address line of --serve. kUsage is a
// string_view, so it is printed by its length and not up to a NUL.
int usage_error(const std::string& message) {
  std::fprintf(stderr, "corvantiline: %s\n\n%.*s", message.c_str(), static_cast<int>(kUsage.size()), kUsage.data());
  return 2;
}

// The options other than the campaign's (which its own parser has checked).
std::expected<Options, int> parse_options(const std::vector<std::string>& args) {
  // The error side of the result is an exit status, not a text: 0 after --help, 2 after a usage
  // error whose message is already printed. main returns it unchanged.
  Options options;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
      return std::unexpected(0);
    } else if (arg == "--serve") {
      options.serve = true;
    } else if (arg == "--automation") {
      options.automation = true;
    } else if (arg == "--port" || arg == "--data-dir") {
      if (i + 1 >= args.size()) return std::unexpected(usage_error(arg + " needs a value"));
      // Stepping `i` here takes the value out of the loop's way, so a directory named "--serve" is
      // read as a value and not as an option.
      const std::string& value = args[++i];
      if (arg == "--data-dir") {
        options.data_dir = value;
        continue;
      }
      char* end = nullptr;
      const long port = std::strtol(value.c_str(), &end, 10);
      // For an empty text strtol stops at the NUL as if all had been read, hence the separate
      // test. "80x" stops at the "x", and a number too large for long comes back as LONG_MAX,
      // which the upper bound refuses.
      if (value.empty() || *end != '\0' || port < 0 || port > 65535) return std::unexpected(usage_error("invalid port " + value));
      options.port = static_cast<int>(port);
    } else if (arg == "--media-campaign") {
      // parse_media_campaign_launch has already made sure that a value follows and that it is the
      // last argument, so this step also ends the loop.
      ++i;  // its value; checked by the campaign's parser
    } else {
      return std::unexpected(usage_error("unknown argument " + arg));
    }
  }
  return options;
}

// Quitting ends the process at once: nothing waits for workers and no destructor runs.
class ServePlatform final : public ShellPlatform {
 public:
  std::expected<std::optional<std::filesystem::path>, std::string> save_dialog(const std::string&,
                                                                               const FileFilter&) override {
    return std::unexpected(std::string("native dialogs are not available in browser mode"));
  }
  std::expected<std::optional<std::filesystem::path>, std::string> open_file_dialog(const FileFilter&) override {
    return std::unexpected(std::string("native dialogs are not available in browser mode"));
  }
  void service_call(Call& call) override {
    call.reply(std::unexpected(call.command + ": not available in browser mode"));
  }
  [[noreturn]] void quit() override {
    // _exit does not flush stdio, so output still in a buffer would be lost without this.
    std::fflush(nullptr);
    ::_exit(0);
  }
};

int run_serve(AppState& state, const Options& options) {
  auto* pools = new TaskPools();  // lives until the process ends
  auto* platform = new ServePlatform();
  auto* bridge = new Bridge(state.services, state.instrumentation, state.campaign, *platform, *pools);
  auto* server = new BrowserServer(*bridge, random_token());
  // Binding comes before the address is printed, so a port that cannot be had ends with status 1
  // and no address line.
  if (server->bind(options.port) < 0) {
    std::fprintf(stderr, "corvantiline: cannot listen on 127.0.0.1:%d\n", options.port);
    return 1;
  }
  std::printf("%s\n", server->address().c_str());
  // On a pipe stdout is fully buffered; a program waiting for the address would not see it while
  // listen() runs.
  std::fflush(stdout);
  server->listen();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  // The campaign's parser runs before the general one, so a bad campaign launch ends with 101 even
  // when --help or an unknown option is also given.
  auto launch = parse_media_campaign_launch(args);
  if (!launch) {
    std::fprintf(stderr, "invalid --media-campaign launch: %s\n", launch.error().c_str());
    return 101;
  }
  auto options = parse_options(args);
  if (!options) return options.error();
  if (options->serve && *launch) return usage_error("--serve and --media-campaign do not combine");

  // The display is looked for in window mode alone, so --serve works on a machine without one.
  // `args` was copied before argc and argv are handed over by address, so it keeps the full
  // command line.
  if (!options->serve && !display_available(&argc, &argv)) {
    std::fprintf(stderr,
                 "corvantiline: no display to open the window on.\n"
                 "Run the browser mode instead: scripts/run --serve (then open the printed address).\n");
    return 1;
  }
  auto state = setup_app(*launch, options->data_dir);
  if (!state) {
    std::fprintf(stderr, "corvantiline: error while running the application: %s\n", state.error().c_str());
    return 101;
  }
  // Setup's objects live until the process ends; quit and window close end it without tearing them down.
  auto* held = new AppState(std::move(*state));
  if (options->serve) return run_serve(*held, *options);
  return run_window(*held, WindowOptions{held->campaign != nullptr, options->automation});
}
