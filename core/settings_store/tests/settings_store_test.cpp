/*
 * Runs the preferences store against real files: loading, setting aside files it cannot use,
 * lenient reading of members, and saving, also from several threads and processes at once. The
 * fixture gives each test an empty directory, writes raw text as the stored document and lists the
 * quarantined copies, so tests can compare what a load answers with what it leaves on disk. The
 * concurrent tests save two known documents in turn and count a load that answers anything else as
 * torn.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "core/json/parse.h"
#include "core/json/write.h"
#include "core/settings_store/settings_store.h"
#include "tests/support/test_support.h"

namespace corv::settings_store {
namespace {

namespace fs = std::filesystem;

// Owns one directory per test, created empty before it and removed with its content afterwards.
// Names are spelled out here instead of using kFileName, so a change of the name on disk makes
// these tests fail.
class SettingsStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep test processes that run side by side out of each
    // other's directories.
    dir_ = fs::temp_directory_path() / ("corv-settings-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // An earlier process with the same id may have died before its clean-up, so leftovers go
    // first.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path file() const { return dir_ / "ui-preferences.json"; }
  // The stream is a temporary: it is flushed and closed at the end of the statement, so a load
  // that follows sees the whole text. Binary mode keeps the bytes exact.
  void store(std::string_view text) const { std::ofstream(file(), std::ios::binary) << text; }
  std::string stored() const {
    std::ifstream in(file(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Names in the directory that begin with "ui-preferences.json.corrupt-".
  std::vector<fs::path> quarantined() const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      if (entry.path().filename().string().starts_with("ui-preferences.json.corrupt-")) found.push_back(entry.path());
    }
    return found;
  }
  // Two documents told apart by their theme, with filters of two and three times `size` characters.
  static std::pair<UiPreferences, UiPreferences> two_documents(std::size_t size) {
    UiPreferences a, b;
    a.theme = ThemeSetting::dark;
    // The lengths stay in the ratio 2 to 3 and the letters differ, so a cut or mixed file either
    // fails to parse or equals neither document.
    a.files.filter = std::string(2 * size, 'a');
    b.theme = ThemeSetting::light;
    b.files.filter = std::string(3 * size, 'b');
    return {a, b};
  }
  // The answer's "recovery" member and what follows it (it sorts before "settings").
  static std::string recovery_json(const SettingsGetResult& result) {
    const std::string text = json::compact(*json::to_value(result));
    // The cut falls before the comma, so the result opens with a brace that is never closed;
    // expected texts have to be written the same way.
    return text.substr(0, text.find(",\"settings\""));
  }

  fs::path dir_;
};

// Uses the system clock in whole seconds as the store does for its file names, so the two can be
// compared without any tolerance.
std::uint64_t now_seconds() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

TEST_F(SettingsStore, FirstStartAnswersDefaultsAndWritesNothing) {
  // The directory itself does not exist, which counts as a missing file and not as an I/O error.
  const auto result = load_ui_preferences(dir_ / "not-yet");
  EXPECT_EQ(result, SettingsGetResult{});
  EXPECT_FALSE(fs::exists(dir_ / "not-yet"));
  EXPECT_TRUE(json::compact(*json::to_value(result)).starts_with("{\"recovery\":null,\"settings\":{"));
}

TEST_F(SettingsStore, NotJsonIsQuarantinedWithTheReadersText) {
  // Taken on both sides of the load, so the second in the quarantine name has to lie between them
  // even when the clock ticks in the middle.
  const auto before = now_seconds();
  // An empty file is not a missing one: it exists, fails to parse and is moved aside.
  store("");
  const auto result = load_ui_preferences(dir_);
  const auto after = now_seconds();
  EXPECT_EQ(result.settings, UiPreferences{});
  ASSERT_TRUE(result.recovery);
  const auto* corrupt = std::get_if<CorruptJson>(&*result.recovery);
  ASSERT_NE(corrupt, nullptr);
  EXPECT_EQ(corrupt->reason, "parse error: EOF while parsing a value at line 1 column 0");
  const auto name = corrupt->quarantined_to.filename().string();
  ASSERT_TRUE(name.starts_with("ui-preferences.json.corrupt-")) << name;
  // What follows the prefix is the time in epoch seconds.
  const auto seconds = std::stoull(name.substr(std::string("ui-preferences.json.corrupt-").size()));
  EXPECT_GE(seconds, before);
  EXPECT_LE(seconds, after);
  EXPECT_EQ(corrupt->quarantined_to, dir_ / name);
  EXPECT_TRUE(fs::exists(corrupt->quarantined_to));
  EXPECT_FALSE(fs::exists(file()));
  // The path goes into the expected text unescaped, so this assumes a temporary directory without
  // quotes or backslashes in its name.
  EXPECT_EQ(recovery_json(result), "{\"recovery\":{\"kind\":\"corrupt_json\",\"quarantined_to\":\"" +
                                       corrupt->quarantined_to.string() + "\",\"reason\":\"" + corrupt->reason + "\"}");
  EXPECT_EQ(load_ui_preferences(dir_), SettingsGetResult{});  // the file is never read again
}

TEST_F(SettingsStore, VersionsOtherThanOneAreQuarantinedOthersIgnored) {
  struct Case {
    const char* version;
    // The version the issue must report, or empty when the load must accept the file.
    std::optional<std::uint32_t> refused;
  };
  // The second case is saturated to the 32-bit maximum. The last four are not non-negative
  // integers, so the file is read as version 1.
  for (const Case c : {Case{"2", 2u}, Case{"99999999999", 4294967295u}, Case{"\"2\"", {}}, Case{"-1", {}},
                       Case{"1.5", {}}, Case{"null", {}}}) {
    // Removes the copy left by the previous case, so the count of one below belongs to this case
    // alone.
    for (const auto& old : quarantined()) fs::remove(old);
    // The theme shows which way a case went: a refused document falls back to the default theme,
    // an accepted one keeps dark.
    store(std::string(R"({"version": )") + c.version + R"(, "theme": "dark"})");
    const auto result = load_ui_preferences(dir_);
    if (c.refused) {
      ASSERT_TRUE(result.recovery) << c.version;
      const auto& issue = std::get<UnsupportedVersion>(*result.recovery);
      EXPECT_EQ(issue.version, *c.refused);
      EXPECT_EQ(result.settings, UiPreferences{});
      EXPECT_EQ(quarantined().size(), 1u);
      EXPECT_FALSE(fs::exists(file()));
    } else {
      EXPECT_FALSE(result.recovery) << c.version;
      EXPECT_EQ(result.settings.version, 1u);
      EXPECT_EQ(result.settings.theme, ThemeSetting::dark);
      EXPECT_TRUE(fs::exists(file()));
    }
  }
}

TEST_F(SettingsStore, OtherJsonValuesGiveDefaultsAndStayInPlace) {
  // Valid JSON that is not an object gives the defaults without an issue, so none of these files
  // is moved.
  for (const char* text : {"[1, 2]", "\"dark\"", "7", "null"}) {
    store(text);
    EXPECT_EQ(load_ui_preferences(dir_), SettingsGetResult{}) << text;
    EXPECT_EQ(stored(), text);
  }
  EXPECT_TRUE(quarantined().empty());
}

TEST_F(SettingsStore, UnreadableFileIsReportedAndLeftInPlace) {
  // A directory that holds something takes the document's name: it exists but cannot be read as a
  // regular file. Permission bits would not do here, as they do not stop a test run as root.
  fs::create_directories(file() / "inside");
  const auto result = load_ui_preferences(dir_);
  ASSERT_TRUE(result.recovery);
  EXPECT_FALSE(std::get<SettingsIoError>(*result.recovery).reason.empty());
  EXPECT_TRUE(fs::is_directory(file()));
  EXPECT_EQ(result.settings, UiPreferences{});
}

TEST_F(SettingsStore, QuarantinesWithinOneSecondKeepTheLaterFile) {
  // Copies under every name these loads could use, so each move meets one of its own second.
  const auto now = now_seconds();
  // Four names, from now to now + 3; the test expects both loads to finish within that time.
  for (auto s = now; s <= now + 3; ++s) {
    std::ofstream(dir_ / ("ui-preferences.json.corrupt-" + std::to_string(s))) << "earlier copy";
  }
  store("{\"version\": 9}");
  auto result = load_ui_preferences(dir_);
  ASSERT_TRUE(result.recovery);
  const auto first = std::get<UnsupportedVersion>(*result.recovery).quarantined_to;
  store("not json");
  result = load_ui_preferences(dir_);
  ASSERT_TRUE(result.recovery);
  const auto second = std::get<CorruptJson>(*result.recovery).quarantined_to;
  EXPECT_FALSE(fs::exists(file()));
  // Still four: each move replaced an earlier copy, and neither added a fifth name.
  EXPECT_EQ(quarantined().size(), 4u);
  const auto read = [](const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  EXPECT_EQ(read(second), "not json");
  // When both loads fall into the same second the paths are equal and the second file has replaced
  // the first, so the first text can be checked only when they differ.
  if (first != second) {
    EXPECT_EQ(read(first), "{\"version\": 9}");
  }
}

TEST_F(SettingsStore, FailedQuarantineIsReportedAndTheFileStays) {
  // Directories under every name this load could use: the move cannot replace them.
  const auto now = now_seconds();
  for (auto s = now; s <= now + 3; ++s) {
    // A file cannot be renamed over a directory, so the quarantine fails whichever of the four
    // seconds it picks.
    fs::create_directories(dir_ / ("ui-preferences.json.corrupt-" + std::to_string(s)) / "inside");
  }
  store("{\"version\": 9}");
  const auto result = load_ui_preferences(dir_);
  ASSERT_TRUE(result.recovery);
  const auto& failed = std::get<QuarantineFailed>(*result.recovery);
  EXPECT_EQ(failed.underlying, "unsupported version: 9");
  EXPECT_FALSE(failed.rename_error.empty());
  // The refused file keeps its name and content, so a later load would meet it again.
  EXPECT_EQ(stored(), "{\"version\": 9}");
  for (const auto& copy : quarantined()) EXPECT_TRUE(fs::exists(copy / "inside")) << copy;
  EXPECT_EQ(json::compact(*json::to_value(*result.recovery)),
            R"({"kind":"quarantine_failed","rename_error":")" + failed.rename_error +
                R"(","underlying":"unsupported version: 9"})");
}

// Each case parses one stored text and checks the members it is about. Refusals show as defaults,
// so most cases pair a bad value with the default it must leave behind.
TEST_F(SettingsStore, StoredMembersAreReadLeniently) {
  struct Case {
    const char* json;
    // A plain function pointer is enough because the checks capture nothing.
    void (*check)(const UiPreferences&);
  };
  const Case cases[] = {
      {R"({"theme": "dark", "files": 5})",
       [](const UiPreferences& p) {
         // A member of the wrong type costs only itself: files falls back while the theme beside
         // it is taken.
         EXPECT_EQ(p.theme, ThemeSetting::dark);
         EXPECT_EQ(p.files, FilesSettings{});
       }},
      {R"({"theme": {"dark": null}, "active_tab": "Files"})",
       [](const UiPreferences& p) {
         // The object form of an enumeration belongs to the strict reader; this one takes plain
         // text only. "Files" fails because of its capital letter.
         EXPECT_EQ(p.theme, ThemeSetting::system);
         EXPECT_FALSE(p.active_tab);
       }},
      {R"({"records": {"point_mode_boundary_micros": 600000001}})",
       [](const UiPreferences& p) { EXPECT_EQ(p.records.point_mode_boundary_micros, 600'000'000); }},
      {R"({"records": {"point_mode_boundary_micros": 60000000.0}})",
       [](const UiPreferences& p) { EXPECT_EQ(p.records.point_mode_boundary_micros, 600'000'000); }},
      {R"({"records": {"point_mode_boundary_micros": 3600000000}})",
       [](const UiPreferences& p) { EXPECT_EQ(p.records.point_mode_boundary_micros, 3'600'000'000); }},
      {R"({"records": {"point_mode_boundary_micros": -60000000}})",
       [](const UiPreferences& p) { EXPECT_EQ(p.records.point_mode_boundary_micros, 600'000'000); }},
      {R"({"records": {"density_map_top_distinct_transmitter_ids": 75, "density_map_top_distinct_receiver_serials": 75,
                       "density_map_top_rate": 1000}})",
       [](const UiPreferences& p) {
         // 75 is in the transmitter set but not in the receiver set, so the second limit stays at
         // 25.
         EXPECT_EQ(p.records.density_map_top_distinct_transmitter_ids, 75u);
         EXPECT_EQ(p.records.density_map_top_distinct_receiver_serials, 25u);
         EXPECT_EQ(p.records.density_map_top_rate, 1000u);
       }},
      {R"({"records": {"transmitter_id_scope": {"mode": "criteria",
           "criteria": {"specific_ids": [" A1 ", "A1", "", 7, "B2", "\u3000"]}}}})",
       [](const UiPreferences& p) {
         EXPECT_EQ(p.records.transmitter_id_scope.mode, TransmitterIdScopeModeSetting::criteria);
         // " A1 " is trimmed to A1, which makes the next entry a duplicate. The empty text and the
         // ideographic space U+3000 trim to nothing, and 7 is no string, so A1 and B2 remain.
         EXPECT_EQ(p.records.transmitter_id_scope.criteria.specific_ids, (std::vector<std::string>{"A1", "B2"}));
       }},
      {R"({"records": {"transmitter_id_scope": {"mode": "CRITERIA", "criteria": {"specific_ids": "A"}}}})",
       [](const UiPreferences& p) { EXPECT_EQ(p.records.transmitter_id_scope, TransmitterIdScopeSettings{}); }},
      {R"({"records": {"selected_range_micros": {"start": 0, "end": 999999}}})",
       [](const UiPreferences& p) { EXPECT_FALSE(p.records.selected_range_micros); }},
      {R"({"records": {"selected_range_micros": {"start": 0, "end": 1000000, "project_root": "  "}}})",
       [](const UiPreferences& p) {
         // Exactly one second is long enough; the case before it is one microsecond short. The
         // blank root is dropped without dropping the range.
         EXPECT_EQ(p.records.selected_range_micros, (SettingsRangeMicros{0, 1'000'000, std::nullopt}));
       }},
      {R"({"records": {"selected_range_micros": {"start": 0, "end": 2000000, "project_root": " /data/p "}}})",
       [](const UiPreferences& p) { EXPECT_EQ(p.records.selected_range_micros->project_root, "/data/p"); }},
      {R"({"records": {"selected_range_micros": {"start": 0.5, "end": 2000000}}})",
       [](const UiPreferences& p) { EXPECT_FALSE(p.records.selected_range_micros); }},
      {R"({"records": {"selected_range_micros": {"start": 0, "end": 18446744073709551615}}})",
       [](const UiPreferences& p) { EXPECT_FALSE(p.records.selected_range_micros); }},
      {R"({"files": {"column_widths": {"status": 120, "file_name": -5, "file_path": 1.5, "x": 4294967296},
                     "filter": " keep ", "sort_column": "filename", "sort_direction": "desc"}})",
       [](const UiPreferences& p) {
         // -5 is negative, 1.5 has a fraction and 4294967296 is one above the 32-bit maximum, so
         // only status remains.
         EXPECT_EQ(p.files.column_widths, (std::map<std::string, std::uint32_t>{{"status", 120}}));
         EXPECT_EQ(p.files.filter, " keep ");
         EXPECT_EQ(p.files.sort_column, FilesSortColumnSetting::filename);
         EXPECT_EQ(p.files.sort_direction, SortDirectionSetting::desc);
       }},
      {R"({"records": {"workspace_layout": {"left_width": 10, "right_width": -1, "right_collapsed": 1,
                                             "left_collapsed": true}, "diagnostic_serial": ""}})",
       [](const UiPreferences& p) {
         // right_width -1 gives the default 360, and right_collapsed 1 is a number and no boolean,
         // so it stays false.
         EXPECT_EQ(p.records.workspace_layout, (RecordsWorkspaceLayoutSettings{10, 360, true, false}));
         EXPECT_EQ(p.records.diagnostic_serial, "");
       }},
  };
  for (const auto& c : cases) {
    auto value = json::parse(c.json);
    // Checked apart from the read below, so that a slip in a test text is not mistaken for a
    // refused document.
    ASSERT_TRUE(value) << c.json;
    auto read = ui_preferences_from_value(*value);
    ASSERT_TRUE(read) << c.json;
    // The check functions do not know their case, so the trace adds the JSON text to any failure
    // inside them.
    SCOPED_TRACE(c.json);
    c.check(*read);
  }
}

TEST_F(SettingsStore, SaveWritesTheNormalisedFileFormAndReadsBack) {
  UiPreferences preferences;
  preferences.theme = ThemeSetting::light;
  // Ten microseconds is below the one-second minimum, so the file must hold no range, and the load
  // below must equal the normalised copy and not the original.
  preferences.records.selected_range_micros = SettingsRangeMicros{0, 10, std::nullopt};
  // Out of alphabetical order on purpose of the check: neither saving nor loading may sort the
  // ids.
  preferences.records.transmitter_id_scope.criteria.specific_ids = {"B", "A"};
  // Neither level exists yet, so the save has to create both.
  const fs::path nested = dir_ / "a" / "b";
  ASSERT_TRUE(save_ui_preferences(nested, preferences));
  const auto normalized = preferences.normalized();
  std::ifstream in(nested / "ui-preferences.json", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), *json::pretty_json(normalized));
  // The document is the only entry, so the temporary file is gone after the rename.
  EXPECT_EQ(testing::entry_names(nested), std::vector<std::string>{"ui-preferences.json"});
  EXPECT_EQ(load_ui_preferences(nested), (SettingsGetResult{normalized, std::nullopt}));
}

TEST_F(SettingsStore, ValuesOutsideTheirSetsAreStoredButReadBackAsDefaults) {
  UiPreferences preferences;
  // Normalising touches only the selected range, so 5 reaches the file unchanged and is refused
  // only on the way back.
  preferences.records.point_mode_boundary_micros = 5;
  ASSERT_TRUE(save_ui_preferences(dir_, preferences));
  // The comma is part of the search, so a longer number such as 50 would not match.
  EXPECT_NE(stored().find("\"point_mode_boundary_micros\": 5,"), std::string::npos);
  EXPECT_EQ(load_ui_preferences(dir_), SettingsGetResult{});

  preferences = UiPreferences{};
  // Saving does not check the version either: the file is written, and the next load refuses it
  // and moves it aside.
  preferences.version = 2;
  ASSERT_TRUE(save_ui_preferences(dir_, preferences));
  const auto result = load_ui_preferences(dir_);
  ASSERT_TRUE(result.recovery);
  EXPECT_EQ(std::get<UnsupportedVersion>(*result.recovery).version, 2u);
}

TEST_F(SettingsStore, FailedSavesLeaveTheDocumentUnchanged) {
  UiPreferences first;
  first.theme = ThemeSetting::dark;
  ASSERT_TRUE(save_ui_preferences(dir_, first));
  const std::string before = stored();

  // The data directory is a file: nothing can be created.
  std::ofstream(dir_ / "plain-file") << "x";
  auto failed = save_ui_preferences(dir_ / "plain-file", UiPreferences{});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().to_string().starts_with("I/O error: ")) << failed.error().to_string();

  // The document's name is taken by a directory: the rename fails and its temporary file goes.
  fs::rename(file(), dir_ / "kept");
  // The content matters: a rename cannot replace this directory, so the save fails at its last
  // step, after the text was written.
  fs::create_directories(file() / "x");
  failed = save_ui_preferences(dir_, UiPreferences{});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, SettingsSaveError::Kind::io);
  // No name beginning with ".tmp-" is listed, so the failed save took its temporary file away.
  EXPECT_EQ(testing::entry_names(dir_), (std::vector<std::string>{"kept", "plain-file", "ui-preferences.json"}));
  fs::remove_all(file());
  // Puts the first document back under its name, since stored() reads only that path.
  fs::rename(dir_ / "kept", file());
  EXPECT_EQ(stored(), before);
}

TEST_F(SettingsStore, LeftoverTemporaryFilesAreNeverReadAndStaleOnesAreRemoved) {
  UiPreferences first;
  first.theme = ThemeSetting::dark;
  ASSERT_TRUE(save_ui_preferences(dir_, first));
  // A process that has ended: its temporary files are abandoned.
  const pid_t gone = testing::ended_process_id();
  // The name carries the writer's process id and then a number; the id is what tells an abandoned
  // file from one in use.
  const std::string abandoned = ".tmp-ui-preferences.json-" + std::to_string(gone) + "-7";
  // This process is alive, so a file with its id must be left alone, even though no save of this
  // test wrote it.
  const std::string in_use = ".tmp-ui-preferences.json-" + std::to_string(::getpid()) + "-7";
  for (const auto& name : {std::string("ui-preferences.json.tmp"), abandoned, in_use}) {
    std::ofstream(dir_ / name) << "{garbage";
  }
  // Loading opens the document by its exact name, so the garbage beside it has no effect.
  EXPECT_EQ(load_ui_preferences(dir_).settings, first);
  // This save clears the old fixed temporary name and the file of the ended process.
  ASSERT_TRUE(save_ui_preferences(dir_, UiPreferences{}));
  EXPECT_EQ(load_ui_preferences(dir_), SettingsGetResult{});
  // A file of a live writer (this process included) may still be on its way to its rename.
  EXPECT_EQ(testing::entry_names(dir_), (std::vector<std::string>{in_use, "ui-preferences.json"}));
}

TEST_F(SettingsStore, TwoProcessesSavingIntoOneDirectoryNeverTearTheDocument) {
  // Filters of 200000 and 300000 characters make each write long enough for a reader to catch a
  // document written in place.
  const auto [a, b] = two_documents(100000);
  // A document has to be there before the first read: a missing file answers the defaults, which
  // equal neither a nor b and would count as torn.
  ASSERT_TRUE(save_ui_preferences(dir_, a));
  // Each writer is a process of its own (its own save lock); it exits with the count of failed saves.
  testing::ForkedWorkers writers(2, [&](int w) {
    int failures = 0;
    // The writers alternate in opposite phase: writer 0 starts with b and writer 1 with a. At most
    // 150 failures can be counted, which fits the 8 bits of an exit status.
    for (int i = 0; i < 150; ++i) failures += save_ui_preferences(dir_, (i + w) % 2 ? a : b) ? 0 : 1;
    return failures;
  });
  int torn = 0;
  int reads = 0;
  // How many reads take place depends on timing, so the count is only printed with a failure and
  // not checked.
  while (writers.running()) {
    const auto result = load_ui_preferences(dir_);
    ++reads;
    // An issue counts as torn too: a half-written document would fail to parse, and the load would
    // move it aside.
    if (result.recovery || (result.settings != a && result.settings != b)) ++torn;
  }
  EXPECT_EQ(writers.exit_codes(), (std::vector<int>{0, 0})) << "saves that failed in each writer";
  EXPECT_EQ(torn, 0) << "of " << reads << " reads";
  EXPECT_TRUE(quarantined().empty());
  EXPECT_EQ(testing::entry_names(dir_), std::vector<std::string>{"ui-preferences.json"});
}

// The same check within one process, where the writers share the save lock while the reader loads
// without it.
TEST_F(SettingsStore, ConcurrentSavesAndLoadsSeeWholeDocuments) {
  const auto [a, b] = two_documents(10000);
  ASSERT_TRUE(save_ui_preferences(dir_, a));
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::jthread> threads;
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      // A failed assertion returns from this lambda only: it ends the one writer and marks the
      // test failed, while the other threads go on.
      for (int i = 0; i < 200; ++i) ASSERT_TRUE(save_ui_preferences(dir_, (i + w) % 2 ? a : b));
    });
  }
  std::jthread reader([&] {
    // The loop watches the flag and not the thread's stop token, so joining before the flag is set
    // would wait forever.
    while (!stop) {
      const auto result = load_ui_preferences(dir_);
      if (result.recovery || (result.settings != a && result.settings != b)) ++torn;
    }
  });
  // Destroying the jthreads joins them, so the reader is stopped only after both writers have
  // finished.
  threads.clear();
  stop = true;
  // Joined before the count is compared, so a torn read found in the last round is included.
  reader.join();
  EXPECT_EQ(torn, 0);
  EXPECT_TRUE(quarantined().empty());
}

TEST(SettingsSaveErrorText, Forms) {
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ((SettingsSaveError{SettingsSaveError::Kind::io, "Permission denied"}.to_string()),
            "I/O error: Permission denied");
  EXPECT_EQ((SettingsSaveError{SettingsSaveError::Kind::serialize, "x"}.to_string()), "serialize error: x");
  EXPECT_EQ((SettingsSaveError{SettingsSaveError::Kind::lock_poisoned, ""}.to_string()), "settings save lock poisoned");
}

}  // namespace
}  // namespace corv::settings_store
