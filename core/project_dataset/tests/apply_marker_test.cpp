/*
 * Checks which apply markers validate_marker accepts, how a legacy fingerprint turns into artifact
 * proofs, and which helper paths may be joined to the control directory. The marker tests start
 * from one valid marker, change a field or two, and compare the refusal's code, message and path
 * exactly. Some cases break two rules at once, so the tables also fix the order of the checks. The
 * fixture gives each test its own temporary directory, which matters for the legacy form because
 * its answer depends on what lies on disk.
 */
#include "core/project_dataset/apply_marker.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <functional>

namespace corv::apply_marker {
namespace {

namespace fs = std::filesystem;

// Owns a freshly made directory for as long as the object lives. As a fixture member it is built
// and removed once per test, so sidecar files from one test can't reach another.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so the pattern has to be a mutable string
    // and is read back only after the call.
    std::string pattern = (fs::temp_directory_path() / "corv-marker-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    // The error_code overload reports failure without a filesystem exception, which must not
    // escape a destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Builds a digest of the right shape by repeating one character 64 times; it is not the hash of
// any file. Characters 0-9 and a-f pass the format check, and different ones tell the sides apart.
MarkerFingerprint digest(char digit = 'a') { return {"sha256", std::string(64, digit)}; }

// Sets presence and fingerprint together, because a proof with one and not the other is refused.
MarkerArtifactProof present(char digit = 'b') { return {true, digest(digit)}; }

// Fills the artifact form and leaves the legacy fingerprint empty, so exactly one form is set.
// Only the main database is marked present; both sidecar proofs stay at their absent default.
MarkerRecordsDbRef records_ref(std::string role, std::string path, std::string build_id) {
  return {std::move(role), std::move(path), MarkerRecordsDbArtifacts{present('1'), {}, {}}, std::nullopt,
          std::move(build_id)};
}

// A records-changing marker in phase "prepared": both sides with their records-database helpers.
ApplyMarkerFile valid_marker() {
  ApplyMarkerFile marker;
  marker.schema_version = 1;
  marker.marker_kind = "apply";
  marker.marker_id = "apply-marker-42-1700000000000000000";
  marker.operation = "project_sync_apply";
  marker.phase = "prepared";
  marker.created_at = "2024-01-01T00:00:00Z";
  marker.apply_id = marker.marker_id;
  // The pre side must use role "backup" and the post side "temp"; the tables below swap them to
  // provoke refusals. Each side's build id appears twice, on the side and in its records ref, and
  // the two must agree.
  marker.pre = {{"backup", ".apply-pre-project-state.json", digest('c')},
                "project-rev-1",
                "records-build-1",
                records_ref("backup", ".previous-records.duckdb", "records-build-1")};
  marker.post = {{"temp", ".apply-post-project-state.json", digest('d')},
                 "project-rev-2",
                 "records-build-2",
                 records_ref("temp", ".tmp-records-build-2.duckdb", "records-build-2")};
  marker.records_change = true;
  return marker;
}

// Which path the error must carry: the marker file, no path at all, or the pre side's backup
// database.
enum class PathOf { marker, none, database };

// One refusal: the change applied to a fresh valid marker and the exact error expected from it.
struct Case {
  std::string name;
  std::function<void(ApplyMarkerFile&)> change;
  std::string_view code;
  std::string message;
  PathOf path = PathOf::marker;
};

constexpr std::string_view kInvalid = "apply_marker_invalid";
// In the tables below this code goes with the two path-shape messages, kRelative and kSpecial; the
// other messages go with kInvalid.
constexpr std::string_view kUntrusted = "apply_marker_untrusted_paths";
const std::string kNotRecognized = "apply marker is not recognized";
const std::string kPhase = "apply marker phase is not recognized";
const std::string kRole = "apply marker project-state ref has an invalid path role";
const std::string kRelative = "apply marker helper path must be relative to the project data directory";
const std::string kSpecial = "apply marker helper path must not contain parent or special components";
const std::string kDigest = "apply marker fingerprint must be a lowercase SHA-256 digest";
const std::string kRefsForPhase =
    "records-changing apply marker must include the records database refs required by its phase";
const std::string kBaseline = "baseline-only apply marker must not include records database refs";
const std::string kExactlyOne =
    "apply marker records database ref must contain exactly one current or legacy artifact proof";
const std::string kPresence = "apply marker artifact presence does not agree with its fingerprint";
const std::string kIdentity = "apply marker records database ref has invalid identity or artifact fields";

class ValidateMarker : public ::testing::Test {
 protected:
  // Begins with a new valid marker on each call, so the refusal can come only from the change or
  // from files the test has put in the directory.
  void expect_refused(const Case& c) {
    ApplyMarkerFile marker = valid_marker();
    c.change(marker);
    const auto result = validate_marker(dir_.path(), marker);
    // The assertion leaves this helper, not the calling test, so error() is never read from a
    // success and the remaining cases still run.
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().code(), c.code) << c.name;
    EXPECT_EQ(result.error().message(), c.message) << c.name;
    // Stays empty for PathOf::none, so an error that does carry a path fails the comparison.
    std::optional<fs::path> path;
    if (c.path == PathOf::marker) path = dir_.path() / "apply-marker.json";
    if (c.path == PathOf::database) path = dir_.path() / ".previous-records.duckdb";
    EXPECT_EQ(result.error().path(), path) << c.name;
  }

  void expect_accepted(const std::string& name, const std::function<void(ApplyMarkerFile&)>& change) {
    ApplyMarkerFile marker = valid_marker();
    change(marker);
    const auto result = validate_marker(dir_.path(), marker);
    EXPECT_TRUE(result.has_value()) << name << ": " << (result ? "" : result.error().to_string());
  }

  TempDir dir_;
};

TEST_F(ValidateMarker, AcceptsEveryPhaseOfAFullRecordsChange) {
  for (const char* phase : {"preparing", "prepared", "replacing", "complete"}) {
    expect_accepted(phase, [&](ApplyMarkerFile& m) { m.phase = phase; });
  }
}

TEST_F(ValidateMarker, RecognitionAndPhaseComeFirst) {
  // Two cases pair an early fault with a later one. An empty marker id with phase "done" must
  // report the id, and phase "done" with a wrong pre role must report the phase. Matching is
  // case-sensitive: "Apply" and "Prepared" are refused.
  const Case cases[] = {
      {"schema 2", [](auto& m) { m.schema_version = 2; }, kInvalid, kNotRecognized},
      {"kind Apply", [](auto& m) { m.marker_kind = "Apply"; }, kInvalid, kNotRecognized},
      {"operation", [](auto& m) { m.operation = "project_sync"; }, kInvalid, kNotRecognized},
      {"empty marker id before phase", [](auto& m) { m.marker_id.clear(); m.phase = "done"; }, kInvalid,
       kNotRecognized},
      {"empty apply id", [](auto& m) { m.apply_id.clear(); }, kInvalid, kNotRecognized},
      {"empty created_at", [](auto& m) { m.created_at.clear(); }, kInvalid, kNotRecognized},
      {"phase Prepared", [](auto& m) { m.phase = "Prepared"; }, kInvalid, kPhase},
      {"phase done before refs", [](auto& m) { m.phase = "done"; m.pre.project_state.path_role = "temp"; }, kInvalid,
       kPhase},
  };
  for (const auto& c : cases) expect_refused(c);
}

TEST_F(ValidateMarker, ProjectStateRefs) {
  // The double faults fix the order within a ref as path, then digest, then role: ".." with an
  // empty fingerprint reports the path, and an uppercase digit with role "x" reports the digest.
  // Backslashes and drive prefixes are refused on any platform, and digest errors carry no path.
  const Case cases[] = {
      {"post role backup", [](auto& m) { m.post.project_state.path_role = "backup"; }, kInvalid, kRole},
      {"pre role temp", [](auto& m) { m.pre.project_state.path_role = "temp"; }, kInvalid, kRole},
      {"parent path", [](auto& m) { m.pre.project_state.path = "../project-state.json"; }, kUntrusted, kSpecial},
      {"dot path", [](auto& m) { m.pre.project_state.path = "./x.json"; }, kUntrusted, kSpecial},
      {"drive path", [](auto& m) { m.post.project_state.path = "C:/x.json"; }, kUntrusted, kSpecial},
      {"drive relative", [](auto& m) { m.post.project_state.path = "c:x.json"; }, kUntrusted, kSpecial},
      {"backslash parent", [](auto& m) { m.post.project_state.path = "a\\..\\..\\x.json"; }, kUntrusted, kSpecial},
      {"inner parent", [](auto& m) { m.post.project_state.path = "a/../../x.json"; }, kUntrusted, kSpecial},
      {"absolute", [](auto& m) { m.pre.project_state.path = "/etc/x.json"; }, kUntrusted, kRelative},
      {"share", [](auto& m) { m.pre.project_state.path = "\\\\server\\share\\x.json"; }, kUntrusted, kRelative},
      {"empty", [](auto& m) { m.pre.project_state.path = ""; }, kUntrusted, kRelative},
      {"path before digest", [](auto& m) { m.pre.project_state.path = ".."; m.pre.project_state.fingerprint = {}; },
       kUntrusted, kSpecial},
      {"digest before role",
       [](auto& m) { m.post.project_state.fingerprint.value[0] = 'A'; m.post.project_state.path_role = "x"; },
       kInvalid, kDigest, PathOf::none},
      {"63 digits", [](auto& m) { m.pre.project_state.fingerprint.value.pop_back(); }, kInvalid, kDigest, PathOf::none},
      {"65 digits", [](auto& m) { m.pre.project_state.fingerprint.value += "a"; }, kInvalid, kDigest, PathOf::none},
      {"SHA256", [](auto& m) { m.pre.project_state.fingerprint.algorithm = "SHA256"; }, kInvalid, kDigest,
       PathOf::none},
      {"not hex", [](auto& m) { m.pre.project_state.fingerprint.value[63] = 'g'; }, kInvalid, kDigest, PathOf::none},
  };
  for (const auto& c : cases) expect_refused(c);
  expect_accepted("nested helper path", [](auto& m) { m.post.project_state.path = "helpers/post.json"; });
}

TEST_F(ValidateMarker, RecordsRefsRequiredByChangeAndPhase) {
  // Cases that leave the phase alone run in "prepared", where a records change needs both refs. A
  // baseline-only marker must have neither, so removing one of the two is still refused.
  const Case cases[] = {
      {"prepared without pre ref", [](auto& m) { m.pre.records_db.reset(); }, kInvalid, kRefsForPhase},
      {"preparing without post ref", [](auto& m) { m.phase = "preparing"; m.post.records_db.reset(); }, kInvalid,
       kRefsForPhase},
      {"pre ref without post ref", [](auto& m) { m.post.records_db.reset(); }, kInvalid, kRefsForPhase},
      {"baseline with post ref", [](auto& m) { m.records_change = false; m.pre.records_db.reset(); }, kInvalid,
       kBaseline},
      {"baseline with pre ref", [](auto& m) { m.records_change = false; m.post.records_db.reset(); }, kInvalid,
       kBaseline},
  };
  for (const auto& c : cases) expect_refused(c);
  // In "preparing" the pre ref may be missing, while the post ref is still required by the table
  // above.
  expect_accepted("preparing without pre ref", [](auto& m) {
    m.phase = "preparing";
    m.pre.records_db.reset();
  });
  expect_accepted("baseline in complete", [](auto& m) {
    m.records_change = false;
    m.phase = "complete";
    m.pre.records_db.reset();
    m.post.records_db.reset();
  });
}

TEST_F(ValidateMarker, RecordsRefProofsAndIdentity) {
  // Form, presence and digest faults are reported without a path; identity and path faults name
  // the marker file. A sidecar proof needs a present main, so an absent main with one present
  // sidecar fails on identity.
  const Case cases[] = {
      {"both proof forms", [](auto& m) { m.pre.records_db->fingerprint = digest(); }, kInvalid, kExactlyOne,
       PathOf::none},
      {"no proof form", [](auto& m) { m.post.records_db->artifacts.reset(); }, kInvalid, kExactlyOne, PathOf::none},
      {"present without digest", [](auto& m) { m.pre.records_db->artifacts->wal = {true, std::nullopt}; }, kInvalid,
       kPresence, PathOf::none},
      {"absent with digest", [](auto& m) { m.post.records_db->artifacts->tmp = {false, digest()}; }, kInvalid,
       kPresence, PathOf::none},
      {"bad proof digest", [](auto& m) { m.post.records_db->artifacts->main.fingerprint->algorithm = "md5"; },
       kInvalid, kDigest, PathOf::none},
      {"post main absent", [](auto& m) { m.post.records_db->artifacts->main = {}; }, kInvalid, kIdentity},
      {"pre build id differs", [](auto& m) { m.pre.records_db->records_build_id = "records-build-2"; }, kInvalid,
       kIdentity},
      {"post role backup", [](auto& m) { m.post.records_db->path_role = "backup"; }, kInvalid, kIdentity},
      {"sidecar without main",
       [](auto& m) { m.pre.records_db->artifacts = MarkerRecordsDbArtifacts{{}, present(), {}}; }, kInvalid,
       kIdentity},
      {"records ref path", [](auto& m) { m.post.records_db->path = "../records.duckdb"; }, kUntrusted, kSpecial},
  };
  for (const auto& c : cases) expect_refused(c);
  // An empty artifact set claims that nothing existed before the apply. That is valid for the pre
  // side, whereas the post side must have a main database.
  expect_accepted("pre backup proven absent", [](auto& m) { m.pre.records_db->artifacts = MarkerRecordsDbArtifacts{}; });
  expect_accepted("all three present", [](auto& m) {
    m.post.records_db->artifacts = MarkerRecordsDbArtifacts{present('1'), present('2'), present('3')};
  });
}

TEST_F(ValidateMarker, LegacyRefOnlyWhileNoSidecarExists) {
  // Swaps the artifact proofs for the single old-style fingerprint. Both steps are needed, since
  // having both forms or neither is refused earlier with another message.
  const auto legacy = [](ApplyMarkerFile& m) {
    m.pre.records_db->artifacts.reset();
    m.pre.records_db->fingerprint = digest('e');
  };
  expect_accepted("legacy without sidecars", legacy);

  const auto base = dir_.path() / ".previous-records.duckdb";
  // The marker content is the same one accepted just above; only the directory differs. The error
  // names the database itself rather than the sidecar that was found.
  const Case refused{"legacy with sidecar", legacy, kInvalid,
                     "legacy apply marker cannot prove the state of records database sidecars", PathOf::database};
  std::ofstream(dir_.path() / ".previous-records.duckdb.wal") << "wal";
  expect_refused(refused);
  // Removed so that the next refusal can only be caused by the .tmp entry.
  fs::remove(dir_.path() / ".previous-records.duckdb.wal");
  // DuckDB's spill area is a directory; it counts as a sidecar all the same.
  fs::create_directory(dir_.path() / ".previous-records.duckdb.tmp");
  expect_refused(refused);
  fs::remove(dir_.path() / ".previous-records.duckdb.tmp");
  // The link points nowhere, so a check that follows links would report it as missing. The refusal
  // shows that the entry itself counts.
  fs::create_symlink("missing-target", dir_.path() / ".previous-records.duckdb.tmp");
  expect_refused(refused);
}

TEST(ArtifactProofs, LegacyFingerprintStandsForAPresentMainOnly) {
  // The artifact set is empty and only the fingerprint is given, so slot 0, the main database,
  // becomes present with that digest and the two sidecar slots come out absent.
  MarkerRecordsDbRef ref{"backup", ".previous-records.duckdb", std::nullopt, digest('f'), "b"};
  const auto proofs = artifact_proofs_of(ref);
  ASSERT_TRUE(proofs.has_value());
  EXPECT_EQ((*proofs)[0], (MarkerArtifactProof{true, digest('f')}));
  EXPECT_EQ((*proofs)[1], MarkerArtifactProof{});
  EXPECT_EQ((*proofs)[2], MarkerArtifactProof{});
}

TEST(ResolveHelperPath, JoinsSafePathsToTheControlDirectory) {
  const fs::path control = "/projects/p/Corvantiline.project";
  EXPECT_EQ(resolve_helper_path(control, ".previous-records.duckdb").value(), control / ".previous-records.duckdb");
  EXPECT_EQ(resolve_helper_path(control, "sub/x.json").value(), control / "sub/x.json");
  // Two dots are refused only as a whole component, so a name that merely contains them passes.
  EXPECT_EQ(resolve_helper_path(control, "a..b").value(), control / "a..b");
  // A "." inside the path is accepted; only a leading one is refused.
  EXPECT_EQ(resolve_helper_path(control, "sub/./x.json").value(), control / "sub/./x.json");
  // The joined path keeps its spelling: path equality compares components, so a result with the
  // "." removed would not match. The backslashes stay as written too.
  EXPECT_EQ(resolve_helper_path(control, "sub\\.\\x.json").value(), control / "sub\\.\\x.json");
  EXPECT_EQ(resolve_helper_path(control, "sub/.").value(), control / "sub/.");
  // The last entry has a harmless inner "." followed by "..", which shows that accepting the first
  // does not end the scan.
  for (const char* refused : {".", "./x.json", ".\\x.json", "sub/./../x.json"}) {
    const auto result = resolve_helper_path(control, refused);
    ASSERT_FALSE(result) << refused;
    EXPECT_EQ(result.error().message(), "apply marker helper path must not contain parent or special components");
  }
}

}  // namespace
}  // namespace corv::apply_marker
