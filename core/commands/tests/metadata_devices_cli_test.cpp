// metadata_import_tag_sheet and metadata_find_devices_from_logs end to end through the headless
// driver: the tag table in three formats, refusals that change nothing, device mining from small
// hand-written logs with its guards, and a tag sheet absorbing the mined anonymous devices.

#include <sys/stat.h>

#include <fstream>

#include "core/commands/tests/files_cli_fixture.h"
#include "core/commands/tests/records_cli_fixture.h"
#include "core/metadata_tag_sheet_import/tests/refused_workbooks.h"

namespace corv::files_cli {
namespace {

// Points into the source tree, so the imports read the checked-in workbook itself. Tests must not
// write to this path.
fs::path tag_fixture(std::string_view name) {
  return testing::source_dir() / "core/metadata_tag_sheet_import/tests/fixtures" / name;
}

// A receiver log declaring DET, EVENT_INIT and CFG_TRANSMITTER rows.
std::string receiver_log(const std::vector<std::string>& lines) {
  // The _DESC rows fix the column order that the lines passed in must follow: in "DET,2024-01-01
  // 00:02:00,0,VR2W,1,PPM,A69-1601-1001" the 0 is the time correction and the 1 the serial number.
  // The \xBF escape ends at the V because V is no hex digit; a header starting with A to F would
  // have to be a separate literal.
  std::string text =
      "\xEF\xBB\xBFVEMCO DATA LOG,2.0.0,fc-1,vd-1\n"
      "RECORD TYPE,FIELD,FIELD,FIELD,FIELD,FIELD,FIELD\n"
      "DET_DESC,Device Time (UTC),Time Correction (s),Model,Serial Number,Detection Type,Full ID\n"
      "EVENT_INIT_DESC,Device Time (UTC),Model,Serial Number\n"
      "CFG_TRANSMITTER_DESC,Device Time (UTC),Model,Receiver Serial Number,Transmitter Full ID\n";
  for (const auto& line : lines) text += line + "\n";
  return text;
}

// Gives a device in the full form the answers use, with notes always null. The model is a Value so
// that nullptr can stand for a device without one, and the ids are compared in the order given.
Value device(const std::string& serial, const Value& model, const std::vector<std::string>& ids) {
  Value list = Value::array();
  for (const auto& id : ids) list.push_back(Value{{"transmitter_id", id}});
  return Value{{"model", model}, {"notes", nullptr}, {"serial_number", serial}, {"transmitter_ids", list}};
}

// Five counts in a row are easy to swap: summary("Tag Summary", 5, 4, 3, 4, 3) means five rows,
// four devices of which three were created, and four transmitter ids of which three were added.
Value summary(std::string_view sheet, int rows, int devices, int created, int ids, int added) {
  return Value{{"added_transmitter_id_count", added}, {"created_device_count", created}, {"device_count", devices},
               {"row_count", rows}, {"sheet_name", std::string(sheet)}, {"transmitter_id_count", ids}};
}

// Tests pass a list of requests to in_project and read the replies by position, so adding a
// request in the middle of a list shifts the indexes used after it.
class MetadataDevicesCli : public FilesCliTest {
 protected:
  // With SIGPIPE ignored, writing to a child process that has already exited fails with EPIPE
  // instead of ending the whole test run. The logs folder is made here because write_logs puts its
  // files there.
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    root_ = fs::canonical(scratch_.path());
    project_ = root_ / "project";
    fs::create_directories(project_ / "logs");
  }

  fs::path file() const { return control() / "expanded-metadata.json"; }
  std::string root() const { return project_.string(); }
  // Always sends the project guard, without which the import is refused. The test of that refusal
  // builds its request by hand.
  std::string import_request(const fs::path& path) const {
    return request("metadata_import_tag_sheet", Value{{"path", path.string()}, {"expected_project_root", root()}});
  }
  std::string mine_request(Value args) const { return request("metadata_find_devices_from_logs", std::move(args)); }
  // An apply needs both guards: the open project's root and the id of the records build the
  // devices are mined from.
  Value apply_args(const std::string& records_build_id) const {
    return Value{{"apply", true}, {"expected_project_root", root()}, {"expected_records_build_id", records_build_id}};
  }
  // Writes the file directly, past the commands and their checks, so a test can start from a
  // document of its choosing, such as one without updated_at. It may run before a save has made
  // the control directory, hence the create_directories.
  void write_metadata(const Value& document) const {
    fs::create_directories(control());
    std::ofstream(file(), std::ios::trunc) << json::pretty(document);
  }

  // Two receivers: "1" hears its own A69-9001-1, configures A69-9001-2 and hears two tags; "2" only
  // starts up. One detection sits in both copies of the overlapping log.
  void write_logs() const {
    // The order matters: lines[3], the 00:02 detection of A69-1601-1001, is repeated in
    // one-again.csv by its index. That tag has three distinct detections over both files, at
    // 00:02, 00:03 and 00:05, while A69-1601-1005 has one. The preview's counts rest on these
    // numbers.
    const std::vector<std::string> lines = {
        "EVENT_INIT,2024-01-01 00:00:00,VR2W,1",
        "CFG_TRANSMITTER,2024-01-01 00:00:00,VR2W,1,A69-9001-2",
        "DET,2024-01-01 00:01:00,0,VR2W,1,PPM_SELF,A69-9001-1",
        "DET,2024-01-01 00:02:00,0,VR2W,1,PPM,A69-1601-1001",
        "DET,2024-01-01 00:03:00,0,VR2W,1,PPM,A69-1601-1001",
        "DET,2024-01-01 00:04:00,0,VR2W,1,PPM,A69-1601-1005",
    };
    scratch_.write("project/logs/one.csv", receiver_log(lines));
    scratch_.write("project/logs/one-again.csv", receiver_log({lines[3], "DET,2024-01-01 00:05:00,0,VR2W,1,PPM,A69-1601-1001"}));
    scratch_.write("project/logs/two.csv", receiver_log({"EVENT_INIT,2024-01-01 00:00:00,VR2W,2"}));
  }

  // Builds the Dataset of the logs; answers its records build id.
  std::string build_dataset() const {
    // Goes through the steps a user takes: rescan, include the three logs, apply the review, ask
    // for the status. The apply needs the files_review_id from the second reply, so it cannot be
    // sent along with the first two requests.
    write_logs();
    const auto staged = in_project({rescan_request(),
                                    request("files_set_included", Value{{"paths", std::vector<std::string>{
                                                                                        "logs/one-again.csv", "logs/one.csv", "logs/two.csv"}},
                                                                        {"included", true}})});
    const std::string review = staged.at(1).ok()["projection"]["files_review_id"].get<std::string>();
    // A failed apply is reported with EXPECT because GoogleTest's fatal assertions cannot be used
    // in a function that returns a value.
    const auto applied = one_in_project(request("project_sync_apply", Value{{"files_review_id", review}}));
    EXPECT_TRUE(applied.line.contains("ok")) << applied.line.dump();
    return one_in_project(request("project_status")).ok()["records_build_id"].get<std::string>();
  }
};

TEST_F(MetadataDevicesCli, OneTableInThreeFormatsGivesTheSameDevicesAndReimportsChangeNothing) {
  // The five rows come down to four devices and four ids, two of them on 1234567 and none on
  // 1234568. 45306 stands last, so the list is not in numeric order.
  const Value devices = Value::array({device("1234567", "V13", {"A69-1601-1001", "A69-1601-1002"}),
                                      device("1234568", "V16", {}), device("1234569", "V13", {"A69-1601-1003"}),
                                      device("45306", "V16", {"A69-1601-1004"})});
  for (const char* name : {"tags.xlsx", "tags.xlsm", "tags.xls"}) {
    SCOPED_TRACE(name);
    // Without this the second format would find the first one's devices and create none.
    // fs::remove does not mind a missing file, as on the first pass.
    fs::remove(file());
    const auto replies = in_project({import_request(tag_fixture(name)), import_request(tag_fixture(name))});
    const Value& first = replies.at(0).ok();
    EXPECT_EQ(first["import"], summary("Tag Summary", 5, 4, 4, 4, 4));
    EXPECT_EQ(first["metadata"]["devices"], devices);
    EXPECT_EQ(first["source_issues"], Value::array());
    const std::string bytes = testing::read_file(file());
    const Value& second = replies.at(1).ok();
    // The row, device and id counts describe the sheet and stay the same; the created and added
    // counts describe the change and drop to zero.
    EXPECT_EQ(second["import"], summary("Tag Summary", 5, 4, 0, 4, 0));
    EXPECT_EQ(second["metadata"], first["metadata"]);  // same updated_at: nothing was written
    EXPECT_EQ(testing::read_file(file()), bytes);
  }
}

// load_status's data_revision is the session's project-state generation, which saved metadata moves.
std::int64_t revision(const Reply& reply) { return reply.ok()["data_revision"].get<std::int64_t>(); }

TEST_F(MetadataDevicesCli, RefusedWorkbooksChangeNothingAndTheNextCommandIsServed) {
  namespace refused = metadata_tag_sheet_import::testing;
  // Pairs a path with the message expected after "invalid args: ". The replies are matched to it
  // by index further down.
  std::vector<std::pair<fs::path, std::string>> refusals;
  for (const auto& c : refused::refused_workbooks()) {
    refusals.emplace_back(tag_fixture(c.file), refused::with_path(c.message, tag_fixture(c.file)));
  }
  // The link leads to a good workbook, and the folder and the pipe carry the .xlsx extension, so
  // neither content nor extension explains their refusal: the kind of file does. A plain open of a
  // pipe nobody writes to would block, and the session would never answer.
  const fs::path link = root_ / "link.xlsx", folder = root_ / "book.xlsx", fifo = root_ / "pipe.xlsx",
                 big = root_ / "big.xlsx", csv = root_ / "tags.csv";
  fs::create_symlink(tag_fixture("tags.xlsx"), link);
  fs::create_directory(folder);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  { std::ofstream(big).put('x'); }
  // One byte over the limit: 64 * 1024 * 1024 + 1 is 67108865, against the 67108864 named in the
  // message.
  fs::resize_file(big, 64 * 1024 * 1024 + 1);  // sparse
  std::ofstream(csv) << "Serial No.,VUE Tag ID\n";
  const std::string not_a_file = "metadata_import_tag_sheet path must be a spreadsheet file";
  refusals.insert(refusals.end(),
                  {{link, not_a_file + ", not a symbolic link: " + link.string()},
                   {folder, not_a_file + ": " + folder.string()},
                   {fifo, not_a_file + ": " + fifo.string()},
                   {big, "metadata_import_tag_sheet file " + big.string() +
                             " is 67108865 bytes, which exceeds the file size limit of 67108864 bytes"},
                   {csv, "metadata_import_tag_sheet only accepts spreadsheet files with one of these extensions: xls, "
                         "xlsx, xlsm"}});
  // Absent file first, then an existing one: neither changes.
  for (bool with_file : {false, true}) {
    SCOPED_TRACE(with_file);
    std::vector<std::string> requests;
    // On the second pass an import goes first, so the refusals have a saved document they could
    // damage.
    if (with_file) requests.push_back(import_request(tag_fixture("tags.xls")));
    requests.push_back(request("load_status"));
    for (const auto& [path, message] : refusals) requests.push_back(import_request(path));
    requests.push_back(request("metadata_import_tag_sheet", Value{{"path", tag_fixture("tags.xlsx").string()}}));
    requests.push_back(request("load_status"));
    requests.push_back(request("metadata_get"));
    // The file is removed before the session runs, so the import at the front really writes one.
    if (with_file) fs::remove(file());
    auto replies = in_project(requests);
    Value imported;
    if (with_file) {
      // Keeps a copy before the reply is erased. Dropping it gives both passes the same positions:
      // 0 is the first load_status, then the n refusals, then at n + 1 the import without a guard,
      // n + 2 the second load_status and n + 3 metadata_get, n + 4 replies together.
      imported = replies.front().ok()["metadata"];
      replies.erase(replies.begin());
    }
    ASSERT_EQ(replies.size(), refusals.size() + 4);
    const std::string written = fs::exists(file()) ? testing::read_file(file()) : std::string("<missing>");
    for (std::size_t i = 0; i < refusals.size(); ++i) {
      EXPECT_EQ(replies.at(i + 1).error(), "invalid args: " + refusals[i].second);
    }
    // This refusal comes without the "invalid args: " prefix that the path refusals carry.
    EXPECT_EQ(replies.at(refusals.size() + 1).error(), "metadata_import_tag_sheet requires an expected project root guard.");
    EXPECT_EQ(revision(replies.at(refusals.size() + 2)), revision(replies.at(0)));
    EXPECT_TRUE(replies.back().line.contains("ok"));
    if (with_file) {
      EXPECT_EQ(replies.back().ok()["metadata"]["devices"].size(), 4u);
      EXPECT_EQ(replies.back().ok()["metadata"], imported);  // the same updated_at: never written again
      EXPECT_EQ(Value::parse(written), imported);
    } else {
      EXPECT_EQ(written, "<missing>");
    }
  }
}

TEST_F(MetadataDevicesCli, DevicesFromLogsNeedARecordsDatabaseWithDetections) {
  // Here a project is open but has no Dataset. The second half runs a session that opens no
  // project, which is a different refusal with its own message.
  const auto replies = in_project({mine_request(Value::object())});
  EXPECT_EQ(replies.at(0).error(), "metadata_find_devices_from_logs requires a Dataset with DET records.");
  testing::ScratchDir elsewhere;
  const auto run = testing::run_process(CORV_CORE_BINARY, {"--data-dir", elsewhere.path().string(), "--session"},
                                        mine_request(Value::object()));
  // The whole output is compared, so the session must print this one line and nothing else.
  EXPECT_EQ(run.out, "{\"error\":\"metadata_find_devices_from_logs requires an open records database.\"}\n");
}

TEST_F(MetadataDevicesCli, DevicesFromLogsPreviewApplyAndATagSheetAbsorbingThem) {
  build_dataset();
  const auto first = in_project({mine_request(Value::object()), request("project_status")});
  const Value& preview = first.at(0).ok()["preview"];
  ASSERT_TRUE(preview.is_object()) << first.at(0).line.dump();
  EXPECT_EQ(first.at(0).ok()["metadata"]["devices"], Value::array());  // the stored document
  // Both receivers need a device. A69-1601-1001, with three detections, gets an anonymous one,
  // while A69-1601-1005, with a single detection, is counted as below the threshold and not
  // listed.
  EXPECT_EQ(preview["summary"], (Value{{"anonymous_device_create_count", 1}, {"below_threshold_transmitter_count", 1},
                                       {"conflict_count", 0}, {"known_receiver_count", 2},
                                       {"receiver_device_create_count", 2}, {"receiver_device_unchanged_count", 0},
                                       {"receiver_device_update_count", 0}, {"represented_transmitter_count", 0}}));
  // Three and not four detections: the 00:02 row sits in both overlapping logs and counts once.
  // All three were heard by receiver 1, hence one receiving receiver.
  EXPECT_EQ(preview["anonymous_transmitters"],
            Value::array({Value{{"action", "create"}, {"distinct_receiving_receiver_count", 1},
                                {"external_detection_count", 3}, {"transmitter_id", "A69-1601-1001"}}}));
  // The first id comes from the receiver hearing itself, the second from its CFG_TRANSMITTER row
  // alone.
  EXPECT_EQ(preview["receiver_devices"][0],
            (Value{{"action", "create"}, {"receiver_transmission_count", 1}, {"serial_number", "1"},
                   {"transmitter_ids", Value::array({"A69-9001-1", "A69-9001-2"})}}));
  EXPECT_FALSE(fs::exists(file()));

  // Guards, then the apply.
  const std::string records_build_id = first.at(1).ok()["records_build_id"].get<std::string>();
  // The first two requests lack a guard that an apply must have. The next two are previews, where
  // guards are optional, yet a guard that is sent and does not match is still refused. A null
  // apply is not taken as false.
  const auto replies = in_project({
      mine_request(Value{{"apply", true}}),
      mine_request(Value{{"apply", true}, {"expected_project_root", root()}}),
      mine_request(Value{{"expected_project_root", root()}, {"expected_records_build_id", "other"}}),
      mine_request(Value{{"expected_project_root", (root_ / "elsewhere").string()}}),
      mine_request(Value{{"apply", nullptr}}),
  });
  EXPECT_EQ(replies.at(0).error(), "metadata_find_devices_from_logs apply requires an expected project root guard.");
  EXPECT_EQ(replies.at(1).error(), "metadata_find_devices_from_logs apply requires an expected records build guard.");
  EXPECT_EQ(replies.at(2).error(),
            "metadata_find_devices_from_logs was ignored because the Dataset changed before receiver-log device mining "
            "completed.");
  EXPECT_EQ(replies.at(3).error(),
            "metadata_find_devices_from_logs was ignored because the active project changed before receiver-log device "
            "mining completed.");
  EXPECT_TRUE(replies.at(4).error().starts_with("invalid args: metadata_find_devices_from_logs: invalid type: null")) << replies.at(4).error();
  EXPECT_FALSE(fs::exists(file()));

  // The second apply reuses the same build id and is accepted, so saving metadata does not count
  // as a change of the Dataset.
  const auto applied = in_project({mine_request(Value{{"apply", true}, {"expected_project_root", root()},
                                                      {"expected_records_build_id", records_build_id}}),
                                   mine_request(Value{{"apply", true}, {"expected_project_root", root()},
                                                      {"expected_records_build_id", records_build_id}}),
                                   import_request(tag_fixture("tags.xlsx"))});
  // The model stays null even though the log rows name VR2W. The anonymous device is recognised by
  // its empty serial number.
  EXPECT_EQ(applied.at(0).ok()["metadata"]["devices"],
            Value::array({device("1", nullptr, {"A69-9001-1", "A69-9001-2"}), device("2", nullptr, {}),
                          device("", nullptr, {"A69-1601-1001"})}));
  // Nothing left to do: answered as a preview, nothing written.
  EXPECT_EQ(applied.at(1).ok()["metadata"], applied.at(0).ok()["metadata"]);
  // Three created and not four: the sheet's 1234567 holds A69-1601-1001, so it takes over the
  // anonymous device in its place at index 2 and gains A69-1601-1002. That id and those of the
  // other two devices make three added.
  EXPECT_EQ(applied.at(2).ok()["import"], summary("Tag Summary", 5, 4, 3, 4, 3));
  EXPECT_EQ(applied.at(2).ok()["metadata"]["devices"][2], device("1234567", "V13", {"A69-1601-1001", "A69-1601-1002"}));
  // Two receiver devices, the one taken over and three new ones make six.
  EXPECT_EQ(applied.at(2).ok()["metadata"]["devices"].size(), 6u);  // no anonymous device is left
}

TEST_F(MetadataDevicesCli, ApplySavesAsMetadataSetDoesAndOnlyAWriteMovesTheGeneration) {
  const std::string records_build_id = build_dataset();
  // A stored device K already holds receiver 1's own transmitter: a conflict, and nothing written.
  write_metadata(Value{{"schema_version", 1}, {"devices", Value::array({device("K", nullptr, {"A69-9001-1"})})}});
  const std::string conflicting = testing::read_file(file());
  // The apply sits between two load_status requests of the same session, so the generations can be
  // compared directly.
  const auto refused = in_project({request("load_status"), mine_request(apply_args(records_build_id)), request("load_status")});
  EXPECT_EQ(refused.at(1).error(),
            "metadata_find_devices_from_logs found receiver-log device conflicts. Resolve the conflicts before applying "
            "device mining.");
  EXPECT_EQ(revision(refused.at(2)), revision(refused.at(0)));
  EXPECT_EQ(testing::read_file(file()), conflicting);

  // A stored position whose source text cannot be read: reported as stored by the preview, as
  // submitted by the apply, exactly as metadata_set reports the same document.
  const Value position{{"latitude", 10.0}, {"_source", {{"latitude", "95"}}}};
  write_metadata(Value{{"schema_version", 1},
                       {"stations", Value::array({Value{{"name", "S"}, {"deployments", Value::array({Value{
                                                                           {"positions", Value::array({position})}}})}}})}});
  // Positions matter below: 1 is the preview, 2 the apply that writes, 4 the apply with nothing
  // left to do, and 0, 3 and 5 are the generations around them.
  const auto replies = in_project({request("load_status"), mine_request(Value::object()),
                                   mine_request(apply_args(records_build_id)), request("load_status"),
                                   mine_request(apply_args(records_build_id)), request("load_status")});
  EXPECT_EQ(replies.at(1).ok()["source_issues"][0]["issue_scope"], "persisted_metadata");
  const Value& applied = replies.at(2).ok();
  ASSERT_EQ(applied["source_issues"].size(), 1u) << applied.dump();
  EXPECT_EQ(applied["source_issues"][0]["issue_scope"], "command_payload");
  EXPECT_EQ(applied["metadata"]["devices"],
            Value::array({device("1", nullptr, {"A69-9001-1", "A69-9001-2"}), device("2", nullptr, {}),
                          device("", nullptr, {"A69-1601-1001"})}));
  // The document planted above had no updated_at, so this one comes from the save.
  EXPECT_TRUE(applied["metadata"]["updated_at"].is_string());
  EXPECT_EQ(Value::parse(testing::read_file(file())), applied["metadata"]);
  // A preview and an apply lie between the two readings, and the difference is one: the preview
  // does not move the generation.
  EXPECT_EQ(revision(replies.at(3)), revision(replies.at(0)) + 1);
  // Nothing left to do: the document as stored, nothing written, the generation where it was.
  const std::string saved = testing::read_file(file());
  EXPECT_EQ(replies.at(4).ok()["metadata"], applied["metadata"]);
  EXPECT_EQ(revision(replies.at(5)), revision(replies.at(3)));
  EXPECT_EQ(testing::read_file(file()), saved);

  // Sends the applied document back without its save time. Comparing the complete source_issues
  // covers the scope too, which is command_payload on both routes.
  Value resubmitted = applied["metadata"];
  resubmitted.erase("updated_at");
  const auto set = in_project({request("metadata_set", Value{{"metadata", resubmitted}})});
  EXPECT_EQ(set.at(0).ok()["source_issues"], applied["source_issues"]);
}

TEST_F(MetadataDevicesCli, AnApplyCancelsAHeldRecordsQueryAndAReimportCancelsNone) {
  const std::string records_build_id = build_dataset();
  const fs::path tags = tag_fixture("tags.xlsx");
  // Imported before the session starts, so that the same sheet has nothing left to add while the
  // query is held.
  ASSERT_TRUE(one_in_project(import_request(tags)).line.contains("ok"));
  const std::string imported = testing::read_file(file());
  const std::string updated_at = Value::parse(imported)["updated_at"].get<std::string>();

  // This binary takes the family to hold from the environment. It works on the fixture's own data
  // directory, so it finds the Dataset built above.
  records_cli::InteractiveSession session(CORV_CORE_FAULTS_BINARY, {"--data-dir", (root_ / "app").string(), "--session"},
                                          {{"CORV_FAULT_HOLD_FAMILY", "det_window"}});
  session.send(open_request());
  ASSERT_EQ(session.next_answer()["ok"]["kind"], "opened");
  session.send(records_cli::request_with_id("w", "det_window", Value{{"cursor_micros", 0}, {"window_micros", INT64_MAX}}));
  // Waiting for the "held" line makes sure the query is in flight before the next command is sent;
  // otherwise the import might run first and prove nothing.
  ASSERT_EQ(session.next(), (Value{{"held", "det_window"}}));

  // The same tag sheet again: nothing to add, nothing written, the held query left alone.
  session.send(import_request(tags));
  const Value again = session.next_answer();
  EXPECT_EQ(again["ok"]["import"], summary("Tag Summary", 5, 4, 0, 4, 0)) << again.dump();
  EXPECT_EQ(again["ok"]["metadata"]["updated_at"], updated_at);
  // Another full round trip gives a wrongly released query time to answer before the check that no
  // other line came.
  session.send(request("load_status"));
  EXPECT_TRUE(session.next_answer().contains("ok"));
  EXPECT_EQ(session.others, std::vector<Value>{});  // not released
  EXPECT_EQ(testing::read_file(file()), imported);

  // Mined receiver devices are saved: the held query meets its stale token.
  session.send(mine_request(apply_args(records_build_id)));
  std::map<std::string, Value> answers;
  // The cancelled query and the apply may answer in either order. The query was sent with an id
  // and the apply without one, which tells the two lines apart.
  for (int i = 0; i < 2; ++i) {
    Value line = session.next_answer();
    answers[line.contains("id") ? "w" : "apply"] = line;
  }
  EXPECT_EQ(answers["w"]["error"], "det_window: superseded by a newer request");
  // The sheet's devices do not include the receivers, so both are still to be created, and that is
  // what makes this apply write.
  EXPECT_EQ(answers["apply"]["ok"]["preview"]["summary"]["receiver_device_create_count"], 2) << answers["apply"].dump();
  EXPECT_NE(testing::read_file(file()), imported);
  EXPECT_EQ(session.finish(), 0);
}

}  // namespace
}  // namespace corv::files_cli
