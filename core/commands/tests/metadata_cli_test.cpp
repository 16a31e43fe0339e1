// metadata_get and metadata_set end to end through the headless driver's session mode: answers,
// file bytes, source texts and their issues, refusals, and saves killed at random moments.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <thread>

#include "core/json/parse.h"
#include "core/json/value.h"
#include "core/json/write.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using corv::json::Value;
using corv::testing::read_file;

// Builds one session request as a single line of JSON; the newline ends it, since the driver is
// spoken to line by line. Null args leave the "args" key out altogether, so a test that needs a
// literal "args":null has to write its line by hand.
std::string request(std::string_view command, const Value& args = Value(), bool with_args = true) {
  Value line{{"command", std::string(command)}};
  if (with_args && !args.is_null()) line["args"] = args;
  return corv::json::compact(line) + "\n";
}

// Turns a parse error into an exception, so a malformed or empty answer ends the test with the
// parser's message instead of passing on as an odd value.
Value parse(std::string_view text) {
  auto value = corv::json::parse(text);
  if (!value) throw std::runtime_error(value.error().display());
  return std::move(*value);
}

// Current time in the shape the saves use for updated_at. The fields have fixed widths and run
// from year to second, so comparing two such strings as text also compares the times.
std::string utc_now() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  ::gmtime_r(&now, &parts);
  // The result takes 20 characters and a terminator, for example 2024-03-10T14:30:00Z.
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

// A driver in session mode that stays alive between requests: one answer line per request.
class Driver {
 public:
  // Starts the process but opens no project; until a project_open request succeeds, the metadata
  // commands are refused.
  explicit Driver(const fs::path& data_dir)
      : child_(corv::testing::start_piped(CORV_CORE_BINARY, {"--data-dir", data_dir.string(), "--session"})) {}
  // The object owns the pipe ends and the process id. A copy would close the same descriptors and
  // signal the same process a second time.
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;
  // Ends the child by force instead of waiting for an orderly exit. The waitpid reaps it, so once
  // the destructor returns the process is gone, along with the locks it held, and another driver
  // can open the same project.
  ~Driver() {
    ::close(child_.to_child);
    std::fclose(child_.from_child);
    ::kill(child_.pid, SIGKILL);
    ::waitpid(child_.pid, nullptr, 0);
  }

  // Sends one request and blocks until its answer line arrives. The line must end in a newline, or
  // both sides would wait for each other. An empty result means the write fell short or the child
  // closed its output; given to parse, it throws.
  std::string ask(const std::string& line) {
    if (::write(child_.to_child, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return {};
    char* answer = nullptr;
    std::size_t capacity = 0;
    const ssize_t length = ::getline(&answer, &capacity, child_.from_child);
    // The length from getline counts the newline, which is dropped here so that answers compare
    // with literals that have none.
    std::string out = length > 0 ? std::string(answer, static_cast<std::size_t>(length - 1)) : std::string();
    // The buffer belongs to the caller even when getline fails, so it is freed on both paths.
    std::free(answer);
    return out;
  }

 private:
  corv::testing::PipedChild child_;
};

// Gives each test its own directory tree with a project folder and a live driver that already has
// the project open. The helpers reach the metadata from two sides: through the driver with line,
// one and save, and straight on disk with file, put and control_entries.
class MetadataCli : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resolves symbolic links first, so the paths sent as arguments and the paths checked on disk
    // are built from one canonical root.
    root_ = fs::canonical(scratch_.path());
    // The folder exists before the open request names it. The driver's own data goes to a sibling
    // folder, outside the project.
    fs::create_directories(project());
    driver_ = std::make_unique<Driver>(root_ / "app");
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
    // driver without a project.
    ASSERT_EQ(parse(driver_->ask(request("project_open", open_args())))["ok"]["kind"], "opened");
  }

  fs::path project() const { return root_ / "survey"; }
  fs::path control() const { return project() / "Corvantiline.project"; }
  fs::path file() const { return control() / "expanded-metadata.json"; }
  Value open_args() const { return Value{{"path", project().string()}}; }

  // Returns the raw answer text, for checks that a parsed value would hide, such as key order or
  // 12.0 written with its fraction.
  std::string line(std::string_view command, const Value& args = Value()) {
    return driver_->ask(request(command, args));
  }
  Value one(std::string_view command, const Value& args = Value()) { return parse(line(command, args)); }
  // Sends the document without a root guard or revision and returns the whole answer, so the
  // caller looks under "ok" or "error" itself.
  Value save(const Value& metadata) { return one("metadata_set", Value{{"metadata", metadata}}); }
  // Writes the metadata file behind the driver's back, which lets a test plant content that no
  // save would produce. The folder is created if it is missing.
  void put(std::string_view text) const {
    fs::create_directories(control());
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // next request finds the complete text.
    std::ofstream(file(), std::ios::binary | std::ios::trunc) << text;
  }
  // Bare file names, in whatever order the directory yields them; callers check names one at a
  // time and don't rely on positions.
  std::vector<std::string> control_entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(control())) names.push_back(entry.path().filename().string());
    return names;
  }
  void expect_no_temporaries() const {
    for (const auto& name : control_entries()) EXPECT_FALSE(name.starts_with(".tmp-")) << name;
  }

  // Members are destroyed in reverse order, so driver_ goes first and its process is dead before
  // scratch_ is destroyed. Keep driver_ last.
  corv::testing::ScratchDir scratch_;
  fs::path root_;
  std::unique_ptr<Driver> driver_;
};

// Compared as text, so it also fixes the sorted keys and the missing whitespace. updated_at is
// null because nothing has been saved yet.
constexpr std::string_view kEmptyAnswer =
    R"({"ok":{"metadata":{"animals":[],"devices":[],"schema_version":1,"stations":[],"updated_at":null},"source_issues":[]}})";

// Several ways to ask for the same thing must give the same bytes: no args, an empty object, a
// null guard, and a guard spelled with a trailing "/." that still names the open folder.
TEST_F(MetadataCli, FreshProjectReadsTheEmptyDocumentWithoutAFile) {
  EXPECT_EQ(line("metadata_get"), kEmptyAnswer);
  EXPECT_EQ(line("metadata_get", Value::object()), kEmptyAnswer);
  EXPECT_EQ(line("metadata_get", Value{{"expected_project_root", nullptr}}), kEmptyAnswer);
  EXPECT_EQ(line("metadata_get", Value{{"expected_project_root", project().string() + "/."}}), kEmptyAnswer);
  // A value that is present is decoded, null included.
  EXPECT_EQ(driver_->ask("{\"command\":\"metadata_get\",\"args\":null}\n"),
            R"({"error":"invalid args: metadata_get: invalid type: null, expected struct Args"})");
  // Reading has to leave the disk alone: the empty document is made up for the answer and not
  // stored.
  EXPECT_FALSE(fs::exists(file()));
  // A second process with its own data folder that never opens a project, to see both commands
  // refused for that reason.
  Driver closed(root_ / "other-app");
  EXPECT_EQ(closed.ask(request("metadata_get")), R"({"error":"metadata_get requires an open project folder."})");
  EXPECT_EQ(closed.ask(request("metadata_set", Value{{"metadata", {{"schema_version", 1}}}})),
            R"({"error":"metadata_set requires an open project folder."})");
}

// Checks the exact layout of a stored file, where the keys keep the document's own order, unlike
// the sorted keys of an answer.
TEST_F(MetadataCli, AMinimalSaveWritesTheSevenLineFile) {
  // The clock is read on both sides of the save, so the stamp can be bounded without knowing it
  // exactly.
  const std::string before = utc_now();
  const Value answer = save(Value{{"schema_version", 1}});
  const std::string after = utc_now();
  const std::string text = read_file(file());
  std::smatch time;
  // regex_match must cover the whole text, so a trailing newline or an extra key fails here too.
  ASSERT_TRUE(std::regex_match(text, time,
                               std::regex("\\{\n  \"schema_version\": 1,\n  \"animals\": \\[\\],\n  \"stations\": \\[\\],\n"
                                          "  \"devices\": \\[\\],\n  \"updated_at\": \"(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ)\"\n\\}")))
      << text;
  // The stamp has whole seconds like the bounds, so a save within the same second gives equality,
  // hence GE and LE.
  EXPECT_GE(time[1].str(), before);
  EXPECT_LE(time[1].str(), after);
  EXPECT_EQ(answer["ok"]["metadata"]["updated_at"], time[1].str());
  EXPECT_EQ(answer["ok"]["source_issues"], Value::array());
  expect_no_temporaries();
}

// The submitted fixture's issues, in traversal order.
Value rich_issues() {
  // Builds one issue from a record path and a field. With path
  // "/stations/0/deployments/0/positions/1" and key "latitude", field_path ends in "/1/latitude"
  // and source_path in "/1/_source/latitude". An empty message selects the mismatch wording.
  const auto issue = [](std::string_view path, std::string_view key, std::string_view source, Value derived,
                        Value submitted, std::string_view code = "source_canonical_mismatch",
                        std::string_view message = {}) {
    Value out{{"code", std::string(code)},
              {"issue_scope", "command_payload"},
              {"severity", code == "source_canonical_mismatch" ? "warning" : "error"},
              {"field_path", std::string(path) + "/" + std::string(key)},
              {"source_path", std::string(path) + "/_source/" + std::string(key)},
              {"source_value", std::string(source)},
              {"derived_canonical_value", derived},
              {"message", message.empty() ? std::string(key) + " canonical value was derived from retained source text."
                                          : std::string(message)}};
    // The key is absent, not null, when nothing was submitted.
    if (!submitted.is_null()) out["submitted_canonical_value"] = submitted;
    return out;
  };
  const std::string a = "/animals/0/deployments/0/device_attachments/";
  const std::string p = "/stations/0/deployments/0/positions/";
  // The order counts, because the list is compared as a whole: animals come before stations, and
  // lower indexes before higher ones. The last entry has no derived value, yet still reports the
  // submitted 3.0.
  return Value::array({issue(a + "0", "height", "1.5m", 1.5, 1.0),
                       issue(a + "1", "start_time", "2024-03-10 14:30", "2024-03-10T14:30:00Z", "2024-03-11T00:00:00Z"),
                       issue(p + "1", "latitude", "45 30 N", 45.5, 45.0000001),
                       issue(p + "2", "depth", "deep", nullptr, 3.0, "source_parse_failed",
                             "depth source value could not be parsed: number must use plain decimal notation")});
}

// Compares the stored file with a fixture as bytes, then the answer with the file as values, then
// pieces of the answer as text.
TEST_F(MetadataCli, ARichDocumentIsStoredByteForByteAndAnsweredWithSortedKeys) {
  const fs::path fixtures = corv::testing::source_dir() / "core/commands/tests/fixtures";
  const Value submitted = parse(read_file(fixtures / "metadata_rich_submitted.json"));
  const std::string text = line("metadata_set", Value{{"metadata", submitted}});
  const Value answer = parse(text)["ok"];
  ASSERT_TRUE(answer.is_object()) << text;

  std::string stored = read_file(file());
  const std::string updated_at = answer["metadata"]["updated_at"].get<std::string>();
  // The save time differs on each run, so it is swapped for the fixture's placeholder before the
  // byte comparison.
  const std::size_t at = stored.find(updated_at);
  ASSERT_NE(at, std::string::npos);
  stored.replace(at, updated_at.size(), "UPDATED_AT");
  EXPECT_EQ(stored, read_file(fixtures / "metadata_rich_expected.json"));

  // Equality of parsed values ignores key order, which is where file and answer differ.
  EXPECT_EQ(answer["metadata"], parse(read_file(file())));
  EXPECT_EQ(answer["source_issues"], rich_issues());
  // Looks at the raw text for what parsing would lose: sorted keys, with "_source" ahead of the
  // lowercase names because an underscore precedes them in ASCII, and whole numbers that keep
  // their ".0". The source texts come back as typed, next to the values derived from them.
  EXPECT_NE(text.find(R"({"_source":{"depth":"12 m","latitude":"45 30 N","longitude":"95","start_time":"jan 5, 2024 9:05:00"},)"
                      R"("depth":12.0,"end_time":null,"latitude":45.5,"longitude":95.0,"start_time":"2024-01-05T09:05:00Z"})"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("deployments":[{"_source":{"end_time":"2024-12-31 23:59:59.9996"},"device_attachments":)"),
            std::string::npos)
      << text;
}

// Saves a document, reads it back and saves what was read. Apart from the stamp, the second file
// must equal the first, so a client can send back what it got without causing drift.
TEST_F(MetadataCli, RoundTripsChangeNothingButTheSaveTime) {
  const fs::path fixtures = corv::testing::source_dir() / "core/commands/tests/fixtures";
  Value document = parse(read_file(fixtures / "metadata_rich_submitted.json"));
  document["stations"][0]["deployments"][0]["positions"].erase(2);  // its source text never parses
  // A braced list is evaluated from left to right, so the save is done before the read starts.
  const std::vector<Value> answers = {save(document), one("metadata_get")};
  const Value saved = answers[0]["ok"];
  EXPECT_EQ(answers[1]["ok"]["metadata"], saved["metadata"]);
  // The save replaced the differing canonical values with the derived ones, so the read finds
  // nothing left to disagree with the source texts.
  EXPECT_EQ(answers[1]["ok"]["source_issues"], Value::array());

  const std::string first = read_file(file());
  // updated_at counts whole seconds; a wait of more than one second guarantees a different stamp,
  // which the inequality below needs.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  // The document sent here still carries the first save's updated_at; the save puts its own time
  // in place of it.
  const Value again = save(answers[1]["ok"]["metadata"]);
  EXPECT_EQ(again["ok"]["source_issues"], Value::array());
  const std::string second = read_file(file());
  // Matches the key with its value, so that removing it leaves two texts that must be identical.
  const std::regex stamp("\"updated_at\": \"[^\"]*\"");
  EXPECT_NE(first, second);
  EXPECT_EQ(std::regex_replace(first, stamp, ""), std::regex_replace(second, stamp, ""));

  // The array form of the arguments, and of the document.
  EXPECT_EQ(one("metadata_set", Value::array({Value::array({1})}))["ok"]["metadata"]["devices"], Value::array());
  // In the array form the first element is expected_project_root, so this read passes a guard by
  // position.
  EXPECT_EQ(one("metadata_get", Value::array({project().string()}))["ok"]["metadata"]["devices"], Value::array());
}

// A submitted text in `_source` and what the save makes of it.
struct SourceCase {
  std::string_view field;  // start_time, latitude, longitude, depth (positions) or height (attachments)
  std::string_view text;
  Value canonical;                // the canonical value after the save
  // Left empty for a text that parses; such a row must add no issue.
  std::string_view error = {};    // the parse failure's message, when the text is refused
};

// Puts the whole table into one document and saves it once, so the test checks each derived value
// and also the order and indexes of the reported issues.
TEST_F(MetadataCli, SourceTextsGiveTheirCanonicalValuesOrParseIssues) {
  // Some rows worked out: 14:30 at -05:00 is 19:30 in UTC; 23:59:59.9996 rounds up and carries
  // into the next year; 45 30 N is 45 + 30/60 = 45.5; 120 15 W is -(120 + 15/60) = -120.25. The
  // height rows stay at the end, since expected issues are built in table order and the answer
  // lists a deployment's positions before its attachments.
  const SourceCase cases[] = {
      {"start_time", "2024-03-10 14:30-05:00", "2024-03-10T19:30:00Z"},
      {"start_time", "2024-12-31 23:59:59.9996", "2025-01-01T00:00:00Z"},
      {"start_time", "45292.5", "2024-01-01T12:00:00Z"},
      {"start_time", "jan 5, 2024 9:05:00", "2024-01-05T09:05:00Z"},
      {"start_time", "2024-02-29", "2024-02-29T00:00:00Z"},
      {"start_time", "2023-02-29", nullptr, "day is out of range"},
      {"start_time", "20000", nullptr, "expected date-time separator"},
      {"start_time", "jan 5, 2024 9:05", nullptr, "time must include seconds"},
      {"start_time", "2024-03-10 14:30+24:00", nullptr, "timezone offset is out of range"},
      {"latitude", "45 30 N", 45.5},
      {"latitude", "-45 30", -45.5},
      {"latitude", "45 S", -45.0},
      {"latitude", "+45 S", nullptr, "coordinate sign conflicts with hemisphere"},
      {"latitude", "N 45 N", nullptr, "coordinate has more than one hemisphere"},
      {"latitude", "91", nullptr, "geographic coordinate is out of range"},
      {"latitude", "45 60", nullptr, "minutes are out of range"},
      {"longitude", "120 15 W", -120.25},
      {"depth", "12 m depth", 12.0},
      {"depth", "12 below", 12.0},
      {"depth", "12m", 12.0},
      {"depth", "12 m", 12.0},
      {"depth", "-3", nullptr, "depth magnitude must be non-negative"},
      {"height", "1.5m", 1.5},
      {"height", "2 m", 2.0},
      {"height", "2 m above", nullptr, "directional words are not accepted for attachment height"},
  };
  Value positions = Value::array();
  Value attachments = Value::array();
  // Each record holds just a source text and no canonical value, so a text that parses fills the
  // field silently and a refused one is the sole cause of an issue.
  for (const SourceCase& c : cases) {
    Value entry{{"_source", {{std::string(c.field), std::string(c.text)}}}};
    (c.field == "height" ? attachments : positions).push_back(entry);
  }
  const Value document{{"schema_version", 1},
                       {"stations", Value::array({Value{{"name", "S"},
                                                        {"deployments", Value::array({Value{{"positions", positions},
                                                                                            {"device_attachments", attachments}}})}}})}};
  const Value answer = save(document)["ok"];
  ASSERT_TRUE(answer.is_object());
  const Value& deployment = answer["metadata"]["stations"][0]["deployments"][0];
  // The table feeds two arrays, so each has its own counter to find a row's record again.
  std::size_t position = 0, attachment = 0;
  Value expected_issues = Value::array();
  for (const SourceCase& c : cases) {
    const bool is_height = c.field == "height";
    const std::string path = "/stations/0/deployments/0/" + std::string(is_height ? "device_attachments/" : "positions/") +
                             std::to_string(is_height ? attachment : position);
    // The counter moves on here, so the path above has to be built first; otherwise it would name
    // the next record.
    const Value& record = is_height ? deployment["device_attachments"][attachment++] : deployment["positions"][position++];
    EXPECT_EQ(record[std::string(c.field)], c.canonical) << c.field << " " << c.text;
    if (!c.error.empty()) {
      expected_issues.push_back(Value{{"code", "source_parse_failed"},
                                      {"issue_scope", "command_payload"},
                                      {"severity", "error"},
                                      {"field_path", path + "/" + std::string(c.field)},
                                      {"source_path", path + "/_source/" + std::string(c.field)},
                                      {"source_value", std::string(c.text)},
                                      {"derived_canonical_value", nullptr},
                                      {"message", std::string(c.field) + " source value could not be parsed: " +
                                                      std::string(c.error)}});
    }
  }
  // Comparing the complete list also proves that the rows without an error produced no issue.
  EXPECT_EQ(answer["source_issues"], expected_issues);
}

// Wraps a deployment so that its path is "/animals/0/deployments/0", the prefix the expected
// issues and errors use.
Value deployment_document(const Value& deployment) {
  return Value{{"schema_version", 1},
               {"animals", Value::array({Value{{"name", "A"}, {"deployments", Value::array({deployment})}}})}};
}

// Runs through the outcomes of a source text meeting a canonical value: fill, mismatch, tolerance,
// parse failure, and a canonical time that stands alone. The steps share one project, so each save
// overwrites the file of the one before.
TEST_F(MetadataCli, ValidationCasesStoredAndSubmitted) {
  const std::string start = "/animals/0/deployments/0/start_time";
  // A source text fills a missing canonical value silently.
  Value filled = save(deployment_document({{"_source", {{"start_time", "2024-03-10 14:30"}}}}))["ok"];
  EXPECT_EQ(filled["metadata"]["animals"][0]["deployments"][0]["start_time"], "2024-03-10T14:30:00Z");
  EXPECT_EQ(filled["source_issues"], Value::array());

  // A different canonical value: the submitted one, or the persisted one when read from the file.
  const Value mismatch = deployment_document({{"start_time", "2024-03-10T15:30:00Z"},
                                              {"_source", {{"start_time", "2024-03-10 14:30"}}}});
  // The issue as a save reports it. It is edited further down into the form a read reports, so the
  // two are shown to differ just in the scope and in the name of one key.
  Value issue{{"code", "source_canonical_mismatch"},
              {"issue_scope", "command_payload"},
              {"severity", "warning"},
              {"field_path", start},
              {"source_path", "/animals/0/deployments/0/_source/start_time"},
              {"source_value", "2024-03-10 14:30"},
              {"derived_canonical_value", "2024-03-10T14:30:00Z"},
              {"message", "start_time canonical value was derived from retained source text."},
              {"submitted_canonical_value", "2024-03-10T15:30:00Z"}};
  EXPECT_EQ(save(mismatch)["ok"]["source_issues"], Value::array({issue}));
  // Planted directly, because a save would store the derived 14:30 and leave no mismatch for the
  // read to find.
  put(corv::json::pretty(mismatch));
  issue["issue_scope"] = "persisted_metadata";
  issue["persisted_canonical_value"] = issue["submitted_canonical_value"];
  issue.erase("submitted_canonical_value");
  const Value read = one("metadata_get")["ok"];
  EXPECT_EQ(read["source_issues"], Value::array({issue}));
  // The read answers with the derived time even though the file says 15:30.
  EXPECT_EQ(read["metadata"]["animals"][0]["deployments"][0]["start_time"], "2024-03-10T14:30:00Z");

  // Coordinates: equal within 1e-12 is no issue; an unreadable text clears the value.
  const auto position_document = [](const Value& position) {
    return Value{{"schema_version", 1},
                 {"stations", Value::array({Value{{"name", "S"},
                                                  {"deployments", Value::array({Value{{"positions", Value::array({position})}}})}}})}};
  };
  const Value same = save(position_document({{"latitude", 45.0}, {"_source", {{"latitude", "45"}}}}))["ok"];
  EXPECT_EQ(same["source_issues"], Value::array());
  // The difference is 1e-7, far above the tolerance of 1e-12, so the derived 45.0 wins and the
  // submitted number survives only in the issue.
  const Value moved = save(position_document({{"latitude", 45.0000001}, {"_source", {{"latitude", "45"}}}}))["ok"];
  EXPECT_EQ(moved["metadata"]["stations"][0]["deployments"][0]["positions"][0]["latitude"], 45.0);
  EXPECT_EQ(moved["source_issues"][0]["submitted_canonical_value"], 45.0000001);
  EXPECT_EQ(moved["source_issues"][0]["derived_canonical_value"], 45.0);
  // 95 parses as a number but lies beyond 90 degrees. The submitted 10.0 is not used as a
  // fallback; the field becomes null.
  const Value refused = save(position_document({{"latitude", 10.0}, {"_source", {{"latitude", "95"}}}}))["ok"];
  EXPECT_EQ(refused["metadata"]["stations"][0]["deployments"][0]["positions"][0]["latitude"], nullptr);
  EXPECT_EQ(refused["source_issues"][0]["message"],
            "latitude source value could not be parsed: geographic coordinate is out of range");
  EXPECT_EQ(refused["source_issues"][0]["derived_canonical_value"], nullptr);

  // Canonical times without source: rewritten, or the whole save refused and nothing written.
  const Value rewritten = save(deployment_document({{"start_time", "2024-03-10T14:30:00.000Z"},
                                                    {"_source", {{"start_time", " \t"}}}}))["ok"];
  // A source text of nothing but whitespace counts as no source. The whole record is compared, so
  // this also shows that "_source" is dropped, that ".000" goes from the time, and that missing
  // fields get their defaults.
  EXPECT_EQ(rewritten["metadata"]["animals"][0]["deployments"][0], Value({{"start_time", "2024-03-10T14:30:00Z"},
                                                                           {"end_time", nullptr},
                                                                           {"device_attachments", Value::array()}}));
  // Snapshot for the two refusals that follow; its stamp would change if either of them wrote.
  const std::string kept = read_file(file());
  EXPECT_EQ(save(deployment_document({{"start_time", "2024-03-10 14:30:00Z"}}))["error"],
            "invalid args: " + start + ": canonical timestamp must use RFC 3339 date-time form");
  // This text breaks both rules, having neither a "T" nor a "Z", and is answered with the message
  // about the missing Z.
  EXPECT_EQ(save(deployment_document({{"start_time", "2024-03-10 14:30"}}))["error"],
            "invalid args: " + start + ": canonical timestamp must end with uppercase Z");
  EXPECT_EQ(read_file(file()), kept);

  // Devices are not checked.
  const Value devices{{"schema_version", 1},
                      {"devices", Value::array({Value{{"serial_number", ""}, {"transmitter_ids", Value::array({Value{{"transmitter_id", "T"}}, Value{{"transmitter_id", "T"}}})}}})}};
  // The empty serial number and the repeated transmitter id pass without an issue.
  EXPECT_EQ(save(devices)["ok"]["source_issues"], Value::array());
}

// A file that cannot be read blocks reading but not saving: for each planted text the read reports
// why, a save replaces the file, and the next read works again.
TEST_F(MetadataCli, UnreadableFilesAreRefusedUntilASaveReplacesThem) {
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // an exact text, or a start before " at line L column C"
    // False when the message ends without a position, in which case it is compared exactly.
    bool positioned = true;
  };
  // Within this test the name hides the parse function; one and save still call the function,
  // because they are defined outside.
  const std::string parse = "internal error: expanded metadata parse: ";
  // The rows go from wrong schema and broken JSON to well-formed JSON with an unacceptable
  // updated_at. The "deep" row gives just the common prefix, so any parse error with a position
  // satisfies it. The two time rows show that a date before 1970 and a lowercase "t" are refused.
  const std::vector<Case> cases = {
      {"schema 2", R"({"schema_version": 2})", "invalid args: unsupported expanded metadata schema_version 2", false},
      {"empty", "", parse + "EOF while parsing a value"},
      {"second value", "{\"schema_version\": 1}\n{\"schema_version\": 1}", parse + "trailing characters"},
      {"duplicate key", R"({"schema_version": 1, "schema_version": 1})", parse + "duplicate field `schema_version`"},
      {"unknown key", R"({"schema_version": 1, "stations": [{"name": "S", "comment": "x"}]})",
       parse + "unknown field `comment`, expected `name` or `deployments`"},
      {"deep", R"({"schema_version": 1, "animals": )" + std::string(200, '[') + std::string(200, ']') + "}", parse},
      {"not UTF-8", "{\"schema_version\": 1, \"stations\": [{\"name\": \"\xff\"}]}", parse + "invalid unicode code point"},
      {"updated_at", R"({"schema_version": 1, "updated_at": "1969-12-31T23:59:59Z"})",
       "internal error: invalid expanded metadata updated_at: expected RFC 3339 UTC timestamp ending in Z, got "
       "\"1969-12-31T23:59:59Z\"",
       false},
      {"updated_at lower t", R"({"schema_version": 1, "updated_at": "2024-01-01t00:00:00Z"})",
       "internal error: invalid expanded metadata updated_at: expected RFC 3339 UTC timestamp ending in Z, got "
       "\"2024-01-01t00:00:00Z\"",
       false},
  };
  for (const Case& c : cases) {
    put(c.text);
    // Evaluated from left to right as a braced list must be: the failing read, the repairing save,
    // the read after it.
    const std::vector<Value> answers = {one("metadata_get"), save(Value{{"schema_version", 1}}), one("metadata_get")};
    // Falls back to an empty string when the read unexpectedly succeeds, so the checks below fail
    // with the case's name instead of throwing.
    const std::string error = answers[0].value("error", "");
    if (c.positioned) {
      EXPECT_TRUE(error.starts_with(c.error)) << c.name << ": " << error;
      EXPECT_TRUE(std::regex_search(error, std::regex(" at line \\d+ column \\d+$"))) << c.name << ": " << error;
    } else {
      EXPECT_EQ(error, c.error) << c.name;
    }
    EXPECT_TRUE(answers[1].contains("ok")) << c.name << answers[1].dump();
    EXPECT_TRUE(answers[2].contains("ok")) << c.name << answers[2].dump();
  }
  // A fraction of up to nine digits is accepted and returned unchanged, though the saves here
  // write whole seconds.
  for (std::string_view accepted : {"2024-01-01T00:00:00Z", "2024-01-01T00:00:00.123456789Z"}) {
    put(R"({"schema_version": 1, "updated_at": ")" + std::string(accepted) + "\"}");
    EXPECT_EQ(one("metadata_get")["ok"]["metadata"]["updated_at"], accepted);
  }
}

// Sends requests that must fail, each with its exact message, to one driver, then checks that no
// metadata file ever appeared.
TEST_F(MetadataCli, RefusedArgumentsAndGuardsWriteNothing) {
  const Value minimal{{"schema_version", 1}};
  // A real folder that is not the open project, so the guard fails because of the mismatch and not
  // because the path is missing.
  const fs::path other = root_ / "other";
  fs::create_directories(other);
  struct Case {
    std::string command;
    Value args;
    std::string error;
  };
  // Strings with a NUL inside are built with an explicit length, as a plain literal would stop at
  // it: "x.csv" is 5, the NUL 1 and ".xlsx" 5, which makes 11. The messages show the NUL as \0.
  const Case cases[] = {
      {"metadata_set", Value{{"metadata", {{"schema_version", 2}}}},
       "invalid args: unsupported expanded metadata schema_version 2"},
      {"metadata_get", Value{{"foo", 1}},
       "invalid args: metadata_get: unknown field `foo`, expected `expected_project_root` or `with_revision`"},
      {"metadata_set", Value{{"metadata", minimal}, {"foo", 1}},
       "invalid args: metadata_set: unknown field `foo`, expected one of `metadata`, `expected_project_root`, "
       "`expected_revision`, `with_revision`, `omit_unchanged_metadata`"},
      {"metadata_set", Value{{"metadata", minimal}, {"with_revision", nullptr}},
       "invalid args: metadata_set: invalid type: null, expected a boolean"},
      {"metadata_set", Value{{"metadata", minimal}, {"expected_revision", "0123"}},
       "invalid args: metadata_set was refused because the stored metadata changed since it was read; nothing was written."},
      {"metadata_set", Value::object(), "invalid args: metadata_set: missing field `metadata`"},
      {"metadata_set", Value{{"metadata", nullptr}},
       "invalid args: metadata_set: invalid type: null, expected struct ExpandedMetadataFile"},
      {"metadata_set", Value{{"metadata", {{"schema_version", 1}, {"extra", true}}}},
       "invalid args: metadata_set: unknown field `extra`, expected one of `schema_version`, `animals`, `stations`, "
       "`devices`, `updated_at`"},
      {"metadata_set", Value::array(), "invalid args: metadata_set: invalid length 0, expected struct Args with 2 elements"},
      {"metadata_set", Value::array({minimal, project().string(), 1}),
       "invalid args: metadata_set: invalid length 3, expected fewer elements in array"},
      {"metadata_set", Value{{"metadata", minimal}, {"expected_project_root", 5}},
       "invalid args: metadata_set: invalid type: integer `5`, expected path string"},
      {"metadata_get", Value{{"expected_project_root", other.string()}},
       "metadata_get was ignored because the active project changed before the metadata read completed."},
      {"metadata_set", Value{{"metadata", minimal}, {"expected_project_root", other.string()}},
       "metadata_set was ignored because the active project changed before the metadata save completed."},
      {"metadata_import_tag_sheet", Value{{"path", "x.xlsx"}}, "metadata_import_tag_sheet requires an expected project root guard."},
      // A NUL would cut the path short at the operating system: the extension checked, the file
      // opened and the folder compared would all be a prefix of what was sent.
      {"metadata_import_tag_sheet", Value{{"path", std::string("x.csv\0.xlsx", 11)}, {"expected_project_root", project().string()}},
       "invalid args: metadata_import_tag_sheet: invalid value: string \"x.csv\\0.xlsx\", expected a path without NUL characters"},
      {"metadata_get", Value{{"expected_project_root", project().string() + std::string("\0/elsewhere", 11)}},
       "invalid args: metadata_get: invalid value: string \"" + project().string() +
           "\\0/elsewhere\", expected a path without NUL characters"},
      {"project_open", Value{{"path", root_.string() + std::string("\0/survey", 8)}},
       "invalid args: project_open: invalid value: string \"" + root_.string() + "\\0/survey\", expected a path without NUL characters"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(one(c.command, c.args)["error"], c.error) << c.command << " " << c.args.dump();
  }
  // No save has succeeded so far in this test, so a file here could only come from a refused
  // request.
  EXPECT_FALSE(fs::exists(file()));

  // The counterpart to the refusals: the same minimal document is accepted by position, with the
  // guard left off, and by name with the right guard.
  EXPECT_TRUE(one("metadata_set", Value::array({minimal}))["ok"].is_object());
  EXPECT_TRUE(
      one("metadata_set", Value{{"metadata", minimal}, {"expected_project_root", project().string()}})["ok"].is_object());
  expect_no_temporaries();
}

// Saves streamed into one driver that is killed at a random moment leave one of the saved documents.
TEST_F(MetadataCli, SavesKilledAtRandomMomentsLeaveOneSavedDocument) {
  driver_.reset();  // the project's writer lock goes with it
  // Killing the child leaves the writer thread with a pipe nobody reads. By default the resulting
  // SIGPIPE would end the test process; ignored, it turns into a failed write that stops the loop.
  // The destructor restores the old handler even when an assertion returns early.
  struct IgnoreBrokenPipes {
    IgnoreBrokenPipes() { previous = ::signal(SIGPIPE, SIG_IGN); }
    ~IgnoreBrokenPipes() { ::signal(SIGPIPE, previous); }
    sighandler_t previous;
  } ignore_broken_pipes;
  // The fixed seed repeats the same delays on each run; where in a save the kill lands still
  // depends on scheduling.
  std::mt19937 random(11);
  int stored_rounds = 0;
  for (int round = 0; round < 8; ++round) {
    // Started without the Driver class, whose ask waits for each answer; here the saves must queue
    // up so that one is likely in progress when the kill comes.
    const auto child = corv::testing::start_piped(CORV_CORE_BINARY, {"--data-dir", (root_ / "app").string(), "--session"});
    ASSERT_GT(child.pid, 0);
    std::string input = request("project_open", open_args());
    // The 50 devices of one save share a serial such as "R3-17", so a file mixed from two saves
    // would show two serials. The notes alone come to 50 * 200 = 10,000 characters per save.
    for (int i = 0; i < 400; ++i) {
      Value devices = Value::array();
      for (int d = 0; d < 50; ++d) devices.push_back(Value{{"serial_number", "R" + std::to_string(round) + "-" + std::to_string(i)},
                                                          {"notes", std::string(200, 'x')}});
      input += request("metadata_set", Value{{"metadata", {{"schema_version", 1}, {"devices", devices}}}});
    }
    // The input is far larger than a pipe holds. Writing it from the main thread would block while
    // the child in turn blocks on answers nobody reads. The thread has its own copy of the input
    // and closes the descriptor when it is done.
    std::jthread writer([fd = child.to_child, input] {
      std::size_t done = 0;
      while (done < input.size()) {
        const ssize_t n = ::write(fd, input.data() + done, input.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      ::close(fd);
    });
    // Once the project is open and a few saves are answered, kill the driver at a random moment.
    std::FILE* answers = child.from_child;
    char* answer = nullptr;
    std::size_t capacity = 0;
    // Up to three lines: the answer to the open and those to the first two saves. End of file
    // stops the loop early.
    for (int seen = 0; seen < 3 && ::getline(&answer, &capacity, answers) > 0; ++seen) {
    }
    // Keeps reading so that a full output pipe can't stall the child before the kill. The thread
    // takes over the getline buffer and frees it, so the outer pointer must not be used again.
    std::jthread drain([answers, answer, capacity]() mutable {
      while (::getline(&answer, &capacity, answers) > 0) {
      }
      std::free(answer);
    });
    // A delay from 0 to 29,999 microseconds, that is, under 30 milliseconds.
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 30000));
    ::kill(child.pid, SIGKILL);
    ::waitpid(child.pid, nullptr, 0);
    // The child's death gives the drain thread its end of file. The stream may be closed only
    // after that thread has finished with it.
    drain.join();
    std::fclose(answers);
    writer.join();
    // The file survives from round to round, so it is missing only if no save has completed yet.
    if (!fs::exists(file())) continue;
    ++stored_rounds;
    const Value stored = parse(read_file(file()));
    // A file cut off in the middle would already have thrown in parse; the count rules out a
    // shorter document that still parses.
    ASSERT_EQ(stored["devices"].size(), 50u);
    const std::string serial = stored["devices"][0]["serial_number"];
    EXPECT_TRUE(serial.starts_with("R")) << serial;
    // One serial throughout means the file is one save as a whole. Which save it is remains open.
    for (const Value& device : stored["devices"]) EXPECT_EQ(device["serial_number"], serial);
  }
  // Without this the test would pass even if no round had stored a file to check.
  EXPECT_GT(stored_rounds, 0);
  // Each round's open removed the siblings the kill before it left; the last kill's go now.
  driver_ = std::make_unique<Driver>(root_ / "app");
  ASSERT_EQ(one("project_open", open_args())["ok"]["kind"], "opened");
  // Just the siblings of the metadata file are looked for; other names in the folder are left out
  // of the check.
  for (const auto& name : control_entries()) EXPECT_FALSE(name.starts_with(".tmp-expanded-metadata.json-")) << name;
}

// Siblings of saves that died before their rename go when the project opens and before each save;
// entries that only look alike (a directory, another file's sibling) stay.
TEST_F(MetadataCli, StaleSaveSiblingsAreRemovedAtOpenAndBeforeEachSave) {
  // The names of a save's temporaries: a fixed prefix with a hyphen, then two numbers.
  const std::vector<std::string> stale = {".tmp-expanded-metadata.json-123-456", ".tmp-expanded-metadata.json-9-1"};
  // The first lacks the hyphen after "json", the second lacks the ".tmp-" prefix, so neither
  // counts as a sibling.
  const std::vector<std::string> kept = {".tmp-expanded-metadata.jsonx", "expanded-metadata.json.bak"};
  // Relies on the control folder being there since SetUp opened the project, as an ofstream
  // creates no folders. It can run twice: files are rewritten and an existing directory is
  // accepted. That directory carries the sibling prefix but is not a file.
  auto plant = [&] {
    for (const auto& name : stale) std::ofstream(control() / name) << std::string(4096, 'x');
    for (const auto& name : kept) std::ofstream(control() / name) << "keep";
    fs::create_directories(control() / ".tmp-expanded-metadata.json-dir");
  };
  // Looks at the entry itself without following a symbolic link.
  auto present = [&](const std::string& name) { return fs::exists(fs::symlink_status(control() / name)); };
  plant();
  EXPECT_TRUE(save(Value{{"schema_version", 1}})["ok"].is_object());
  for (const auto& name : stale) EXPECT_FALSE(present(name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(present(name)) << name;
  EXPECT_TRUE(present(".tmp-expanded-metadata.json-dir"));

  // Plants the files again for the second half, in which no save runs, so their removal can be
  // credited to the open alone.
  plant();
  driver_ = std::make_unique<Driver>(root_ / "app");
  // By now the assignment above has destroyed the old driver. The new process was started before
  // that, but it asks for the project only here, after the old one has let go of it.
  ASSERT_EQ(one("project_open", open_args())["ok"]["kind"], "opened");
  for (const auto& name : stale) EXPECT_FALSE(present(name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(present(name)) << name;
}

}  // namespace
