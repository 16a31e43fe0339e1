// The bridge: admission before anything runs, a refused call that logs no operation, answers of
// the core through both pools, and a task that throws answered with its panic text.

#include <gtest/gtest.h>

#include <future>

#include "core/backend_session/backend_services.h"
#include "core/json/parse.h"
#include "desktop/bridge.h"
#include "desktop/setup.h"
#include "desktop/task_pools.h"
#include "tests/support/test_support.h"

namespace corv::desktop {
namespace {

class NoDialogs final : public ShellPlatform {
 public:
  std::expected<std::optional<std::filesystem::path>, std::string> save_dialog(const std::string&, const FileFilter&) override {
    ++dialogs;
    return std::optional<std::filesystem::path>();
  }
  std::expected<std::optional<std::filesystem::path>, std::string> open_file_dialog(const FileFilter&) override {
    ++dialogs;
    return std::optional<std::filesystem::path>();
  }
  void service_call(Call& call) override { call.reply(std::unexpected(call.command)); }
  [[noreturn]] void quit() override { std::abort(); }
  int dialogs = 0;
};

struct BridgeFixture {
  testing::ScratchDir dir;
  AppState state = *setup_app(nullptr, dir.path());
  NoDialogs platform;
  TaskPools pools;
  Bridge bridge{state.services, state.instrumentation, state.campaign, platform, pools};

  Answer call(std::string command, std::string_view args, std::string window = "main") {
    std::promise<Answer> answer;
    Call c{std::move(command), Payload{*json::parse(args), false}, std::move(window), true, nullptr,
           [&answer](Answer a) { answer.set_value(std::move(a)); }};
    bridge.invoke(std::move(c));
    return answer.get_future().get();
  }
  bool operation_log_exists() const { return std::filesystem::exists(dir.path() / "logs" / "operations" / "current.jsonl"); }
};

TEST(Bridge, ARefusedCallRunsNothingAndLogsNothing) {
  BridgeFixture f;
  EXPECT_EQ(f.call("files_set_included", R"({"paths": [], "included": true})").error(),
            "invalid args `expectedProjectRoot` for command `files_set_included`: command files_set_included missing "
            "required key expectedProjectRoot");
  EXPECT_EQ(f.call("project_open", R"({"path": 5})").error(),
            "invalid args `path` for command `project_open`: invalid type: integer `5`, expected a string");
  EXPECT_EQ(f.call("project_status", "{}", "other").error(), "Command project_status not allowed by ACL");
  EXPECT_EQ(f.call("logs-inspect", R"({"path": "/"})").error(), "Command logs-inspect not found");
  EXPECT_EQ(f.call("legal_document_save", R"({"suggestedFilename": "a b.md", "contents": "x"})").error(),
            "The legal-document filename is invalid.");
  EXPECT_EQ(f.platform.dialogs, 0);
  EXPECT_FALSE(f.operation_log_exists());
  // The same command with readable arguments reaches the core, which logs it (open is always logged).
  EXPECT_EQ(f.call("project_open", R"({"path": "/nowhere/at/all"})").error().substr(0, 14), "invalid args: ");
  EXPECT_TRUE(f.operation_log_exists());
}

TEST(Bridge, AnswersComeFromTheCoreOnEitherPool) {
  BridgeFixture f;
  const auto status = f.call("project_status", "{}");
  ASSERT_TRUE(status);
  EXPECT_EQ((*json::parse(*status))["records_db_state"], "closed");
  EXPECT_EQ(*f.call("files_list", "{}"),
            R"({"code":"no_project_open","kind":"blocked","message":"An open project is required for this command."})");
  EXPECT_EQ(*f.call("metadata_import_tag_sheet_from_picker", "{}"), "null");  // the dialog was cancelled
  EXPECT_EQ(*f.call("legal_document_save", R"({"suggestedFilename": "a.md", "contents": "x"})"), "false");
  EXPECT_EQ(f.platform.dialogs, 2);
  EXPECT_EQ(*f.call("media_campaign_context", "{}"), "null");
  EXPECT_EQ(f.call("plugin:window|inner_size", "{}").error(), "plugin:window|inner_size");
}

TEST(Bridge, ATaskThatThrowsIsAnsweredWithItsPanicText) {
  TaskPool pool(1, 1);
  std::promise<std::string> panic;
  pool.submit([] { throw std::runtime_error("boom"); }, [&panic](std::string text) { panic.set_value(std::move(text)); });
  const std::string text = panic.get_future().get();
  EXPECT_TRUE(text.starts_with("task ")) << text;
  EXPECT_TRUE(text.ends_with(" panicked with message \"boom\"")) << text;
  std::promise<std::string> bare;
  pool.submit([] { throw 5; }, [&bare](std::string t) { bare.set_value(std::move(t)); });
  EXPECT_TRUE(bare.get_future().get().ends_with(" panicked"));
}

TEST(Bridge, TheBlockingPoolGrowsWhileEveryThreadIsBusy) {
  TaskPool pool(0, 8);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> started{0};
  for (int i = 0; i < 6; ++i) {
    pool.submit([&started, gate] { ++started; gate.wait(); }, nullptr);
  }
  for (int i = 0; i < 200 && started < 6; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(started.load(), 6);
  release.set_value();
}

}  // namespace
}  // namespace corv::desktop
