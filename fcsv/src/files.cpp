// The file and directory entry points.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "directory_walk.h"
#include "fcsv/parser.h"

namespace corv::fcsv::parser {
namespace {

using Clock = std::chrono::steady_clock;

// stat follows symbolic links, so a link to a regular file counts, while a path that cannot be
// examined gives false.
bool is_regular_csv(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && detail::has_csv_extension(path);
}

using FileOutcome = std::expected<ParsedFile, FcsvError>;

// Parses the paths on several threads and returns one outcome per path, in the order of the paths,
// whichever thread finishes first. A file that fails to parse keeps its error in its own slot and
// does not stop the others.
std::vector<FileOutcome> parse_all(const std::vector<std::filesystem::path>& paths, const ParseOptions& options,
                                   bool profiling, Retention retention, unsigned worker_count) {
  std::vector<std::optional<FileOutcome>> slots(paths.size());
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    // fetch_add hands each index to exactly one worker, so the slots need no lock. With 3 paths
    // and 2 workers, indices 0, 1 and 2 are parsed, and the workers stop on drawing 3 and 4.
    for (std::size_t i = next.fetch_add(1); i < paths.size(); i = next.fetch_add(1)) {
      slots[i].emplace(parse_one_file(paths[i], options, profiling, retention));
    }
  };
  // hardware_concurrency may return 0 when the count is unknown, hence the floor of one.
  unsigned workers = worker_count != 0 ? worker_count : std::max(1u, std::thread::hardware_concurrency());
  // More workers than paths would find nothing to do: 8 workers for 3 paths become 3, of which two
  // are new threads and the third is the calling thread.
  workers = static_cast<unsigned>(std::min<std::size_t>(workers, paths.size()));
  {
    // The jthreads join when this block ends. Without that, the loop below could read slots that
    // are still being filled.
    std::vector<std::jthread> threads;
    for (unsigned w = 1; w < workers; ++w) threads.emplace_back(work);
    work();
  }
  std::vector<FileOutcome> outcomes;
  outcomes.reserve(paths.size());
  for (auto& slot : slots) outcomes.push_back(std::move(*slot));
  return outcomes;
}

ParsedLogSet run_directory(const std::filesystem::path& root, const ParseOptions& options, bool profiling,
                           Retention retention, unsigned worker_count) {
  const auto started = Clock::now();
  ParsedLogSet set;
  ParseRunProfile profile;
  struct stat st {};
  // A root that cannot be examined yields an empty set with no failure entry; when profiling, only
  // the total time is filled in.
  if (::stat(root.c_str(), &st) != 0) {
    profile.total_time = Clock::now() - started;
    if (profiling) set.profile = std::move(profile);
    return set;
  }
  detail::WalkResult walk = detail::walk_tree(root);
  const auto parse_started = Clock::now();
  // Neighbouring phases share their boundary timestamps, so discovery, parsing and assembly add up
  // to the total time.
  profile.discover_time = parse_started - started;
  profile.discovered_files = walk.candidates.size();

  std::vector<FileOutcome> outcomes;
  if (!walk.candidates.empty()) outcomes = parse_all(walk.candidates, options, profiling, retention, worker_count);
  const auto assemble_started = Clock::now();
  profile.parse_time = assemble_started - parse_started;

  // The walk's failures come first, followed by the parse failures in candidate order.
  set.failures = std::move(walk.failures);
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    if (!outcomes[i]) {
      // Outcome i belongs to candidate i, which is how an error gets its path back.
      set.failures.push_back({walk.candidates[i], std::move(outcomes[i].error())});
      continue;
    }
    if (outcomes[i]->profile) profile.files.push_back(std::move(*outcomes[i]->profile));
    set.files.push_back(std::move(outcomes[i]->log));
  }
  const auto finished = Clock::now();
  profile.assemble_time = finished - assemble_started;
  profile.total_time = finished - started;
  if (profiling) set.profile = std::move(profile);
  return set;
}

ParsedLogSet run_file(const std::filesystem::path& path, const ParseOptions& options, bool profiling,
                      Retention retention) {
  const auto started = Clock::now();
  ParsedLogSet set;
  ParseRunProfile profile;
  // This only feeds the profile: a path that is no regular CSV file counts as 0 but still goes to
  // parse_one_file, which reports its own error.
  if (profiling) profile.discovered_files = is_regular_csv(path) ? 1 : 0;
  auto outcome = parse_one_file(path, options, profiling, retention);
  if (!outcome) {
    set.failures.push_back({path, std::move(outcome.error())});
  } else {
    if (outcome->profile) profile.files.push_back(std::move(*outcome->profile));
    set.files.push_back(std::move(outcome->log));
  }
  if (profiling) {
    profile.total_time = Clock::now() - started;
    set.profile = std::move(profile);
  }
  return set;
}

}  // namespace

// Runs on several threads at once under parse_all, so it keeps its reader, buffer and result
// local.
std::expected<ParsedFile, FcsvError> parse_one_file(const std::filesystem::path& path, const ParseOptions& options,
                                                    bool profiling, Retention retention) {
  const auto started = Clock::now();
  // Checked before opening, so a path with another extension fails without its file being touched.
  if (!detail::has_csv_extension(path)) return std::unexpected(FcsvError::unsupported_extension());
  auto file = FileReader::open(path);
  if (!file) return std::unexpected(std::move(file.error()));
  const auto opened = Clock::now();
  // The buffer refers to the open file rather than owning it, so the file must outlive it.
  BufferedReader buffered(*file, 8'192);
  auto parsed = parse_reader(buffered, path, options, profiling, retention);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  ParsedFile result{std::move(parsed->log), std::nullopt};
  // The first duration covers the extension check and the open, the second everything up to here,
  // so the second includes the first.
  if (profiling) result.profile = FileParseProfile{path, opened - started, Clock::now() - started, parsed->profile};
  return result;
}

ParsedLogSet parse_file(const std::filesystem::path& path, const ParseOptions& options) {
  return run_file(path, options, false, Retention::batches);
}

ParsedLogSet parse_file_profiled(const std::filesystem::path& path, const ParseOptions& options) {
  return run_file(path, options, true, Retention::batches);
}

// A worker_count of 0 leaves the number of threads to parse_all.
ParsedLogSet parse_directory(const std::filesystem::path& root, const ParseOptions& options, unsigned worker_count) {
  return run_directory(root, options, false, Retention::batches, worker_count);
}

ParsedLogSet parse_directory_profiled(const std::filesystem::path& root, const ParseOptions& options,
                                      unsigned worker_count) {
  return run_directory(root, options, true, Retention::batches, worker_count);
}

// Takes the same route as parse_file; only the retention handed down to parse_reader differs.
ParsedLogSet count_file(const std::filesystem::path& path, const ParseOptions& options) {
  return run_file(path, options, false, Retention::counts);
}

ParsedLogSet count_file_profiled(const std::filesystem::path& path, const ParseOptions& options) {
  return run_file(path, options, true, Retention::counts);
}

ParsedLogSet count_directory(const std::filesystem::path& root, const ParseOptions& options, unsigned worker_count) {
  return run_directory(root, options, false, Retention::counts, worker_count);
}

ParsedLogSet count_directory_profiled(const std::filesystem::path& root, const ParseOptions& options,
                                      unsigned worker_count) {
  return run_directory(root, options, true, Retention::counts, worker_count);
}

}  // namespace corv::fcsv::parser
