/*
 * Turns a command line into a checked campaign launch and later writes that launch's result.
 * parse_media_campaign_launch finds the option and hands its path to load_launch, which reads the
 * file under a size limit, parses it under a depth limit, validates it and then makes sure that
 * the output paths beside it are free. The checks stop at the first problem and pass its text up
 * unchanged. The accepted request stays in the MediaCampaignLaunch object, and write_result
 * compares the result with it before anything reaches the disk. A mutex and a flag in that object
 * let one result through.
 */
#include "desktop/media_campaign.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include "core/json/parse.h"
#include "core/json/parse_depth.h"
#include "core/json/write.h"
#include "core/platform/fs.h"
#include "desktop/sibling_write.h"
#include "fcsv/cell_text.h"

namespace corv::desktop {
namespace {

namespace fs = std::filesystem;
using json::Value;
using Check = std::expected<void, std::string>;

constexpr std::string_view kOption = "--media-campaign";
// validate_recipe compares ids exactly, upper and lower case included. The array size is written
// out: a new id needs a larger number, and a number larger than the list would add empty entries.
constexpr std::array<std::string_view, 30> kRecipes = {
    "hero-overview", "animal-receivers-preview", "station-detection-preview", "receiver-performance-map-preview",
    "devices-overview", "stations-overview", "animals-overview", "file-manager-overview", "animal-hierarchy",
    "data-explorer-animal-grouping", "data-explorer-animals-map", "data-explorer-diagnostics",
    "data-explorer-overview", "data-explorer-point-events", "data-explorer-selected-range",
    "data-explorer-unique-transmitters", "device-transmitter-ids", "file-manager-pending-updates",
    "file-manager-repair-mode", "metadata-device-lookup", "metadata-device-merge-preview",
    "metadata-find-devices-preview", "metadata-friendly-utc", "metadata-rectangular-selection",
    "metadata-search-all-sort", "metadata-source-value-actions", "metadata-validation-feedback",
    "project-switcher-desktop", "station-hierarchy", "synctag-map"};

// Returns the bare unexpected, which converts to an expected of whatever value type the caller
// returns, so checks and loaders share it.
std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// Asks for the unsigned integer type and not just for a number, so a negative number or a text
// such as "5" is refused.
bool is_unsigned(const Value& value) { return value.is_number_unsigned(); }

// A member that is a string with at least one character that is not white space.
const std::string* text_member(const Value& object, std::string_view key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return nullptr;
  const auto& text = found->get_ref<const std::string&>();
  if (fcsv::trim_white_space(text).empty()) return nullptr;
  return &text;
}

// Returns the text as it stands: white space matters for the emptiness test but is not cut off, so
// " a " comes back with its spaces. `label` is the member's place in the request, as in "media
// campaign recipe.id must be a non-empty string".
std::expected<std::string, std::string> read_text(const Value& object, std::string_view key, std::string_view label) {
  const std::string* text = text_member(object, key);
  if (!text) return fail("media campaign " + std::string(label) + " must be a non-empty string");
  return *text;
}

// An empty id would pass here; the caller has already refused it through read_text. `c` is
// unsigned because isalnum is undefined for negative values, which a plain char can hold for bytes
// above 127.
bool run_id_characters(std::string_view id) {
  if (id.size() > 80) return false;
  for (unsigned char c : id) {
    if (!std::isalnum(c) && c != '_' && c != '-') return false;
  }
  return true;
}

// Checks the form alone: 32 bytes written as 64 hexadecimal digits, in either case. No digest is
// computed or compared here.
bool is_sha256(std::string_view digest) {
  if (digest.size() != 64) return false;
  for (unsigned char c : digest) {
    if (!std::isxdigit(c)) return false;
  }
  return true;
}

// Declares `var` as a reference to the text of a member, or returns the error from the function it
// is used in. CORV_TEXT(id, ...) also declares `id_read`, which owns the string, so `id` is valid
// as long as that scope lasts. It expands to several statements and so cannot be the body of an
// `if` without braces.
#define CORV_TEXT(var, object, key, label)                 \
  auto var##_read = read_text(object, key, label);         \
  if (!var##_read) return std::unexpected(var##_read.error()); \
  const std::string& var = *var##_read

// Each value must match exactly, so "0.8.70" is refused. The wanted value stands both in the
// comparison and in the message, and the two have to change together.
Check validate_expected_app(const Value& app) {
  if (!app.is_object()) return fail("media campaign expectedApp must be an object");
  CORV_TEXT(version, app, "version", "expectedApp.version");
  if (version != "0.8.7") return fail("media campaign expected app version must be 0.8.7");
  CORV_TEXT(bundle, app, "bundleIdentifier", "expectedApp.bundleIdentifier");
  if (bundle != "com.corvantiline") return fail("media campaign expected bundle identifier must be com.corvantiline");
  CORV_TEXT(platform, app, "platform", "expectedApp.platform");
  if (platform != "macos") return fail("media campaign expected platform must be macos");
  return {};
}

// The id is checked against the list before the digest is read, so an unknown recipe is reported
// as such even when its digest is malformed too.
Check validate_recipe(const Value& recipe) {
  if (!recipe.is_object()) return fail("media campaign recipe must be an object");
  CORV_TEXT(id, recipe, "id", "recipe.id");
  if (std::find(kRecipes.begin(), kRecipes.end(), id) == kRecipes.end()) {
    return fail("media campaign recipe is not in the supported recipe allowlist");
  }
  CORV_TEXT(digest, recipe, "sha256", "recipe.sha256");
  if (!is_sha256(digest)) return fail("media campaign recipe.sha256 must be a SHA-256 digest");
  return {};
}

// The longest wait a step may name (a time-out, a hover, a pause after a gesture): ten minutes.
constexpr double kLongestStepWaitMs = 600'000;

// A step's times ("ms" and the members ending in "Ms") are numbers from 0 to kLongestStepWaitMs; a
// text would be ignored for the action's default, and a wait of days would never end. Nothing else
// of an entry is checked here: the page checks what it plays.
Check validate_step_times(const Value& entry, const std::string& where) {
  // An entry that is no object, or has no "step" object, has no times to check and passes.
  if (!entry.is_object()) return {};
  auto step = entry.find("step");
  if (step == entry.end() || !step->is_object()) return {};
  for (const auto& [key, value] : step->items()) {
    // With this test "timeoutMs" is checked and "timeout" is not. The match is case-sensitive.
    if (key != "ms" && !key.ends_with("Ms")) continue;
    // The type test has to come first, as the value is then read as a double. Both ends are
    // allowed: 0 and 600000 pass, 600000.5 does not.
    if (!value.is_number() || value.get<double>() < 0 || value.get<double>() > kLongestStepWaitMs) {
      return fail("media campaign cuePlan " + where + " step " + key + " must be a number from 0 to 600000");
    }
  }
  return {};
}

// Checks the outline of the plan first and then its entries in order, so the message names the
// first bad one by its index from 0, as in "cue 0". Setup entries have just their step times
// checked; cues must also carry two clock members.
Check validate_cue_plan(const Value& plan) {
  if (!plan.is_object()) return fail("media campaign cuePlan must be an object");
  auto setup = plan.find("setup");
  auto cues = plan.find("cues");
  auto visible = plan.find("visibleDurationMs");
  // Each iterator is compared with end() before it is followed, so the order within this condition
  // matters.
  if (setup == plan.end() || !setup->is_array() || cues == plan.end() || !cues->is_array() || visible == plan.end() ||
      !is_unsigned(*visible)) {
    return fail("media campaign cuePlan is incomplete");
  }
  for (std::size_t i = 0; i < setup->size(); ++i) {
    if (auto r = validate_step_times((*setup)[i], "setup " + std::to_string(i)); !r) return r;
  }
  for (std::size_t i = 0; i < cues->size(); ++i) {
    const Value& cue = (*cues)[i];
    if (!cue.is_object()) continue;
    const std::string where = "cue " + std::to_string(i);
    // Numbers, not texts: "5" would be added to the clock as text, and "abc" would never be late.
    for (std::string_view key : {"scheduledOffsetMs", "plannedDurationMs"}) {
      auto found = cue.find(key);
      if (found == cue.end() || !is_unsigned(*found)) {
        return fail("media campaign cuePlan " + where + " " + std::string(key) + " must be an integer");
      }
    }
    if (auto r = validate_step_times(cue, where); !r) return r;
  }
  return {};
}

// Whether `path` exists for the mode's "must not already exist" checks, links followed (a link to
// nothing is absence). Any failure to look counts as absence.
bool present(const fs::path& path) { return platform::entry_info_following(path).has_value(); }

// Reads the request file. Its entry is looked at first, no link followed: a link, a directory or any
// other entry that is not a regular file, and a file past the limit, are refused before it is opened,
// whatever its permissions. The open follows no link either and the descriptor is checked again, and
// at most the limit plus one byte is read, so an entry swapped meanwhile can neither hang nor fill memory.
std::expected<std::string, std::string> read_request_file(const fs::path& path) {
  auto entry = platform::entry_info(path);
  if (!entry) return fail("cannot inspect media campaign request: " + entry.error().text());
  if (entry->kind != platform::EntryKind::regular) return fail("media campaign request must be a regular non-symlink file");
  if (entry->size > kCampaignRequestLimit) return fail("media campaign request exceeds the 2 MiB limit");
  // O_NONBLOCK keeps the open from waiting for a writer if the entry has become a FIFO, and
  // O_NOFOLLOW makes it fail with ELOOP if it has become a link. O_CLOEXEC keeps the descriptor
  // out of programs started later.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    const auto error = platform::last_error();
    // The swapped-in link gets the same message as one found by the first look.
    if (error.code == ELOOP) return fail("media campaign request must be a regular non-symlink file");
    return fail("cannot read media campaign request: " + error.text());
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return fail("cannot inspect media campaign request: " + platform::last_error().text());
  if (!S_ISREG(st.st_mode)) return fail("media campaign request must be a regular non-symlink file");
  if (static_cast<std::uint64_t>(st.st_size) > kCampaignRequestLimit) return fail("media campaign request exceeds the 2 MiB limit");
  std::string text;
  // The extra byte tells a full file from one that is too long. A file of exactly 2097152 bytes
  // leaves one byte unfilled and passes; one that grew after fstat fills 2097153 and is refused
  // below.
  text.resize(kCampaignRequestLimit + 1);
  std::size_t filled = 0;
  // read may deliver less than asked for, so the loop goes on until the end of the file (0) or a
  // full buffer. A call interrupted by a signal is simply repeated.
  while (filled < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + filled, text.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("cannot read media campaign request: " + platform::last_error().text());
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  if (filled > kCampaignRequestLimit) return fail("media campaign request exceeds the 2 MiB limit");
  text.resize(filled);
  return text;
}

// The order goes from cheap to costly: the path's form, the file, its JSON, the request's content
// and last the two output paths. The path must be absolute because those outputs are placed in its
// parent directory.
std::expected<std::shared_ptr<MediaCampaignLaunch>, std::string> load_launch(const std::string& request_path) {
  const fs::path path(request_path);
  if (request_path.empty() || !path.is_absolute()) return fail("media campaign request path must be absolute");
  auto text = read_request_file(path);
  if (!text) return std::unexpected(text.error());
  auto parsed = json::parse_with_depth_limit(*text, kCampaignRequestMaxDepth);
  if (!parsed) return fail("invalid media campaign request JSON: " + parsed.error().display());
  if (auto valid = validate_media_campaign_request(*parsed); !valid) return std::unexpected(valid.error());
  const fs::path folder = path.parent_path();
  if (folder.empty()) return fail("media campaign request has no parent directory");
  const fs::path app_data = folder / "app-data";
  const fs::path result = folder / "result.json";
  // A leftover from an earlier run stops the launch here, before any work is done. write_result
  // still moves its file without replacing, since an entry can appear after this look.
  if (present(app_data)) return fail("media campaign app-data directory must not already exist");
  if (present(result)) return fail("media campaign result file must not already exist");
  // The launch holds a mutex and so can be neither copied nor moved; it is made in place and
  // shared by pointer.
  return std::make_shared<MediaCampaignLaunch>(app_data, result, std::move(*parsed));
}

}  // namespace

std::expected<void, std::string> validate_media_campaign_request(const Value& request) {
  if (!request.is_object()) return fail("media campaign request must be an object");
  static constexpr std::array<std::string_view, 8> members = {"schemaVersion", "runId", "expectedApp", "projectPath",
                                                             "recipe", "initialState", "cuePlan",
                                                             "cueLatenessToleranceMs"};
  // Equal size together with the presence of each name means exactly these members. With "runID"
  // in place of "runId" the size is still 8, and the loop below finds the gap. After both checks
  // the members can be indexed without another lookup.
  if (request.size() != members.size()) return fail("media campaign request has unexpected or missing fields");
  for (auto member : members) {
    if (!request.contains(member)) return fail("media campaign request has unexpected or missing fields");
  }
  const Value& schema = request["schemaVersion"];
  if (!is_unsigned(schema) || schema.get<std::uint64_t>() != 1) return fail("media campaign request schemaVersion must be 1");
  CORV_TEXT(run_id, request, "runId", "runId");
  if (!run_id_characters(run_id)) return fail("media campaign runId contains unsupported characters");
  if (auto r = validate_expected_app(request["expectedApp"]); !r) return r;
  CORV_TEXT(project, request, "projectPath", "projectPath");
  // A NUL would end the path early in every system call: "/p\0x" must not pass as "/p".
  const bool whole = project.find('\0') == std::string::npos;
  // This look may have used a path cut short at a NUL; `whole` is tested first below, so its
  // answer does not count in that case.
  auto info = platform::entry_info_following(project);
  if (!whole || !fs::path(project).is_absolute() || !info || info->kind != platform::EntryKind::directory) {
    return fail("media campaign projectPath must be an existing absolute directory");
  }
  if (auto r = validate_recipe(request["recipe"]); !r) return r;
  if (auto r = validate_cue_plan(request["cuePlan"]); !r) return r;
  const Value& tolerance = request["cueLatenessToleranceMs"];
  if (!is_unsigned(tolerance)) return fail("media campaign cueLatenessToleranceMs must be an integer");
  const auto ms = tolerance.get<std::uint64_t>();
  // Both ends are allowed: 1 and 5000 pass, 0 and 5001 do not.
  if (ms == 0 || ms > 5000) return fail("media campaign cue lateness tolerance must be 1 to 5000 ms");
  if (!request["initialState"].is_object()) return fail("media campaign initialState must be an object");
  return {};
}

#undef CORV_TEXT

// Matches whole arguments, so "--media-campaign=/r.json" is not taken for the option here, and
// parse_options later refuses it as unknown.
std::expected<std::shared_ptr<MediaCampaignLaunch>, std::string> parse_media_campaign_launch(
    const std::vector<std::string>& args) {
  std::vector<std::size_t> positions;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == kOption) positions.push_back(i);
  }
  // A null pointer is a success: the program was started without the mode.
  if (positions.empty()) return nullptr;
  if (positions.size() > 1) return fail(std::string(kOption) + " may be specified only once");
  const std::size_t p = positions.front();
  // A value that begins with "-" is taken for another option. An empty value gets past this test
  // and is refused by load_launch, as it is not absolute.
  if (p + 1 >= args.size() || (!args[p + 1].empty() && args[p + 1].front() == '-')) {
    return fail(std::string(kOption) + " requires an absolute request path");
  }
  // The request path must come last, but options may stand before it. In "corvantiline --data-dir
  // D --media-campaign /r" p is 3 and there are 5 arguments, so p + 2 is not below the size.
  if (p + 2 < args.size()) return fail("media campaign launch does not accept additional arguments");
  return load_launch(args[p + 1]);
}

Value media_campaign_context(const MediaCampaignLaunch* launch) {
  if (!launch) return Value();
  return Value{{"request", launch->request()}};
}

// The result must name the run and the recipe of this request, so a page cannot file the result of
// another run here. These checks need no lock, because no method changes `request_` after
// construction.
std::expected<void, std::string> MediaCampaignLaunch::write_result(const Value& result) {
  if (!result.is_object()) return fail("media campaign result must be an object");
  auto run_id = result.find("runId");
  if (run_id == result.end() || !run_id->is_string() || *run_id != request_["runId"]) {
    return fail("media campaign result runId does not match the request");
  }
  auto status = result.find("status");
  if (status == result.end() || !status->is_string() || (*status != "passed" && *status != "rejected")) {
    return fail("media campaign result status must be passed or rejected");
  }
  auto recipe = result.find("recipeId");
  if (recipe == result.end() || !recipe->is_string() || *recipe != request_["recipe"]["id"]) {
    return fail("media campaign result recipeId does not match the request");
  }
  std::string text = json::pretty(result);
  // The limit counts the text without the newline added after it.
  if (text.size() > kCampaignResultLimit) return fail("media campaign result exceeds the 4 MiB limit");
  text += '\n';
  // Held until the file is in place: of two calls at once, the second waits and then sees the flag
  // instead of writing as well.
  std::lock_guard lock(completion_);
  if (result_written_) return fail("media campaign result has already been written");
  auto temporary = write_temporary_sibling(result_path_, text);
  if (!temporary) {
    // The stage of the failure picks the verb: "cannot write" once the temporary exists, "cannot
    // create" before that.
    const bool created = temporary.error().stage == SiblingWriteError::Stage::write;
    return fail(std::string(created ? "cannot write" : "cannot create") + " media campaign result: " +
                temporary.error().error.text());
  }
  if (auto moved = platform::rename_durable_no_replace(*temporary, result_path_); !moved) {
    ::unlink(temporary->c_str());
    return fail("cannot create media campaign result: " + moved.error().text());
  }
  // Set after the move has succeeded; set any earlier, a full disk would bar later attempts.
  result_written_ = true;
  return {};
}

}  // namespace corv::desktop
