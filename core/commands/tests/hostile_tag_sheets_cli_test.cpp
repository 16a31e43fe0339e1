// Hostile tag sheets through the headless driver: each is refused with the limit it hit, within a
// generous time and memory ceiling (the exact figures: bench/run-tag-sheets), the stored metadata
// stays byte for byte, and the next command is served.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>

#include "core/json/parse.h"
#include "core/json/value.h"
#include "core/json/write.h"
#include "core/metadata_tag_sheet_import/tests/hostile_workbooks.h"
#include "tests/support/test_support.h"

namespace corv {
namespace {

namespace fs = std::filesystem;
using json::Value;

// Wide of the 5 s and 512 MiB the import is held to, so a loaded machine does not fail the test.
constexpr auto kTimeCeiling = std::chrono::seconds(30);
// 805,306,368 bytes, in the same unit that peak_bytes returns.
constexpr std::uint64_t kMemoryCeiling = 768ull * 1024 * 1024;

// Owns one driver process and both ends of its pipes. Requests and answers are single lines,
// exchanged strictly one after the other.
class Session {
 public:
  explicit Session(const fs::path& data_dir)
      : child_(testing::start_piped(CORV_CORE_BINARY, {"--data-dir", data_dir.string(), "--session"})) {}
  // The kill keeps the wait from hanging on a driver that is still busy, and the wait reaps it, so
  // the process is gone before the next session opens the same data folder.
  ~Session() {
    ::close(child_.to_child);
    std::fclose(child_.from_child);
    ::kill(child_.pid, SIGKILL);
    ::waitpid(child_.pid, nullptr, 0);
  }
  // Returns a null value when the write falls short, the driver closes its output or the answer
  // does not parse. The newline ends the request, so the JSON has to be in compact form.
  Value ask(std::string_view command, const Value& args) {
    const std::string line = json::compact(Value{{"command", std::string(command)}, {"args", args}}) + "\n";
    if (::write(child_.to_child, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return Value();
    char* answer = nullptr;
    std::size_t capacity = 0;
    // Given a null buffer, getline allocates one, which has to be freed even when the read fails.
    const ssize_t length = ::getline(&answer, &capacity, child_.from_child);
    std::string text = length > 0 ? std::string(answer, static_cast<std::size_t>(length)) : std::string("null");
    std::free(answer);
    auto parsed = json::parse(text);
    return parsed ? std::move(*parsed) : Value();
  }
  // The driver's peak resident memory so far.
  std::uint64_t peak_bytes() const {
    std::ifstream status("/proc/" + std::to_string(child_.pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      // The kernel gives this figure in kB: "VmHWM: 2048 kB" is cut after its six-character label,
      // read as 2048 and returned as 2,097,152 bytes.
      if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
  }

 private:
  testing::PipedChild child_;
};

// SIGPIPE is ignored so that writing to a driver that has died fails inside ask instead of ending
// the test process.
TEST(HostileTagSheets, EachIsRefusedWithItsLimitInBoundedTimeAndMemoryAndChangesNothing) {
  ::signal(SIGPIPE, SIG_IGN);
  testing::ScratchDir scratch;
  const fs::path root = fs::canonical(scratch.path());
  const fs::path project = root / "project";
  fs::create_directories(project);
  namespace hostile = metadata_tag_sheet_import::testing;
  for (const auto& workbook : hostile::hostile_workbooks(false)) {
    SCOPED_TRACE(workbook.name);
    const fs::path path = hostile::write_hostile_workbook(root, workbook.name, false);
    // A new driver for each workbook, because peak memory never goes down and would otherwise
    // carry over from the previous one.
    Session session(root / "app");
    ASSERT_EQ(session.ask("project_open", Value{{"path", project.string()}})["ok"]["kind"], "opened");
    // Saves a minimal document first, so that there is a stored file to compare after the refusal.
    const Value saved = session.ask("metadata_set", Value{{"metadata", {{"schema_version", 1}}}});
    ASSERT_TRUE(saved.contains("ok")) << saved.dump();
    const fs::path file = project / "Corvantiline.project" / "expanded-metadata.json";
    const std::string before = testing::read_file(file);

    const auto started = std::chrono::steady_clock::now();
    const Value answer =
        session.ask("metadata_import_tag_sheet", Value{{"path", path.string()}, {"expected_project_root", project.string()}});
    const auto took = std::chrono::steady_clock::now() - started;
    // The expected message has a {path} placeholder, filled in here; the braces are escaped
    // because they mean repetition in a regular expression.
    const std::string expected =
        "invalid args: " + std::regex_replace(workbook.message, std::regex(R"(\{path\})"), path.string());
    // The fallback text makes an import that was wrongly accepted show up as a readable mismatch.
    EXPECT_EQ(answer.value("error", std::string("<answered>")), expected);
    EXPECT_LT(took, kTimeCeiling);
    EXPECT_LT(session.peak_bytes(), kMemoryCeiling);
    EXPECT_EQ(testing::read_file(file), before);
    // Asked of the same process, which shows that the refusal did not end the session.
    EXPECT_TRUE(session.ask("metadata_get", Value::object()).contains("ok"));
    fs::remove(path);
  }
}

}  // namespace
}  // namespace corv
