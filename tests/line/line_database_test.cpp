// The line database on a real PostgreSQL server (started by ctest from
// tests/support/pg_cluster.sh; QZ_TEST_PG names its directory): serial numbers across station
// processes, a server crash in the middle of a run, a killed station, the station role's limits,
// TLS, and the databases it refuses.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "cli/options/device_options.h"
#include "image/sample_image.h"
#include "line/line_database_fixture.h"
#include "prodlog/pq.h"
#include "prodlog/production_log.h"
#include "support/cli_runner.h"
#include "support/sample_images.h"

namespace qz::prodlog {
namespace {

using line_test::LineDatabase;

// What a journaled log's listener heard, in order.
struct Heard {
  std::mutex mutex;
  std::vector<LineState> states;
  LineState Last() {
    const std::lock_guard lock(mutex);
    return states.empty() ? LineState{} : states.back();
  }
};

TEST_F(LineDatabase, ThreeStationsShareOneRangeWithoutADuplicate) {
  ASSERT_TRUE(OpenLog(url_));  // the schema exists before the race
  constexpr int kUnits = 25;
  std::vector<pid_t> children;
  for (int station = 0; station < 3; ++station) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      bool ok = false;
      {
        LogOptions options;
        options.serial_block = 7;  // blocks that do not divide the units: some are returned
        auto log = ProductionLog::Open(url_, nullptr, options);
        ok = log != nullptr;
        for (int i = 0; ok && i < kUnits; ++i) {
          const auto unit = log->BeginUnit(Start("st-" + std::to_string(station)), nullptr);
          // every fourth unit fails before its EEPROM is touched: its number comes back
          ok = unit && log->CompleteUnit(unit->unit_id, End(i % 4 != 3, i % 4 == 3), nullptr);
        }
      }  // closing the log returns the numbers of its block that no unit took
      _exit(ok ? 0 : 1);
    }
    children.push_back(child);
  }
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const std::vector<UnitRecord> rows = Rows();
  ASSERT_EQ(rows.size(), 3u * kUnits);
  std::set<std::string> kept, seen;
  for (const UnitRecord& row : rows) {
    EXPECT_TRUE(row.finished);
    seen.insert(row.serial);
    if (!row.serial_released) {
      EXPECT_TRUE(kept.insert(row.serial).second) << row.serial;
    }
  }
  // the numbers handed out and the ones returned are contiguous from the start
  const pq::Result returned =
      As("postgres", "SELECT 'L7-' || lpad(number::text, 4, '0') FROM qz670x.serials_released");
  ASSERT_TRUE(returned.Ok()) << returned.Error();
  EXPECT_GT(returned.Rows(), 0);
  for (int i = 0; i < returned.Rows(); ++i) {
    EXPECT_TRUE(seen.insert(returned.Text(i, 0)).second) << returned.Text(i, 0);
  }
  char last[16];
  std::snprintf(last, sizeof last, "L7-%04zu", seen.size());
  EXPECT_EQ(*seen.begin(), "L7-0001");
  EXPECT_EQ(*seen.rbegin(), last);
  EXPECT_EQ(Rows(LogFilter{"", "", "st-1"}).size(), static_cast<std::size_t>(kUnits));

  // `log` reports the line from the database
  const test::RunResult run =
      test::RunCli({"--json", "log", "--log", url_, "--summary", "--by", "station"});
  ASSERT_EQ(run.exit, 0) << run.err;
  std::istringstream lines(run.out);
  int groups = 0;
  for (std::string line; std::getline(lines, line);) {
    const nlohmann::json summary = nlohmann::json::parse(line);
    if (summary["type"] != "summary") continue;
    ++groups;
    EXPECT_EQ(summary["by"], "station");
    EXPECT_EQ(summary["units"], kUnits);
    EXPECT_EQ(summary["passed"], kUnits - kUnits / 4);
  }
  EXPECT_EQ(groups, 3);
}

TEST_F(LineDatabase, ServerCrashedMidRunEveryUnitLandsExactlyOnce) {
  ASSERT_TRUE(OpenLog(url_));
  constexpr int kUnits = 40;
  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // a station that waits for its database instead of giving up (up to two minutes: a loaded
    // machine can take a while to start the server again)
    close(pipe_ends[0]);
    constexpr int kAttempts = 2400;
    LogOptions options;
    options.connect_timeout_s = 2;
    auto log = ProductionLog::Open(url_, nullptr, options);
    bool ok = log != nullptr;
    for (int i = 0; ok && i < kUnits; ++i) {
      std::optional<BegunUnit> unit;
      for (int attempt = 0; !unit && attempt < kAttempts; ++attempt) {
        unit = log->BeginUnit(Start("st-crash"), nullptr);
        if (!unit) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      ok = unit.has_value();
      bool completed = false;
      for (int attempt = 0; ok && !completed && attempt < kAttempts; ++attempt) {
        completed = log->CompleteUnit(unit->unit_id, End(true), nullptr);
        if (!completed) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      ok = ok && completed && write(pipe_ends[1], &unit->unit_id, sizeof unit->unit_id) > 0;
    }
    _exit(ok ? 0 : 1);
  }
  close(pipe_ends[1]);
  std::vector<std::int64_t> ids;
  std::int64_t id = 0;
  bool restarted = false;
  while (read(pipe_ends[0], &id, sizeof id) == sizeof id) {
    ids.push_back(id);
    if (ids.size() == 10 && !restarted) {
      restarted = true;
      const std::string command =
          "bash " QZ_PG_CLUSTER_SCRIPT " restart " + dir_ + " >/dev/null";
      ASSERT_EQ(std::system(command.c_str()), 0);
    }
  }
  close(pipe_ends[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(restarted);
  ASSERT_TRUE(admin_->Reset()) << admin_->Error();

  const std::vector<UnitRecord> rows = Rows();
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(kUnits));
  std::set<std::string> serials;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].unit_id, ids[i]);
    EXPECT_TRUE(rows[i].finished);
    EXPECT_TRUE(serials.insert(rows[i].serial).second) << rows[i].serial;
  }
}

TEST_F(LineDatabase, AKilledStationLeavesItsRowUnfinishedAndItsNumberHeld) {
  ASSERT_TRUE(OpenLog(url_));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto log = ProductionLog::Open(url_, nullptr);
    if (log && log->BeginUnit(Start("st-killed"), nullptr)) raise(SIGKILL);
    _exit(1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  auto log = OpenLog(url_);
  ASSERT_TRUE(log);
  LogError error;
  const auto next = log->BeginUnit(Start("st-next"), &error);
  ASSERT_TRUE(next) << error.message;
  // the dead station's whole block stays leased to it: held for good
  EXPECT_EQ(next->serial, "L7-0017");
  ASSERT_TRUE(log->CompleteUnit(next->unit_id, End(false, 1), &error)) << error.message;
  const std::vector<UnitRecord> rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_FALSE(rows[0].finished);
  EXPECT_EQ(rows[0].serial, "L7-0001");
  EXPECT_EQ(rows[1].serial, "L7-0017");
  // the released L7-0017 comes back, the killed unit's L7-0001 never
  const auto again = log->BeginUnit(Start("st-next"), &error);
  ASSERT_TRUE(again) << error.message;
  EXPECT_EQ(again->serial, "L7-0017");
  const pq::Result held = As("postgres",
                             "SELECT (SELECT count(*) FROM qz670x.serials_held WHERE serial ="
                             " 'L7-0001'), (SELECT count(*) FROM qz670x.serial_leases)");
  ASSERT_TRUE(held.Ok()) << held.Error();
  EXPECT_EQ(held.Text(0, 0), "1");
  EXPECT_EQ(held.Text(0, 1), "30");  // 15 of the dead block, 15 of the live one
}

TEST_F(LineDatabase, TheStationRoleNeverChangesAFinishedRow) {
  ASSERT_TRUE(OpenLog(url_));
  Roles();

  auto station_a = OpenLog(Url("station_a"));
  auto station_b = OpenLog(Url("station_b"));
  ASSERT_TRUE(station_a && station_b);
  LogError error;
  const auto released = station_a->BeginUnit(Start("a"), &error);
  ASSERT_TRUE(released) << error.message;
  ASSERT_TRUE(station_a->CompleteUnit(released->unit_id, End(false, 1), &error)) << error.message;
  const auto open = station_a->BeginUnit(Start("a"), &error);
  ASSERT_TRUE(open) << error.message;
  EXPECT_EQ(open->serial, "L7-0001");  // the released number, taken again by a station

  // another station cannot complete it; its own station can, once
  EXPECT_FALSE(station_b->CompleteUnit(open->unit_id, End(true), &error));
  ASSERT_TRUE(station_a->CompleteUnit(open->unit_id, End(true), &error)) << error.message;
  EXPECT_FALSE(station_a->CompleteUnit(open->unit_id, End(false, 3), &error));

  const std::string id = std::to_string(open->unit_id);
  // row-level security hides a finished row from a station's UPDATE (checked below)
  (void)As("station_a", ("UPDATE qz670x.units SET exit_code = 5 WHERE id = " + id).c_str());
  EXPECT_FALSE(As("station_a", ("DELETE FROM qz670x.units WHERE id = " + id).c_str()).Ok());
  // the trigger holds for the owner too
  const pq::Result owner = As("postgres", ("UPDATE qz670x.units SET message = 'x' WHERE id = " + id).c_str());
  EXPECT_FALSE(owner.Ok());
  EXPECT_EQ(owner.SqlState(), "42501");
  // the report role reads, and nothing else
  EXPECT_TRUE(As("dashboard", "SELECT * FROM qz670x.yield_per_station_hour").Ok());
  EXPECT_FALSE(As("dashboard", "DELETE FROM qz670x.serials_held").Ok());
  const std::vector<UnitRecord> rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].exit_code, 0);
  EXPECT_TRUE(rows[1].eeprom_touched);
}

TEST_F(LineDatabase, TlsVerifiesTheServerAgainstTheGivenCa) {
  const std::string tls = "?sslmode=verify-full&sslrootcert=" + dir_ + "/tls/";
  auto log = OpenLog(Url("postgres", "localhost", tls + "ca.crt"));
  ASSERT_TRUE(log);
  LogError error;
  EXPECT_TRUE(log->BeginUnit(Start("tls"), &error)) << error.message;
  auto connection = pq::Connection::Open(Url("postgres", "localhost", tls + "ca.crt"), {});
  const pq::Result ssl = connection->Exec("SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()");
  ASSERT_TRUE(ssl.Ok()) << ssl.Error();
  EXPECT_EQ(ssl.Text(0, 0), "t");

  EXPECT_FALSE(ProductionLog::Open(Url("postgres", "localhost", tls + "other-ca.crt"), &error));
  EXPECT_NE(error.message.find("certificate verify failed"), std::string::npos) << error.message;
  EXPECT_NE(error.message.find("localhost:" + port_), std::string::npos) << error.message;
}

TEST_F(LineDatabase, RefusesPasswordsNewerSchemasAndDatabasesNotOurs) {
  LogError error;
  EXPECT_FALSE(ProductionLog::Open("postgresql://station:s3cret@db.example/line", &error));
  EXPECT_EQ(error.kind, LogError::Kind::kUsage);
  EXPECT_NE(error.message.find("~/.pgpass"), std::string::npos);
  EXPECT_EQ(error.message.find("s3cret"), std::string::npos);
  EXPECT_FALSE(ProductionLog::Open("postgres://db.example/line?password=s3cret", &error));
  EXPECT_FALSE(ProductionLog::Open("service=line password=s3cret", &error));
  EXPECT_EQ(error.message.find("s3cret"), std::string::npos);

  // an unreachable server is named by host and port
  EXPECT_FALSE(ProductionLog::Open("postgresql://station@127.0.0.1:1/line", &error));
  EXPECT_NE(error.message.find("127.0.0.1:1/line"), std::string::npos) << error.message;

  ASSERT_TRUE(As("postgres", "CREATE TABLE invoices(id integer)").Ok());
  EXPECT_FALSE(ProductionLog::Open(url_, &error));
  EXPECT_NE(error.message.find("not a qz670x-mp production log"), std::string::npos)
      << error.message;
  ASSERT_TRUE(As("postgres", "DROP TABLE invoices").Ok());

  ASSERT_TRUE(OpenLog(url_));
  ASSERT_TRUE(As("postgres", "UPDATE qz670x.schema_version SET version = 99").Ok());
  EXPECT_FALSE(ProductionLog::Open(url_, &error));
  EXPECT_NE(error.message.find("newer version"), std::string::npos) << error.message;
}

}  // namespace
}  // namespace qz::prodlog

namespace qz::prodlog {
namespace {

using line_test::LineDatabase;

TEST_F(LineDatabase, AJournaledStationProgramsThroughAStoppedServer) {
  const LogOptions options = Journaled();
  LogError error;
  auto log = ProductionLog::Open(url_, &error, options);
  ASSERT_TRUE(log) << error.message;
  Heard heard;
  log->SetLineListener([&heard](const LineState& state) {
    const std::lock_guard lock(heard.mutex);
    heard.states.push_back(state);
  });
  std::set<std::string> serials;
  int units = 0;
  const auto unit = [&](bool touched) {
    const auto begun = log->BeginUnit(Start("st-journal"), &error);
    if (!begun) return false;
    // a number comes back only when its unit left the EEPROM untouched
    if (touched) {
      EXPECT_TRUE(serials.insert(begun->serial).second) << begun->serial;
    }
    EXPECT_TRUE(log->CompleteUnit(begun->unit_id, End(touched, touched ? 0 : 1), &error))
        << error.message;
    ++units;
    return true;
  };
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(unit(i != 2)) << error.message;
  ASSERT_TRUE(log->Flush());

  Server("halt");
  bool halted = true;
  const auto resume = [&] {
    if (halted) Server("resume");
    halted = false;
  };
  // the server comes back however this test ends
  const std::unique_ptr<void, std::function<void(void*)>> guard(this, [&](void*) { resume(); });
  // on the numbers the journal holds, until none is left
  int offline = 0;
  while (unit(true)) ++offline;
  EXPECT_EQ(error.kind, LogError::Kind::kUnavailable) << error.message;
  EXPECT_GT(offline, 0);
  EXPECT_FALSE(log->Flush());
  EXPECT_FALSE(heard.Last().online);
  EXPECT_EQ(heard.Last().pending, offline);
  // and says why: the server it tried, and what went wrong
  EXPECT_NE(heard.Last().why.find("127.0.0.1:" + port_), std::string::npos) << heard.Last().why;
  // a station without leased numbers does not start; the message names the server
  LogOptions fresh = options;
  fresh.journal += "-fresh";
  EXPECT_FALSE(ProductionLog::Open(url_, &error, fresh));
  EXPECT_NE(error.message.find("127.0.0.1:" + port_), std::string::npos) << error.message;

  resume();
  bool drained = false;
  for (int attempt = 0; !drained && attempt < 100; ++attempt) {
    drained = log->Flush();
    if (!drained) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(drained);
  EXPECT_TRUE(heard.Last().online);
  EXPECT_EQ(heard.Last().pending, 0);
  ASSERT_TRUE(unit(true)) << error.message;  // numbers again
  log.reset();  // closing returns the numbers no unit took
  ASSERT_TRUE(admin_->Reset()) << admin_->Error();

  const std::vector<UnitRecord> rows = Rows();
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(units));
  std::set<std::string> kept;
  for (const UnitRecord& row : rows) {
    EXPECT_TRUE(row.finished);
    if (!row.serial_released) {
      EXPECT_TRUE(kept.insert(row.serial).second) << row.serial;
    }
  }
  EXPECT_EQ(Scalar("SELECT count(DISTINCT unit_uid) FROM qz670x.units"), std::to_string(units));
  EXPECT_EQ(Scalar("SELECT count(*) FROM qz670x.serial_leases"), "0");
}

TEST_F(LineDatabase, AJournalServesOneStationProcessAndItsFolderMustExist) {
  const LogOptions options = Journaled();
  LogError error;
  auto first = ProductionLog::Open(url_, &error, options);
  ASSERT_TRUE(first) << error.message;
  EXPECT_FALSE(ProductionLog::Open(url_, &error, options));
  EXPECT_NE(error.message.find("another station process uses it"), std::string::npos)
      << error.message;
  LogOptions nowhere = options;
  nowhere.journal = options.journal + "-missing/journal.sqlite3";
  EXPECT_FALSE(ProductionLog::Open(url_, &error, nowhere));
  EXPECT_NE(error.message.find("-missing does not exist"), std::string::npos) << error.message;
}

TEST_F(LineDatabase, AKilledJournaledStationIsPushedAtItsNextStart) {
  const LogOptions options = Journaled();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto log = ProductionLog::Open(url_, nullptr, options);
    bool ok = log != nullptr;
    for (int i = 0; ok && i < 2; ++i) {
      const auto unit = log->BeginUnit(Start("st-killed"), nullptr);
      ok = unit && log->CompleteUnit(unit->unit_id, End(true), nullptr);
    }
    if (ok && log->BeginUnit(Start("st-killed"), nullptr)) raise(SIGKILL);
    _exit(1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  LogError error;
  auto log = ProductionLog::Open(url_, &error, options);
  ASSERT_TRUE(log) << error.message;
  const std::vector<UnitRecord> rows = Rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_TRUE(rows[1].finished);
  EXPECT_FALSE(rows[2].finished);
  EXPECT_EQ(rows[2].serial, "L7-0003");
  EXPECT_EQ(Scalar("SELECT count(*) FROM qz670x.serials_held WHERE serial = 'L7-0003'"), "1");
  // the journal proves that no unit took L7-0004..L7-0008: back to the pool, handed out again
  EXPECT_EQ(Scalar("SELECT string_agg(number::text, ',' ORDER BY number) FROM "
                   "qz670x.serial_returns"),
            "4,5,6,7,8");
  const auto next = log->BeginUnit(Start("st-killed"), &error);
  ASSERT_TRUE(next) << error.message;
  EXPECT_EQ(next->serial, "L7-0004");
}

TEST_F(LineDatabase, AStationSaysWhenTheLineIsOfflineAndPushesItsUnitsLater) {
  ASSERT_TRUE(OpenLog(url_));
  test::ScratchDir dir;
  test::WriteBytes(dir.File("image.bin"), test::SampleBytes(SampleVariant::kValid));
  const auto station = [&](const std::string& units) {
    ManualClock clock;
    ScopedDeviceSessionHook hook(clock);
    return test::RunCli({"station", dir.File("image.bin"), "--log", url_, "--journal",
                         dir.File("journal.sqlite3"), "--station", "st-cli", "--simulate", "2",
                         "--all-ports", "--loop", "--units", units, "--json"});
  };
  const auto line_states = [](const std::string& out) {
    std::vector<nlohmann::json> lines;
    std::istringstream stream(out);
    for (std::string line; std::getline(stream, line);) {
      const nlohmann::json parsed = nlohmann::json::parse(line);
      if (parsed["type"] == "line") lines.push_back(parsed);
    }
    return lines;
  };
  {
    // no serial format: the station programs through the whole outage
    Server("halt");
    const test::RunResult run = station("4");
    // `write` says so too: its row waits in the journal, beside the chip's OK
    test::RunResult written, json;
    {
      ManualClock clock;
      ScopedDeviceSessionHook hook(clock);
      const std::vector<std::string> args = {"write", dir.File("image.bin"), "--log", url_,
                                             "--journal", dir.File("journal.sqlite3"), "--station",
                                             "st-cli", "--simulate"};
      written = test::RunCli(args);
      std::vector<std::string> with_json = args;
      with_json.emplace_back("--json");
      json = test::RunCli(with_json);
    }
    Server("resume");
    EXPECT_EQ(written.exit, 0) << written.err;
    EXPECT_NE(written.err.find("Write to EEPROM OK!\nqz670x-mp-cli: line log offline, 5 units waiting"),
              std::string::npos) << written.err;
    EXPECT_EQ(json.exit, 0) << json.err;
    EXPECT_NE(json.out.find(R"({"pending":6,"state":"offline","type":"line")"), std::string::npos)
        << json.out;
    EXPECT_EQ(run.exit, 0) << run.err;
    const std::vector<nlohmann::json> lines = line_states(run.out);
    ASSERT_FALSE(lines.empty()) << run.out;
    EXPECT_EQ(lines.back()["state"], "offline");
    EXPECT_EQ(lines.back()["pending"], 4);
    EXPECT_NE(lines.back().value("why", "").find("127.0.0.1:" + port_), std::string::npos)
        << lines.back();
  }
  ASSERT_TRUE(admin_->Reset()) << admin_->Error();
  EXPECT_TRUE(Rows().empty());
  const test::RunResult run = station("2");
  EXPECT_EQ(run.exit, 0) << run.err;
  EXPECT_TRUE(line_states(run.out).empty()) << run.out;  // online all along
  const std::vector<UnitRecord> rows = Rows();
  EXPECT_EQ(rows.size(), 8u);
  for (const UnitRecord& row : rows) EXPECT_TRUE(row.finished && row.exit_code == 0);

  // a password on the command line is a usage error, refused before anything is opened
  const test::RunResult refused =
      test::RunCli({"station", dir.File("image.bin"), "--log",
                    "postgresql://st:s3cret@127.0.0.1:" + port_ + "/line", "--simulate", "1",
                    "--all-ports"});
  EXPECT_EQ(refused.exit, 64);
  EXPECT_EQ(refused.err.find("s3cret"), std::string::npos) << refused.err;
}

}  // namespace
}  // namespace qz::prodlog
