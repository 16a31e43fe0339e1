// The bridge round trip: a call from delivery to answer through the desktop bridge (worker pool and
// blocking pool) and through browser mode's /invoke over loopback HTTP, beside the core command run
// directly (the baseline). Prints p50 / p95 in microseconds; nothing is judged.
//
//   corvantiline-bench-bridge [--calls N]

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/backend_session/backend_services.h"
#include "core/commands/runner.h"
#include "desktop/bridge.h"
#include "desktop/serve.h"
#include "desktop/setup.h"
#include "desktop/task_pools.h"

namespace {

using namespace corv::desktop;
using Clock = std::chrono::steady_clock;

class BenchPlatform final : public ShellPlatform {
 public:
  std::expected<std::optional<std::filesystem::path>, std::string> save_dialog(const std::string&, const FileFilter&) override {
    return std::optional<std::filesystem::path>();
  }
  std::expected<std::optional<std::filesystem::path>, std::string> open_file_dialog(const FileFilter&) override {
    return std::optional<std::filesystem::path>();
  }
  void service_call(Call& call) override { call.reply(std::unexpected(call.command)); }
  [[noreturn]] void quit() override { std::exit(0); }
};

void report(const char* label, std::vector<double> micros) {
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) { return micros[static_cast<std::size_t>(q * (micros.size() - 1))]; };
  std::printf("%-44s calls %6zu   p50 %8.1f us   p95 %8.1f us   max %9.1f us\n", label, micros.size(), at(0.5), at(0.95),
              micros.back());
}

std::vector<double> measure(int calls, const std::function<void()>& one) {
  for (int i = 0; i < std::min(calls, 50); ++i) one();  // warm-up
  std::vector<double> out;
  out.reserve(calls);
  for (int i = 0; i < calls; ++i) {
    const auto start = Clock::now();
    one();
    out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int calls = 2000;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--calls") calls = std::atoi(argv[++i]);
  }
  const auto data = std::filesystem::temp_directory_path() / ("corvantiline-bench-bridge-" + std::to_string(::getpid()));
  auto state = setup_app(nullptr, data);
  if (!state) {
    std::fprintf(stderr, "setup failed: %s\n", state.error().c_str());
    return 1;
  }
  BenchPlatform platform;
  TaskPools pools;
  Bridge bridge(state->services, state->instrumentation, state->campaign, platform, pools);

  auto bridged = [&](const char* command) {
    return [&, command] {
      std::promise<Answer> answer;
      Call call{command, Payload{corv::json::Value::object(), false}, "main", true, nullptr,
                [&answer](Answer a) { answer.set_value(std::move(a)); }};
      bridge.invoke(std::move(call));
      (void)answer.get_future().get();
    };
  };

  std::printf("Bridge round trip (%d calls each; baseline: the core command run directly)\n", calls);
  report("baseline: execute_command project_status", measure(calls, [&] {
           (void)corv::commands::execute_command(*state->services, "project_status", std::nullopt);
         }));
  report("bridge: project_status (worker pool)", measure(calls, bridged("project_status")));
  report("bridge: load_status (blocking pool)", measure(calls, bridged("load_status")));

  BrowserServer server(bridge, random_token());
  const int port = server.bind(0);
  std::thread serving([&] { server.listen(); });
  const std::string address = server.address();
  if (std::getenv("CORV_BENCH_DEBUG")) std::fprintf(stderr, "%s\n", address.c_str());
  const std::string token = address.substr(address.find("token=") + 6);
  httplib::Client client("127.0.0.1", port);
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  const httplib::Headers headers = {{"Origin", "http://127.0.0.1:" + std::to_string(port)},
                                    {"Cookie", "corvantiline_token=" + token}};
  report("browser mode: POST /invoke project_status", measure(calls, [&] {
           auto res = client.Post("/invoke", headers, R"({"cmd":"project_status"})", "application/json");
           if (!res || res->status != 200) std::abort();
         }));
  server.stop();
  serving.join();
  std::filesystem::remove_all(data);
  std::fflush(stdout);
  std::_Exit(0);  // the pools' threads are not joined, as in the application
}
