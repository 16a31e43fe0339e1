// The metadata commands in process: failed saves leave everything as it was, a save moves the state
// generation by one and stops queries in flight, and records queries read the saved document once.

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <latch>
#include <thread>

#include "core/backend_session/backend_services.h"
#include "core/commands/runner.h"
#include "core/json/parse.h"
#include "core/json/write.h"
#include "core/expanded_metadata/expanded_metadata.h"
#include "core/expanded_metadata/file_testing.h"
#include "core/metadata_resolution/metadata_resolution.h"
#include "core/records_query_context/records_query_context.h"
#include "tests/support/test_support.h"

namespace corv::commands {
namespace {

namespace fs = std::filesystem;
using json::Value;
using records_query_runtime::RecordsQueryFamily;

// Builds a document that shows which save it came from: the serial is the device's serial number
// and, behind "T-", also its one transmitter id. "A" gives device A with transmitter T-A, the pair
// the resolution test below expects.
Value document_with_device(std::string_view serial) {
  return Value{{"schema_version", 1},
               {"devices", Value::array({Value{{"serial_number", std::string(serial)},
                                               {"transmitter_ids", Value::array({Value{{"transmitter_id", "T-" + std::string(serial)}}})}}})}};
}

// Runs the commands by direct calls on one session's services, with a project already open, so a
// test can look at the generation, the control directory and query contexts between two commands.
class MetadataCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // fs::canonical needs an existing path, so it is applied to the scratch directory, and the
    // project folder, created on the next line, is appended afterwards.
    project_ = fs::canonical(scratch_.path()) / "project";
    fs::create_directories(project_);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests may use services_
    // without checking it again.
    auto services = backend_session::build_backend_services(scratch_.path() / "app", "test");
    ASSERT_TRUE(services);
    services_ = std::move(*services);
    auto opened = services_->project_open({project_, std::nullopt});
    ASSERT_TRUE(opened);
  }
  // The injected failure is set through a free function and not through the fixture, so it would
  // outlive a test that stops at an ASSERT halfway. Clearing it here keeps it out of the next
  // test's saves.
  void TearDown() override { expanded_metadata::testing::fail_saves_at(std::nullopt, 0); }

  // Sends neither expected_revision nor with_revision, so repeated calls replace one another
  // whatever is stored. The caller has to check the result.
  CommandResult save(std::string_view serial) {
    return execute_command(*services_, "metadata_set", Value{{"metadata", document_with_device(serial)}});
  }
  fs::path control() const { return project_ / "Corvantiline.project"; }
  // directory_iterator throws when the control directory does not exist, so call this after a
  // successful save, as both users do. The order of the names is unspecified, which does not
  // matter to a comparison with an empty list.
  std::vector<std::string> temporaries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(control())) {
      if (entry.path().filename().string().starts_with(".tmp-")) names.push_back(entry.path().filename().string());
    }
    return names;
  }

  // Members are destroyed in reverse order, so services_ lets go of the session before scratch_
  // goes. Keep scratch_ first.
  corv::testing::ScratchDir scratch_;
  fs::path project_;
  std::shared_ptr<backend_session::BackendServices> services_;
};

// metadata_set reads its arguments from their text: every answer and refusal is the one the value
// route gives, and both answer texts are the compact text of the value answer.
TEST_F(MetadataCommands, ArgumentsFromTextAnswerAsArgumentsFromAValue) {
  // The table holds no expected outcomes: the loop asks that both routes agree, so an input can be
  // added without writing down its answer. It does have to parse as JSON, because the value route
  // needs a tree. The repeated serial_number, the empty object and the null are there on those
  // terms.
  const std::string_view cases[] = {
      R"({"metadata":{"schema_version":1,"stations":[{"name":" S ","deployments":[{"start_time":"2024-01-01T00:00:00Z",)"
      R"("_source":{"start_time":"2024-01-02 00:00"},"positions":[{"latitude":1.0,"_source":{"latitude":"45 30 N"}}]}]}],)"
      R"("devices":[{"serial_number":"D1","transmitter_ids":[{"transmitter_id":"T1"}]}]}})",
      R"({"metadata":{"schema_version":2}})",
      R"({"metadata":{"schema_version":1,"devices":[{"serial_number":"D","serial_number":"E"}]}})",
      R"({"metadata":{"schema_version":1,"stations":[{"nam":"x"}]}})",
      R"({"metadata":{"schema_version":1,"stations":[{"name":"S","deployments":[{"end_time":"late"}]}]}})",
      R"({"metadata":{"schema_version":"1"}})",
      R"({"expected_project_root":"/elsewhere","metadata":{"schema_version":1}})",
      R"({"metadata":{"schema_version":1,"stations":[{"name":"R","deployments":[]}]},"with_revision":true})",
      R"({"metadata":{"schema_version":1},"expected_revision":"elsewhere","with_revision":true})",
      R"({})",
      R"(null)",
  };
  for (std::string_view text : cases) {
    // Both routes work on the same session, so an accepted input is saved twice and the next input
    // starts from whatever that left behind.
    auto from_text = execute_command_text_args(*services_, "metadata_set", text);
    auto value = json::parse(text);
    ASSERT_TRUE(value) << text;
    auto from_value = execute_command(*services_, "metadata_set", *value);
    // Once both are known to have succeeded or failed together, testing from_value alone is enough
    // to read either the error or the answer of both.
    ASSERT_EQ(from_text.has_value(), from_value.has_value()) << text;
    if (!from_value) {
      EXPECT_EQ(from_text.error().display(), from_value.error().display()) << text;
      continue;
    }
    // The save times may differ by a second; the rest is the same.
    auto answered = json::parse(*from_text);
    ASSERT_TRUE(answered) << text;
    // The text (written while the file is) is byte for byte the compact text of its own tree.
    EXPECT_EQ(*from_text, json::compact(*answered)) << text;
    (*answered)["metadata"]["updated_at"] = (*from_value)["metadata"]["updated_at"];
    // A revision is computed from the file's content, and that content includes updated_at, so two
    // saves of one document can differ here as well. Inputs without with_revision have no such
    // field to level.
    if (answered->contains("revision")) (*answered)["revision"] = (*from_value)["revision"];  // of its own save time
    EXPECT_EQ(json::compact(*answered), json::compact(*from_value)) << text;
    auto again = execute_command_text(*services_, "metadata_get", std::nullopt);
    auto got = execute_command(*services_, "metadata_get", std::nullopt);
    ASSERT_TRUE(again && got) << text;
    EXPECT_EQ(*again, json::compact(*got)) << text;
  }
}

// A caller that keeps the document it sent may ask to be spared it: the answer then holds the saved
// time in its place, unless the back end wrote something else (here a trimmed name), when it holds
// the document as written. Either way the file is written and the answer text is its tree's.
TEST_F(MetadataCommands, ASaveSparesTheCallerTheDocumentItSentWhenItWroteItUnchanged) {
  // `name` is what the caller sends, `written` what must be stored, and `omitted` whether the
  // answer leaves the document out. " T " is stored as "T", which is not what was sent, so its
  // answer carries the metadata.
  struct Case {
    std::string_view name;
    std::string_view written;
    bool omitted;
  };
  const Case cases[] = {{"S", "S", true}, {" T ", "T", false}};
  for (const auto& c : cases) {
    const std::string text = json::compact(Value{
        {"metadata", Value{{"schema_version", 1}, {"stations", Value::array({Value{{"name", std::string(c.name)}, {"deployments", Value::array()}}})}}},
        {"with_revision", true},
        {"omit_unchanged_metadata", true}});
    auto answer_text = execute_command_text_args(*services_, "metadata_set", text);
    ASSERT_TRUE(answer_text) << answer_text.error().display();
    auto answer = json::parse(*answer_text);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer_text, json::compact(*answer)) << c.name;
    // This read has to come before the value route's save below, which writes the file again and
    // may give it a new time and with it a new revision.
    auto stored = execute_command(*services_, "metadata_get", Value{{"with_revision", true}});
    ASSERT_TRUE(stored);
    EXPECT_EQ((*stored)["metadata"]["stations"][0]["name"], std::string(c.written));
    EXPECT_EQ((*answer)["revision"], (*stored)["revision"]) << c.name;
    EXPECT_EQ(answer->contains("metadata"), !c.omitted) << c.name;
    EXPECT_EQ(answer->contains("updated_at"), c.omitted) << c.name;
    // The time stands at the top of the answer when the document is left out, and inside the
    // metadata otherwise.
    const Value& updated_at = c.omitted ? (*answer)["updated_at"] : (*answer)["metadata"]["updated_at"];
    EXPECT_EQ(updated_at, (*stored)["metadata"]["updated_at"]) << c.name;
    if (!c.omitted) {
      EXPECT_EQ((*answer)["metadata"], (*stored)["metadata"]) << c.name;
    }
    // By now the stored name is already "T", yet sending " T " again must still answer with the
    // document: what counts is whether the written document equals the sent one, not whether the
    // file changed.
    auto as_value = execute_command(*services_, "metadata_set", json::parse(text).value());
    ASSERT_TRUE(as_value);
    EXPECT_EQ(as_value->contains("metadata"), !c.omitted) << c.name;
  }
}

// A save edited from another revision of the file than the stored one is refused and writes
// nothing; the revision a read or a save answers is the one the next save names. Without a revision
// a save replaces what is stored, and without `with_revision` no answer carries one.
TEST_F(MetadataCommands, ASaveEditedFromAnOlderRevisionIsRefusedAndWritesNothing) {
  const fs::path file = control() / "expanded-metadata.json";
  // Unlike save(), this names a revision and asks for the new one, so the saves can be chained.
  auto set = [&](std::string_view serial, const Value& revision) {
    return execute_command(*services_, "metadata_set",
                           Value{{"metadata", document_with_device(serial)}, {"expected_revision", revision}, {"with_revision", true}});
  };
  auto read = execute_command(*services_, "metadata_get", Value{{"with_revision", true}});
  ASSERT_TRUE(read);
  // A project without a metadata file has the revision "absent", so even the first save can be
  // guarded.
  EXPECT_EQ((*read)["revision"], "absent");
  auto first = set("A", (*read)["revision"]);  // page one
  ASSERT_TRUE(first) << first.error().display();
  const std::string stored = corv::testing::read_file(file);
  EXPECT_EQ((*first)["revision"], expanded_metadata::content_revision(stored));

  const std::uint64_t generation = services_->state_generation();
  // "absent" was true before page one saved and is stale now, although it was once a valid answer.
  const std::string stale_text = json::compact(
      Value{{"metadata", document_with_device("B")}, {"expected_revision", "absent"}, {"with_revision", true}});
  // The value route's answer is turned into text so that both routes fit one array. Both saves
  // have run before the checks below, so a write by either would show in the file, the temporaries
  // or the generation.
  const std::expected<std::string, CommandError> refusals[] = {
      execute_command_text_args(*services_, "metadata_set", stale_text),  // page two, edited from the empty file
      [&]() -> std::expected<std::string, CommandError> {
        auto refused = set("B", "absent");
        if (!refused) return std::unexpected(refused.error());
        return json::compact(*refused);
      }(),
  };
  for (const auto& refused : refusals) {
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(),
              "invalid args: metadata_set was refused because the stored metadata changed since it was read; nothing "
              "was written.");
  }
  EXPECT_EQ(corv::testing::read_file(file), stored);
  EXPECT_EQ(temporaries(), std::vector<std::string>{});
  EXPECT_EQ(services_->state_generation(), generation);

  auto again = execute_command(*services_, "metadata_get", Value{{"with_revision", true}});
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["revision"], (*first)["revision"]);
  // The revision read after the refusals is still the first save's, so it is accepted here. Saving
  // C changes the content and therefore the revision.
  auto next = set("C", (*again)["revision"]);
  ASSERT_TRUE(next);
  EXPECT_NE((*next)["revision"], (*first)["revision"]);
  auto plain = save("D");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->contains("revision"));
  auto plain_read = execute_command(*services_, "metadata_get", std::nullopt);
  ASSERT_TRUE(plain_read);
  // Searching the whole text shows that the word appears at no depth, not just that the top level
  // lacks the key.
  EXPECT_EQ(json::compact(*plain_read).find("revision"), std::string::npos);
  EXPECT_EQ((*plain_read)["metadata"]["devices"][0]["serial_number"], "D");
}

TEST_F(MetadataCommands, AFailedSaveKeepsTheFileTheGenerationAndNoSibling) {
  ASSERT_TRUE(save("OLD"));
  const std::string old = corv::testing::read_file(control() / "expanded-metadata.json");
  const std::uint64_t generation = services_->state_generation();
  using expanded_metadata::testing::WriteStep;
  // The second item is the word the error message uses for the step, and it is not always the
  // step's name: a failed rename is reported as "replace".
  const std::pair<WriteStep, std::string> steps[] = {{WriteStep::create, "create"},
                                                     {WriteStep::write, "write"},
                                                     {WriteStep::sync, "sync"},
                                                     {WriteStep::rename, "replace"}};
  for (const auto& [step, word] : steps) {
    // EIO is what gives the message its "Input/output error" ending, so another errno here needs
    // another ending below.
    expanded_metadata::testing::fail_saves_at(step, EIO);
    auto saved = save("NEW");
    ASSERT_FALSE(saved) << word;
    EXPECT_TRUE(saved.error().display().starts_with("internal error: expanded metadata " + word + " "))
        << saved.error().display();
    EXPECT_TRUE(saved.error().display().ends_with(": Input/output error")) << saved.error().display();
    EXPECT_EQ(corv::testing::read_file(control() / "expanded-metadata.json"), old) << word;
    EXPECT_EQ(temporaries(), std::vector<std::string>{}) << word;
    EXPECT_EQ(services_->state_generation(), generation) << word;
  }
  expanded_metadata::testing::fail_saves_at(std::nullopt, 0);
  ASSERT_TRUE(save("NEW"));
  // The four failed saves add nothing, so the count is one above the value taken after OLD, not
  // five.
  EXPECT_EQ(services_->state_generation(), generation + 1);
}

TEST_F(MetadataCommands, ASaveStopsAQueryInFlightAsSuperseded) {
  // `started` tells the test that the query holds its token, `saved` tells the query that the save
  // is done. The thread is declared after the latches and the outcome, so it is joined before they
  // are destroyed.
  std::latch started(1), saved(1);
  std::optional<std::string> outcome;
  std::jthread query([&] {
    auto context = records_query_context::begin_records_query(*services_, "detail_matrix");
    if (!context) return;
    // The token has to be issued before started is counted down. Otherwise the save could come
    // first and the token would already belong to the new generation.
    const auto token = context->issue_token(RecordsQueryFamily::detail_matrix);
    started.count_down();
    saved.wait();
    auto current = context->ensure_current(RecordsQueryFamily::detail_matrix, token);
    outcome = current ? std::string("current") : current.error().message;
  });
  started.wait();
  const std::uint64_t generation = services_->state_generation();
  ASSERT_TRUE(save("A"));
  EXPECT_EQ(services_->state_generation(), generation + 1);
  saved.count_down();
  // The join makes the thread's write to outcome visible here; reading it earlier would be a data
  // race.
  query.join();
  EXPECT_EQ(outcome, "detail_matrix: superseded by a newer request");
}

TEST_F(MetadataCommands, QueriesReadTheSavedDocumentOnceWithItsResolution) {
  ASSERT_TRUE(save("A"));
  // This context is opened while A is stored and kept across the save of B. It must go on
  // answering A, so that one query never mixes two documents.
  auto before = records_query_context::begin_records_query(*services_, "detail_matrix");
  ASSERT_TRUE(before);
  ASSERT_EQ((*before->expanded_metadata())->devices.at(0).serial_number, "A");
  ASSERT_TRUE(save("B"));
  EXPECT_EQ((*before->expanded_metadata())->devices.at(0).serial_number, "A");
  // The resolution is first asked for after B was saved, and still comes from A, in step with the
  // document this context holds.
  EXPECT_EQ((*before->metadata_resolution())->transmitters,
            (std::vector<metadata_resolution::MetadataTransmitter>{{"T-A", "A"}}));

  auto after = records_query_context::begin_records_query(*services_, "detail_matrix");
  ASSERT_TRUE(after);
  EXPECT_EQ((*after->expanded_metadata())->devices.at(0).serial_number, "B");

  // Written straight to the file, because metadata_set would refuse this schema version. The
  // temporary stream is closed at the end of the statement, so the text is on disk before the
  // query begins.
  std::ofstream(control() / "expanded-metadata.json", std::ios::trunc) << R"({"schema_version": 2})";
  auto broken = records_query_context::begin_records_query(*services_, "records_map");
  // Beginning a query succeeds even over an unreadable document; the error appears when the
  // document or its resolution is asked for, each with its own prefix in front of the shared
  // cause.
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->metadata_resolution().error().message,
            "expanded metadata resolution: internal error: expanded metadata: invalid args: unsupported expanded "
            "metadata schema_version 2");
  EXPECT_EQ(broken->expanded_metadata().error().message,
            "expanded metadata: invalid args: unsupported expanded metadata schema_version 2");
}

}  // namespace
}  // namespace corv::commands
