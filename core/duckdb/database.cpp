/*
 * Opens DuckDB databases and keeps one process from opening the same file twice. Database::open()
 * checks the path, looks the file up in a process-wide set of open files, applies the Config,
 * opens the engine and records the file. The resulting Instance is shared by the Database and its
 * connections; when the last of them goes, it closes the engine and removes the record.
 */
#include <sys/stat.h>

#include <mutex>
#include <set>

#include "core/duckdb/db.h"
#include "core/duckdb/internal.h"

namespace corv::duckdb {
namespace detail {

namespace {

// Guards open_files. It is not recursive and ~Instance() locks it too, so code holding it must not
// drop the last reference to an Instance whose `file` is set.
std::mutex open_files_mutex;
std::set<FileId> open_files;

// Device and inode identify the file itself, so a relative path, a symbolic link and a hard link
// to one file all give the same id. Nothing is returned when stat() fails, as for a file that does
// not exist yet.
std::optional<FileId> file_id(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

// Names such as ":memory:x" count as in-memory too; these paths skip the open-file check.
bool is_in_memory(std::string_view path) { return path.empty() || path.starts_with(":memory:"); }

}  // namespace

Instance::~Instance() {
  // The engine closes before the entry is erased. In the other order, another thread could open
  // the file while this instance was still closing it.
  duckdb_close(&database);
  if (file) {
    std::lock_guard lock(open_files_mutex);
    open_files.erase(*file);
  }
}

namespace {

struct ConfigHandle {
  duckdb_config config = nullptr;
  ~ConfigHandle() { duckdb_destroy_config(&config); }
};

Expected<void> apply(const Config& config, ConfigHandle& handle) {
  if (duckdb_create_config(&handle.config) == DuckDBError) {
    return std::unexpected(make_error(error_code::config, "could not create a configuration"));
  }
  for (const auto& [name, value] : config.options()) {
    // Stops at the first refused option; the ConfigHandle in open_engine() then frees the partly
    // filled configuration.
    if (duckdb_set_config(handle.config, name.c_str(), value.c_str()) == DuckDBError) {
      return std::unexpected(make_error(
          error_code::config, "could not set configuration option \"" + name + "\" to \"" + value + "\""));
    }
  }
  return {};
}

Expected<duckdb_database> open_engine(const std::string& path, const Config& config) {
  ConfigHandle handle;
  if (auto applied = apply(config, handle); !applied) return std::unexpected(applied.error());
  duckdb_database database = nullptr;
  char* error = nullptr;
  if (duckdb_open_ext(path.c_str(), &database, handle.config, &error) == DuckDBError) {
    auto failure = make_error(error_code::open, engine_text(error, "could not open the database"));
    // The engine allocated this text, so it is freed with duckdb_free(), after the message has
    // been built from it.
    duckdb_free(error);
    return std::unexpected(std::move(failure));
  }
  return database;
}

}  // namespace
}  // namespace detail

std::string quote_identifier(std::string_view identifier) {
  std::string quoted;
  // Room for the text and the outer quotes only; each inner quote adds one more. For example, a"b
  // has 3 characters and becomes "a""b" with 6.
  quoted.reserve(identifier.size() + 2);
  quoted.push_back('"');
  for (char c : identifier) {
    if (c == '"') quoted.push_back('"');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return quoted;
}

Config& Config::set(std::string name, std::string value) {
  for (auto& option : options_) {
    // Replaces the value in place, so names stay unique and keep their position: setting "threads"
    // to "1" and then "4" leaves one entry, "4".
    if (option.first == name) {
      option.second = std::move(value);
      return *this;
    }
  }
  options_.emplace_back(std::move(name), std::move(value));
  return *this;
}

Expected<Database> Database::open(std::string_view path, const Config& config) {
  auto c_path = detail::c_text(path, error_code::open, "database path");
  if (!c_path) return std::unexpected(c_path.error());
  const bool in_memory = detail::is_in_memory(path);

  // Held across the engine's open, so two threads cannot both open a file that did not exist yet.
  std::lock_guard lock(detail::open_files_mutex);
  if (!in_memory) {
    if (auto id = detail::file_id(*c_path); id && detail::open_files.contains(*id)) {
      return std::unexpected(detail::make_error(error_code::already_open,
                                                "database file is already open in this process: " + *c_path));
    }
  }
  auto database = detail::open_engine(*c_path, config);
  if (!database) return std::unexpected(database.error());
  auto instance = std::make_shared<detail::Instance>();
  instance->database = *database;
  // The id is looked up again because the engine may only now have created the file. `file` is set
  // only if the insert added an entry, so an Instance erases no entry but its own.
  if (!in_memory) {
    // Registered under the lock taken above; the Instance erases it under its own lock later.
    if (auto id = detail::file_id(*c_path); id && detail::open_files.insert(*id).second) instance->file = id;
  }
  return Database(std::move(instance));
}

Database::Database(std::shared_ptr<detail::Instance> instance) : instance_(std::move(instance)) {}
Database::Database(Database&&) noexcept = default;
Database& Database::operator=(Database&&) noexcept = default;
Database::~Database() = default;

// Null for a moved-from Database.
duckdb_database Database::native() const { return instance_ ? instance_->database : nullptr; }

}  // namespace corv::duckdb
