/*
 * Pins down the progress messages as exact text, so a change to a key, its order, a phase name or
 * a unit shows up as a failure. Progress records for a rescan and for an apply go through
 * serialize, which writes the same set of keys for both. The phase selects the unit, and a phase
 * whose unit is none has its processed and total written as 0. The remaining tests cover text that
 * is not valid UTF-8, the sink that passes messages to a channel, and the narrowing of counts to
 * 32 bits.
 */
#include "core/project_dataset/progress.h"

#include <gtest/gtest.h>

#include <vector>

namespace corv::project_dataset {
namespace {

using P = ProjectSyncApplyPhase;

// Without a path the field stays unset and is written as null. The counters not set here keep
// their defaults, which the expected texts show as 0.
FilesRescanProgress rescan(FilesRescanPhase phase, std::uint32_t processed, std::uint32_t total,
                           const char* current_path = nullptr) {
  FilesRescanProgress progress;
  progress.phase = phase;
  progress.processed = processed;
  progress.total = total;
  if (current_path) progress.current_path = current_path;
  return progress;
}

// The apply-only counters appear in rescan messages too, as 0, so a reader finds the same keys in
// both kinds. In the second case the quotes and the backslash of the path must come out escaped.
TEST(ProgressTest, RescanMessagesAreExact) {
  const std::vector<std::pair<FilesRescanProgress, std::string>> cases = {
      {rescan(FilesRescanPhase::discovering_files, 0, 0),
       R"({"operation":"files_rescan","phase":"discovering_files","unit":"paths","processed":0,"total":0,"current_path":null,"records_ingested":0,"files_completed":0,"files_total":0,"active_files":0,"message":null})"},
      {rescan(FilesRescanPhase::inspecting_files, 3, 7, "logs/a \"b\"\\c.csv"),
       R"({"operation":"files_rescan","phase":"inspecting_files","unit":"files","processed":3,"total":7,"current_path":"logs/a \"b\"\\c.csv","records_ingested":0,"files_completed":0,"files_total":0,"active_files":0,"message":null})"},
      // A phase that does not count writes 0 whatever the record holds.
      {rescan(FilesRescanPhase::publishing_scan_cache, 5, 9),
       R"({"operation":"files_rescan","phase":"publishing_scan_cache","unit":"none","processed":0,"total":0,"current_path":null,"records_ingested":0,"files_completed":0,"files_total":0,"active_files":0,"message":null})"},
      {rescan(FilesRescanPhase::complete, 0, 0),
       R"({"operation":"files_rescan","phase":"complete","unit":"none","processed":0,"total":0,"current_path":null,"records_ingested":0,"files_completed":0,"files_total":0,"active_files":0,"message":null})"},
  };
  for (const auto& [progress, text] : cases) EXPECT_EQ(serialize(progress), text);
}

TEST(ProgressTest, ApplyMessagesAreExact) {
  ProjectSyncApplyProgress preparing;
  preparing.phase = P::preparing_dataset;
  preparing.processed = 4;  // not written: the phase does not count
  preparing.total = 4;
  preparing.message = "Creating a new working records database";
  EXPECT_EQ(serialize(preparing),
            R"({"operation":"project_sync_apply","phase":"preparing_dataset","unit":"none","processed":0,"total":0,"current_path":null,"records_ingested":0,"files_completed":0,"files_total":0,"active_files":0,"message":"Creating a new working records database"})");

  // Filled by position, so the order of the fields matters: after the path come the message, the
  // ingested records, then the completed, total and active files. The record count is the largest
  // 64-bit value and must be written digit for digit; passing it through a double would round it
  // up to 18446744073709551616.
  ProjectSyncApplyProgress ingesting{P::ingesting_records, 2, 5, "logs/a.csv", std::nullopt, 18446744073709551615u, 2,
                                     5, 3};
  EXPECT_EQ(serialize(ingesting),
            R"({"operation":"project_sync_apply","phase":"ingesting_records","unit":"files","processed":2,"total":5,"current_path":"logs/a.csv","records_ingested":18446744073709551615,"files_completed":2,"files_total":5,"active_files":3,"message":null})");
}

TEST(ProgressTest, PhaseTextsAndUnitsFollowTheIndexTable) {
  const std::vector<std::tuple<P, std::string_view, ProgressUnit>> table = {
      {P::validating_review, "validating_review", ProgressUnit::none},
      {P::checking_files, "checking_files", ProgressUnit::files},
      {P::preparing_dataset, "preparing_dataset", ProgressUnit::none},
      {P::checking_ingest_files, "checking_files", ProgressUnit::files},
      {P::ingesting_records, "ingesting_records", ProgressUnit::files},
      {P::finalizing_records, "finalizing_records", ProgressUnit::none},
      {P::building_aggregates, "building_aggregates", ProgressUnit::none},
      {P::publishing_dataset, "publishing_dataset", ProgressUnit::none},
      {P::opening_dataset, "opening_dataset", ProgressUnit::none},
      {P::writing_dataset, "writing_dataset", ProgressUnit::none},
      {P::complete, "complete", ProgressUnit::none},
  };
  // The position in the table must equal the numeric value of the phase, so inserting or
  // reordering a phase breaks the test. The text alone does not identify a phase: the entries at 1
  // and 3 both read "checking_files".
  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto& [phase, text, unit] = table[i];
    EXPECT_EQ(static_cast<std::size_t>(phase), i);
    EXPECT_EQ(phase_text(phase), text);
    EXPECT_EQ(unit_of(phase), unit) << text;
  }
}

TEST(ProgressTest, TextWithoutUtf8FormStillGivesOneReadableMessage) {
  const std::string text = serialize(rescan(FilesRescanPhase::inspecting_files, 1, 1, "bad\xff\x01.csv"));
  EXPECT_NE(text.find(R"("current_path":"bad)" "\xEF\xBF\xBD" R"(\u0001.csv")"), std::string::npos) << text;
}

TEST(ProgressTest, SinkSendsEachMessageAtOnceInOrder) {
  std::vector<std::string> sent;
  const auto sink = text_progress_sink<FilesRescanProgress>([&](std::string_view text) { sent.emplace_back(text); });
  sink(rescan(FilesRescanPhase::discovering_files, 0, 0));
  sink(rescan(FilesRescanPhase::inspecting_files, 0, 2));
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[0].find("discovering_files"), std::string::npos);
  EXPECT_NE(sent[1].find("\"total\":2"), std::string::npos);

  // Without a channel, or with one that fails, the messages are dropped and the workflow goes on.
  text_progress_sink<ProjectSyncApplyProgress>(nullptr)({});
  // Throws an int, which a handler for std::exception would not catch, so the sink has to stop
  // exceptions of other types as well.
  const auto closed = text_progress_sink<ProjectSyncApplyProgress>([](std::string_view) { throw 1; });
  closed({});
}

TEST(ProgressTest, CountsSaturate) {
  EXPECT_EQ(progress_count(7), 7u);
  EXPECT_EQ(progress_count(4294967295ull), 4294967295u);
  // One above the 32-bit maximum. A plain cast would wrap this to 0, while the function stays at
  // 4294967295.
  EXPECT_EQ(progress_count(4294967296ull), 4294967295u);
}

}  // namespace
}  // namespace corv::project_dataset
