// The media-campaign launch: the option, the request file and its checks, and the result written
// once beside the request.

#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <tuple>

#include "core/json/parse.h"
#include "core/json/write.h"
#include "desktop/media_campaign.h"
#include "tests/support/test_support.h"

namespace corv::desktop {
namespace {

using json::Value;
namespace fs = std::filesystem;

// Checks the media-campaign launch from argument list to result file, mostly by comparing the
// exact error text. The request built here passes all checks, and tests change one thing in it, so
// the text that comes back belongs to that change. It sits on several bounds on purpose: a 600000
// ms wait, a 5000 ms tolerance, an uppercase digest, a fractional "ms", and an extra key in
// expectedApp, which is allowed there. The project path must exist when the request is parsed. The
// last tests go on to write a result and to run the real program.
Value valid_request(const fs::path& project) {
  return *json::parse(R"({
    "schemaVersion": 1, "runId": "run_01-A",
    "expectedApp": {"version": "0.8.7", "bundleIdentifier": "com.corvantiline", "platform": "macos", "extra": 1},
    "projectPath": ")" + project.string() + R"(",
    "recipe": {"id": "hero-overview", "sha256": ")" + std::string(64, 'A') + R"("},
    "cuePlan": {"setup": [{"step": {"action": "wait-for-text", "timeoutMs": 600000}}],
                "cues": [{"z": 1.50, "a": 2, "scheduledOffsetMs": 100, "plannedDurationMs": 400,
                          "step": {"action": "hover-map", "ms": 0.5}}],
                "visibleDurationMs": 0},
    "cueLatenessToleranceMs": 5000,
    "initialState": {"b": 1, "a": 2}})");
}

// Gives each test a scratch folder with an existing project directory and a path for the request,
// which the test writes itself. The member order matters: "dir" must be constructed before the two
// paths derived from it.
struct Fixture {
  testing::ScratchDir dir;
  fs::path project = dir.path() / "project";
  fs::path request = dir.path() / "request.json";
  Fixture() { fs::create_directories(project); }

  // Replaces the request file and parses it through the normal option, so the file checks run
  // before the JSON ones.
  std::string parse_text(std::string_view text) {
    dir.write("request.json", text);
    return parse({"corvantiline", "--media-campaign", request.string()});
  }
  std::string parse_value(const Value& value) { return parse_text(json::compact(value)); }
  // Folds three outcomes into one string: the error text, "launch" when a launch was returned, and
  // "none" when parsing succeeded without the option being present.
  static std::string parse(const std::vector<std::string>& args) {
    auto launch = parse_media_campaign_launch(args);
    if (!launch) return launch.error();
    return *launch ? "launch" : "none";
  }
};

TEST(MediaCampaign, TheOption) {
  Fixture f;
  f.dir.write("request.json", json::compact(valid_request(f.project)));
  const std::string path = f.request.string();
  // The "=" form is not recognised and reads as no option at all. A value starting with "-" counts
  // as missing, while an empty one counts as a path that is not absolute. Other arguments may
  // stand before the option but not after it, and a repeated option gets its own text rather than
  // the one for additional arguments.
  const std::pair<std::vector<std::string>, std::string_view> cases[] = {
      {{"corvantiline"}, "none"},
      {{"corvantiline", "--media-campaign=" + path}, "none"},
      {{"corvantiline", "--data-dir", "x", "--media-campaign", path}, "launch"},
      {{"corvantiline", "--media-campaign", path, "--media-campaign", path}, "--media-campaign may be specified only once"},
      {{"corvantiline", "--media-campaign"}, "--media-campaign requires an absolute request path"},
      {{"corvantiline", "--media-campaign", "-x"}, "--media-campaign requires an absolute request path"},
      {{"corvantiline", "--media-campaign", ""}, "media campaign request path must be absolute"},
      {{"corvantiline", "--media-campaign", "request.json"}, "media campaign request path must be absolute"},
      {{"corvantiline", "--media-campaign", path, "--automation"}, "media campaign launch does not accept additional arguments"},
  };
  for (const auto& [args, expected] : cases) EXPECT_EQ(Fixture::parse(args), expected) << args.back();
}

TEST(MediaCampaign, TheRequestFileNeitherFollowsLinksNorHangsOnAFifoNorReadsPastTheLimit) {
  Fixture f;
  // The link's target is a valid request, so the link alone can cause the refusal.
  const auto target = f.dir.write("real.json", json::compact(valid_request(f.project)));
  fs::create_symlink(target, f.request);
  EXPECT_EQ(Fixture::parse({"c", "--media-campaign", f.request.string()}), "media campaign request must be a regular non-symlink file");
  fs::remove(f.request);
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
  ASSERT_EQ(::mkfifo(f.request.c_str(), 0600), 0);
  // The parse runs on another thread so that the wait below can tell an answer from a hang.
  auto fifo = std::async(std::launch::async, [&] { return Fixture::parse({"c", "--media-campaign", f.request.string()}); });
  ASSERT_EQ(fifo.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(fifo.get(), "media campaign request must be a regular non-symlink file");
  fs::remove(f.request);
  EXPECT_EQ(Fixture::parse({"c", "--media-campaign", f.dir.path().string()}), "media campaign request must be a regular non-symlink file");
  EXPECT_EQ(Fixture::parse({"c", "--media-campaign", (f.dir.path() / "absent.json").string()}),
            "cannot inspect media campaign request: No such file or directory");
  // Trailing spaces are legal JSON, so the padding changes the size and not the meaning: a request
  // of exactly the limit launches, and one more space is refused.
  std::string padded = json::compact(valid_request(f.project));
  padded += std::string(kCampaignRequestLimit - padded.size(), ' ');
  EXPECT_EQ(f.parse_text(padded), "launch");
  EXPECT_EQ(f.parse_text(padded + " "), "media campaign request exceeds the 2 MiB limit");
}

TEST(MediaCampaign, RequestChecksInOrder) {
  Fixture f;
  const Value good = valid_request(f.project);
  // Returns a copy of the good request with the value at one JSON pointer set, so cases cannot
  // affect each other. A pointer to a missing member adds it: "/ninth" makes a ninth field, and
  // "/cuePlan/cues/1" appends a second cue.
  auto with = [&](std::string_view pointer, Value value) {
    Value v = good;
    v[json::Value::json_pointer(std::string(pointer))] = std::move(value);
    return v;
  };
  // Removes a top-level field from a copy.
  auto without = [&](std::string_view key) {
    Value v = good;
    v.erase(std::string(key));
    return v;
  };
  // The top level takes exactly its known fields. Numbers are judged by type first: 1.0 is not
  // schema version 1, and a tolerance of -1 fails as a non-integer while 0 fails the range. The
  // largest 64-bit duration passes, so cue times have no upper bound here. A path with a NUL byte
  // must be refused, since cut at that byte it would name the existing project directory.
  const std::pair<Value, std::string_view> cases[] = {
      {good, "launch"},
      {Value::array(), "media campaign request must be an object"},
      {with("/ninth", 1), "media campaign request has unexpected or missing fields"},
      {without("initialState"), "media campaign request has unexpected or missing fields"},
      {with("/schemaVersion", 1.0), "media campaign request schemaVersion must be 1"},
      {with("/runId", "   "), "media campaign runId must be a non-empty string"},
      {with("/runId", " a"), "media campaign runId contains unsupported characters"},
      {with("/runId", "a.b"), "media campaign runId contains unsupported characters"},
      {with("/runId", std::string(81, 'a')), "media campaign runId contains unsupported characters"},
      {with("/runId", std::string(80, 'a')), "launch"},
      {with("/expectedApp", "x"), "media campaign expectedApp must be an object"},
      {with("/expectedApp/version", " 0.8.7"), "media campaign expected app version must be 0.8.7"},
      {with("/expectedApp/bundleIdentifier", 5), "media campaign expectedApp.bundleIdentifier must be a non-empty string"},
      {with("/expectedApp/platform", "linux"), "media campaign expected platform must be macos"},
      {with("/projectPath", "relative/dir"), "media campaign projectPath must be an existing absolute directory"},
      {with("/projectPath", f.request.string()), "media campaign projectPath must be an existing absolute directory"},
      {with("/recipe/id", "HERO-OVERVIEW"), "media campaign recipe is not in the supported recipe allowlist"},
      {with("/recipe/sha256", std::string(63, 'a')), "media campaign recipe.sha256 must be a SHA-256 digest"},
      {with("/recipe/sha256", std::string(63, 'a') + "g"), "media campaign recipe.sha256 must be a SHA-256 digest"},
      {with("/cuePlan/cues", Value::object()), "media campaign cuePlan is incomplete"},
      {with("/cuePlan", Value::array()), "media campaign cuePlan must be an object"},
      // Cue times are integers and step waits numbers of at most ten minutes; nothing else of the
      // plan's entries is checked here, and a cue may lie past visibleDurationMs.
      {with("/cuePlan/cues/0/scheduledOffsetMs", "5"), "media campaign cuePlan cue 0 scheduledOffsetMs must be an integer"},
      {with("/cuePlan/cues/0/plannedDurationMs", "abc"), "media campaign cuePlan cue 0 plannedDurationMs must be an integer"},
      {with("/cuePlan/cues/0/plannedDurationMs", -1), "media campaign cuePlan cue 0 plannedDurationMs must be an integer"},
      {with("/cuePlan/cues/1", Value{{"plannedDurationMs", 1}}), "media campaign cuePlan cue 1 scheduledOffsetMs must be an integer"},
      {with("/cuePlan/cues/0/plannedDurationMs", std::numeric_limits<std::uint64_t>::max()), "launch"},
      {with("/cuePlan/cues/1", "x"), "launch"},
      {with("/cuePlan/setup/1", 7), "launch"},
      {with("/cuePlan/cues/0/step", "hover"), "launch"},
      {with("/cuePlan/cues/0/step/ms", 86'400'000), "media campaign cuePlan cue 0 step ms must be a number from 0 to 600000"},
      {with("/cuePlan/setup/0/step/timeoutMs", "60000"),
       "media campaign cuePlan setup 0 step timeoutMs must be a number from 0 to 600000"},
      {with("/cuePlan/setup/0/step/afterMs", -5), "media campaign cuePlan setup 0 step afterMs must be a number from 0 to 600000"},
      {with("/projectPath", f.project.string() + std::string(1, '\0') + "x"),
       "media campaign projectPath must be an existing absolute directory"},
      {with("/cueLatenessToleranceMs", 0), "media campaign cue lateness tolerance must be 1 to 5000 ms"},
      {with("/cueLatenessToleranceMs", 5001), "media campaign cue lateness tolerance must be 1 to 5000 ms"},
      {with("/cueLatenessToleranceMs", 1), "launch"},
      {with("/cueLatenessToleranceMs", 2.5), "media campaign cueLatenessToleranceMs must be an integer"},
      {with("/cueLatenessToleranceMs", -1), "media campaign cueLatenessToleranceMs must be an integer"},
      {with("/initialState", Value::array()), "media campaign initialState must be an object"},
  };
  // Each pass writes request.json first, so the case that gives that file as projectPath meets an
  // existing file that is not a directory.
  for (const auto& [request, expected] : cases) EXPECT_EQ(f.parse_value(request), expected) << json::compact(request);
  // A byte order mark is refused, and so is a second document after the first.
  EXPECT_TRUE(f.parse_text("\xEF\xBB\xBF{}").starts_with("invalid media campaign request JSON: "));
  EXPECT_TRUE(f.parse_text("{} {}").starts_with("invalid media campaign request JSON: "));
}

// The request may nest 128 levels of arrays and objects (the root object is the first), no more.
TEST(MediaCampaign, TheRequestNestsAtMost128Levels) {
  Fixture f;
  const std::string good = json::compact(valid_request(f.project));
  // For 128 levels, the root and initialState take two and 126 nested arrays fill the rest.
  auto nested = [&](int levels) {  // initialState is level 2; the arrays inside it make up the rest
    std::string text = good;
    const std::string inner = R"("initialState":{"a":)" + std::string(levels - 2, '[') + std::string(levels - 2, ']') + "}";
    // The length replaced is that of the literal, which must equal initialState as compact()
    // writes it, keys sorted. Changing that field in valid_request means changing this literal
    // too.
    return text.replace(text.find(R"("initialState":{)"), std::string_view(R"("initialState":{"a":2,"b":1})").size(), inner);
  };
  EXPECT_EQ(f.parse_text(nested(128)), "launch");
  // 61 characters cover the prefix and the reason; whatever the parser adds after them is not
  // compared.
  EXPECT_EQ(f.parse_text(nested(129)).substr(0, 61), "invalid media campaign request JSON: recursion limit exceeded");
}

// The existence checks of app-data and result.json follow links: a link to something counts; a link
// to nothing, and any entry that cannot be looked at (a loop of links), does not.
TEST(MediaCampaign, AppDataAndResultMustNotExistLinksFollowed) {
  Fixture f;
  const Value good = valid_request(f.project);
  // The folder serves as link target for app-data, the file inside it for result.json.
  const auto other = f.dir.write("elsewhere/file", "x");
  // Each case holds an entry name, a function that creates the entry, and the expected outcome.
  // Linking a path to itself makes the loop that cannot be resolved.
  const std::tuple<std::string, std::function<void(const fs::path&)>, std::string_view> cases[] = {
      {"app-data", [](const fs::path& p) { fs::create_directory(p); }, "media campaign app-data directory must not already exist"},
      {"app-data", [&](const fs::path& p) { fs::create_symlink(other.parent_path(), p); }, "media campaign app-data directory must not already exist"},
      {"app-data", [&](const fs::path& p) { fs::create_symlink(f.dir.path() / "nothing", p); }, "launch"},
      {"app-data", [](const fs::path& p) { fs::create_symlink(p, p); }, "launch"},
      {"result.json", [](const fs::path& p) { std::ofstream(p) << "{}"; }, "media campaign result file must not already exist"},
      {"result.json", [&](const fs::path& p) { fs::create_symlink(other, p); }, "media campaign result file must not already exist"},
      {"result.json", [&](const fs::path& p) { fs::create_symlink(f.dir.path() / "nothing", p); }, "launch"},
      {"result.json", [](const fs::path& p) { fs::create_symlink(p, p); }, "launch"},
  };
  for (const auto& [name, make, expected] : cases) {
    // Both entries are looked for beside the request file.
    const fs::path path = f.dir.path() / name;
    make(path);
    EXPECT_EQ(f.parse_value(good), expected) << name;
    // This removes the link and not what it points to, so the shared target survives for later
    // cases.
    fs::remove(path);
  }
}

// Run in a child without the superuser's powers (as "nobody" when the tests run as root), so that
// permissions bind: a request that can be looked at but not read, one whose folder cannot be searched,
// and a directory or an oversize file that cannot be read, which get their own texts all the same.
TEST(MediaCampaign, PermissionFailuresTellInspectingFromReading) {
  Fixture f;
  f.dir.write("request.json", json::compact(valid_request(f.project)));
  // Parses the request in a forked child and returns its answer through a pipe, so that giving up
  // root there leaves the test process as it was.
  auto parse_as_user = [&] {
    int out[2];
    if (::pipe(out) != 0) return std::string("pipe failed");
    const pid_t child = ::fork();
    // The child leaves through _exit on each path, so it does not run the parent's destructors or
    // exit handlers on the shared scratch folder.
    if (child == 0) {
      ::close(out[0]);
      // The user id goes last, because after giving it up the process may no longer change its
      // groups. If any step fails the child must stop, since root would read the file whatever its
      // mode.
      if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
      const std::string answer = Fixture::parse({"c", "--media-campaign", f.request.string()});
      // A partial write is reported as a failure rather than passed on as a shorter text.
      const bool sent = ::write(out[1], answer.data(), answer.size()) == static_cast<ssize_t>(answer.size());
      ::_exit(sent ? 0 : 3);
    }
    ::close(out[1]);
    std::string answer;
    char buffer[512];
    // Reading ends when no write end is open any more, which is why the parent closes its own copy
    // first.
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // An answer counts only if the child exited with 0; a signal or status 2 or 3 gives a text
    // that no expectation matches.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? answer : "child failed";
  };
  // Mode 0711 lets another user reach request.json by name without listing the folder.
  fs::permissions(f.dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  // Looking at a file needs search permission on its folder, opening it needs read permission on
  // the file. With mode 0 the first works and the second fails.
  fs::permissions(f.request, fs::perms::none);
  EXPECT_EQ(parse_as_user(), "cannot read media campaign request: Permission denied");
  fs::remove(f.request);
  // The size is known before opening, so the limit is reported and not the denied permission.
  f.dir.write("request.json", std::string(kCampaignRequestLimit + 1, ' '));
  fs::permissions(f.request, fs::perms::none);
  EXPECT_EQ(parse_as_user(), "media campaign request exceeds the 2 MiB limit");
  fs::remove(f.request);
  // The same holds for the kind of entry: an unreadable directory is still named as not a regular
  // file.
  fs::create_directory(f.request);
  fs::permissions(f.request, fs::perms::none);
  EXPECT_EQ(parse_as_user(), "media campaign request must be a regular non-symlink file");
  fs::remove(f.request);
  f.dir.write("request.json", json::compact(valid_request(f.project)));
  // The file itself is readable by everyone, so the refusal can come only from the folder.
  fs::permissions(f.request, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  fs::permissions(f.dir.path(), fs::perms::none);
  EXPECT_EQ(parse_as_user(), "cannot inspect media campaign request: Permission denied");
  // Access is given back so that the scratch folder can be entered and cleared again.
  fs::permissions(f.dir.path(), fs::perms::owner_all);
}

TEST(MediaCampaign, TheResultIsWrittenOnceAsSortedPrettyJson) {
  Fixture f;
  f.dir.write("request.json", json::compact(valid_request(f.project)));
  // The outer dereference takes the successful parse; the inner pointer would be null had the
  // option been absent.
  auto launch = *parse_media_campaign_launch({"c", "--media-campaign", f.request.string()});
  ASSERT_TRUE(launch);
  EXPECT_EQ(json::compact(media_campaign_context(launch.get())["request"]["initialState"]), R"({"a":2,"b":1})");
  // Without a launch the context is JSON null, not an error.
  EXPECT_TRUE(media_campaign_context(nullptr).is_null());
  // Each object has one wrong field, and the status must match in letter case too.
  const std::pair<std::string_view, std::string_view> refusals[] = {
      {"null", "media campaign result must be an object"},
      {R"({"runId": "x", "status": "passed", "recipeId": "hero-overview"})", "media campaign result runId does not match the request"},
      {R"({"runId": "run_01-A", "status": "PASSED", "recipeId": "hero-overview"})", "media campaign result status must be passed or rejected"},
      {R"({"runId": "run_01-A", "status": "passed", "recipeId": "synctag-map"})", "media campaign result recipeId does not match the request"},
  };
  for (auto [result, text] : refusals) EXPECT_EQ(launch->write_result(*json::parse(result)).error(), text);
  // A refused result creates no file and does not use up the single write, as the successful write
  // further down shows.
  EXPECT_FALSE(fs::exists(launch->result_path()));

  // Someone else's result.json appears: the move refuses to replace it and leaves no temporary.
  f.dir.write("result.json", "theirs");
  const Value result = *json::parse(R"({"status": "passed", "runId": "run_01-A", "recipeId": "hero-overview", "z": {"b": 1, "a": [1]}})");
  // The launch was parsed while no result existed, so this file can be noticed only at the moment
  // of writing.
  auto blocked = launch->write_result(result);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "cannot create media campaign result: File exists");
  EXPECT_EQ(testing::read_file(launch->result_path()), "theirs");
  fs::remove(launch->result_path());
  // The result belongs in this folder, so a temporary left by the failed move would be found here.
  for (const auto& entry : fs::directory_iterator(f.dir.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp-")) << entry.path();
  }

  // The blocked attempt did not count as the one write, so the same launch can succeed once the
  // path is free.
  ASSERT_TRUE(launch->write_result(result));
  // Keys are sorted at each depth, the indent is two spaces, a newline ends the file, and the
  // extra "z" member is kept.
  EXPECT_EQ(testing::read_file(launch->result_path()),
            "{\n  \"recipeId\": \"hero-overview\",\n  \"runId\": \"run_01-A\",\n  \"status\": \"passed\",\n"
            "  \"z\": {\n    \"a\": [\n      1\n    ],\n    \"b\": 1\n  }\n}\n");
  // This refusal has its own text, unlike "File exists" above: it reports the earlier success of
  // this launch.
  EXPECT_EQ(launch->write_result(result).error(), "media campaign result has already been written");
}

TEST(MediaCampaign, ABadLaunchEndsWithStatus101BeforeAnythingExists) {
  Fixture f;
  Value request = valid_request(f.project);
  // The recipe is the single fault, so the program's message can be compared whole.
  request["recipe"]["id"] = "nope";
  f.dir.write("request.json", json::compact(request));
  const auto before = testing::snapshot(f.dir.path());
  auto run = testing::run_process(CORV_APP_BINARY, {"--media-campaign", f.request.string()});
  EXPECT_EQ(run.exit_code, 101);
  EXPECT_EQ(run.err, "invalid --media-campaign launch: media campaign recipe is not in the supported recipe allowlist\n");
  // An equal snapshot shows that neither app-data nor a result was created before the program gave
  // up.
  EXPECT_EQ(testing::snapshot(f.dir.path()), before);
  auto combined = testing::run_process(CORV_APP_BINARY, {"--serve", "--media-campaign", f.request.string()});
  EXPECT_EQ(combined.exit_code, 101);  // the launch is checked first
}

}  // namespace
}  // namespace corv::desktop
