/*
 * Tests opening databases, sharing them between connections, quoting names and interrupting
 * queries. File tests work in a temporary directory and close everything in an inner scope before
 * opening the same file again, since a file may be open only once per process. Lifetimes are
 * steered with optionals and blocks, because what is tested is often what happens after an object
 * has gone. The interrupt tests run a query on a second thread, or use a handle after its
 * connection was moved or destroyed.
 */
#include <atomic>
#include <chrono>
#include <thread>

#include "core/duckdb/tests/support.h"

namespace corv::duckdb {
namespace {

using testing::error_of;
using testing::ok;
using testing::scalar;
using testing::TempDir;

// Each quote inside a name is doubled and the whole is wrapped in quotes, so a name that is a
// single quote becomes four.
TEST(QuoteIdentifier, WrapsAndDoublesQuotes) {
  struct Case {
    std::string_view name, quoted;
  } cases[] = {
      {"DET", R"q("DET")q"},
      {"Device Time (UTC)", R"q("Device Time (UTC)")q"},
      {R"q(a"b)q", R"q("a""b")q"},
      {R"q(")q", R"q("""")q"},
      {"", R"q("")q"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_identifier(c.name), c.quoted) << c.name;
}

TEST(QuoteIdentifier, NamesAnyTableInSql) {
  auto database = ok(Database::open(":memory:"));
  auto connection = ok(Connection::connect(database));
  // The name contains a quote, a semicolon and a DROP statement. Were the quote not doubled, it
  // would end the identifier early and the rest would be read as SQL; the last query shows that
  // table t still exists.
  const std::string table = quote_identifier(R"q(x"; DROP TABLE "t)q");
  const std::string column = quote_identifier("Noise (mV)");
  ok(connection.execute("CREATE TABLE t (v INTEGER); CREATE TABLE " + table + " (" + column + " INTEGER)"));
  ok(connection.execute("INSERT INTO " + table + " VALUES (7)"));
  EXPECT_EQ(scalar(connection, "SELECT sum(" + column + ")::BIGINT FROM " + table), 7);
  EXPECT_EQ(scalar(connection, "SELECT count(*) FROM t"), 0);
}

TEST(Database, FileKeepsDataAcrossOpens) {
  TempDir dir;
  const auto path = dir.file("records.duckdb");
  {
    auto database = ok(Database::open(path));
    auto connection = ok(Connection::connect(database));
    ok(connection.execute("CREATE TABLE t AS SELECT range AS v FROM range(10)"));
  }
  // This open succeeds only because the block above has ended both the connection and the
  // database. The sum of 0 to 9 is 45.
  auto database = ok(Database::open(path));
  auto connection = ok(Connection::connect(database));
  EXPECT_EQ(scalar(connection, "SELECT sum(v)::BIGINT FROM t"), 45);
}

TEST(Database, ConfigOptionsTakeEffect) {
  TempDir dir;
  const auto path = dir.file("db.duckdb");
  {
    // The file has to be created by a writable open first, since a read-only open does not create
    // one.
    auto database = ok(Database::open(path));
    ok(ok(Connection::connect(database)).execute("CREATE TABLE t (v INTEGER)"));
  }
  auto database = ok(Database::open(path, Config().set("threads", "3").set("access_mode", "READ_ONLY")));
  auto connection = ok(Connection::connect(database));
  EXPECT_EQ(scalar(connection, "SELECT current_setting('threads')::BIGINT"), 3);
  auto refused = error_of(connection.execute("INSERT INTO t VALUES (1)"));
  EXPECT_EQ(refused.code, error_code::execute);
  EXPECT_NE(refused.message.find("read-only"), std::string::npos) << refused.message;
}

TEST(Database, OpenFailuresCarryTheEngineText) {
  TempDir dir;
  // An option the engine does not know is reported as `open`, while a bad value for a known
  // option, as below, is reported as `config`.
  auto unknown = error_of(Database::open(":memory:", Config().set("no_such_option", "1")));
  EXPECT_EQ(unknown.code, error_code::open);
  EXPECT_NE(unknown.message.find("no_such_option"), std::string::npos) << unknown.message;

  auto bad_value = error_of(Database::open(":memory:", Config().set("access_mode", "SIDEWAYS")));
  EXPECT_EQ(bad_value.code, error_code::config);
  EXPECT_NE(bad_value.message.find("access_mode"), std::string::npos) << bad_value.message;

  // Parent directories are not created on the way, so a path inside a missing one fails.
  auto no_directory = error_of(Database::open(dir.file("missing/db.duckdb")));
  EXPECT_EQ(no_directory.code, error_code::open);
  EXPECT_FALSE(no_directory.message.empty());

  auto read_only_missing =
      error_of(Database::open(dir.file("absent.duckdb"), Config().set("access_mode", "READ_ONLY")));
  EXPECT_EQ(read_only_missing.code, error_code::open);

  // The explicit length keeps the zero byte inside the path. Without it the view would end after
  // the first letter and name another, valid file.
  auto nul = error_of(Database::open(std::string_view("a\0b", 3)));
  EXPECT_EQ(nul.code, error_code::open);
}

TEST(Database, SecondOpenOfAFileIsRefusedUntilEveryConnectionCloses) {
  TempDir dir;
  const auto path = dir.file("db.duckdb");
  // The optionals let the test destroy the database and the connection at chosen points, in this
  // order.
  auto first = std::make_optional(ok(Database::open(path)));
  auto connection = std::make_optional(ok(Connection::connect(*first)));
  ok(connection->execute("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1)"));

  // The second spelling differs as text but leads to the same file, which is recognised by device
  // and inode. The message repeats the path as the caller wrote it.
  for (const auto& spelling : {path, dir.file("./db.duckdb")}) {
    auto refused = error_of(Database::open(spelling, Config().set("access_mode", "READ_ONLY")));
    EXPECT_EQ(refused.code, error_code::already_open);
    EXPECT_EQ(refused.message, "database file is already open in this process: " + spelling);
  }

  // The connection keeps the engine, and so the file, open after the Database is gone.
  first.reset();
  EXPECT_EQ(scalar(*connection, "SELECT count(*) FROM t"), 1);
  EXPECT_EQ(error_of(Database::open(path)).code, error_code::already_open);

  // The connection was the last holder of the engine instance, so the file is free again only from
  // here on.
  connection.reset();
  auto again = ok(Database::open(path));
  auto reader = ok(Connection::connect(again));
  EXPECT_EQ(scalar(reader, "SELECT count(*) FROM t"), 1);

  // In-memory databases are private and never collide.
  auto a = ok(Database::open(":memory:"));
  auto b = ok(Database::open(""));
  // Both statements create the same table name, which succeeds only if the two databases are
  // separate.
  ok(ok(Connection::connect(a)).execute("CREATE TABLE t (v INTEGER)"));
  ok(ok(Connection::connect(b)).execute("CREATE TABLE t (v INTEGER)"));
}

// The reader is connected before the table exists and still sees it, since both connections share
// one engine instance.
TEST(Database, ConnectionsShareTheDatabase) {
  auto database = ok(Database::open(":memory:"));
  auto writer = ok(Connection::connect(database));
  auto reader = ok(Connection::connect(database));
  ok(writer.execute("CREATE TABLE t AS SELECT 5 AS v"));
  EXPECT_EQ(scalar(reader, "SELECT v::BIGINT FROM t"), 5);
}

// A statement that would run for hours unless stopped.
constexpr std::string_view kEndlessQuery =
    "SELECT sum(a.range * b.range % 7)::BIGINT FROM range(100000000) a, range(100000000) b";

TEST(Interrupt, StopsARunningQueryFromAnotherThread) {
  auto database = ok(Database::open(":memory:", Config().set("threads", "2")));
  auto connection = ok(Connection::connect(database));
  const InterruptHandle handle = connection.interrupt_handle();
  EXPECT_EQ(handle, connection.interrupt_handle());

  std::atomic<bool> finished = false;
  // Empty until the runner thread stores the outcome, which is read only after the join.
  std::optional<Expected<Result>> outcome;
  std::jthread runner([&] {
    // The cross join has 10^16 pairs, so the query cannot finish by itself before an interrupt
    // arrives.
    outcome = connection.query(kEndlessQuery);
    finished = true;
  });
  // An interrupt reaches only a statement that is running, so keep interrupting until it stops.
  while (!finished) {
    handle.interrupt();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  runner.join();
  auto error = error_of(*outcome);
  EXPECT_EQ(error.code, error_code::interrupted);
  // Leaving out the first letter matches the word with either a capital or a small i.
  EXPECT_NE(error.message.find("nterrupt"), std::string::npos) << error.message;

  // The connection stays usable, and an interrupt with nothing running leaves the next query alone.
  connection.interrupt();
  EXPECT_EQ(scalar(connection, "SELECT 42::BIGINT"), 42);
}

TEST(Interrupt, HandleOutlivingItsConnectionDoesNothing) {
  auto database = ok(Database::open(":memory:"));
  auto connection = std::make_optional(ok(Connection::connect(database)));
  const InterruptHandle handle = connection->interrupt_handle();
  // The handle follows the underlying connection rather than the C++ object, so it equals the
  // handle of the new owner. Destroying the moved-from object next must not cut it off.
  Connection moved = std::move(*connection);
  EXPECT_EQ(handle, moved.interrupt_handle());
  connection.reset();
  handle.interrupt();  // still reaches `moved`, which is idle
  EXPECT_EQ(scalar(moved, "SELECT 1::BIGINT"), 1);
  { Connection gone = std::move(moved); }
  // The connection was destroyed at the end of the block above, so this call must find nothing to
  // interrupt and return without touching it.
  handle.interrupt();
}

}  // namespace
}  // namespace corv::duckdb
