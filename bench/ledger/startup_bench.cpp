// A large ledger at start-up: the database initialiser and the server on a
// database whose profile 1 holds a generated 100k-row checking statement.
//
//  - `initialize_db` on a new database, against the same run on the
//    database once it holds the 100k rows and is current;
//  - the first import of the 100k rows end to end through
//    `initialize_db --debug`, with the ratio to sqlite3's `.import` of the
//    same file in the same run;
//  - the server (`corvane --server`) from its start to the line saying that
//    it listens, and its resident memory at rest once it does: its first
//    start after the import, and the median of the starts after that one;
//  - the compatibility check that start-up runs before anything else, with
//    its page check of the whole file and without it.
//
// The programs are the ones built beside this benchmark, run with the
// faketime library preloaded (not through the `faketime` launcher, whose
// named semaphores can clash with stale ones and which adds a process)
// at the last day of the shipped sample files so that they count as fresh
// and nothing in the source tree is written.
//
//   ledger_startup_bench [rows] [--runs N] [--dir FOLDER]
//
// With --dir the work happens in FOLDER, which is kept: a folder that already
// holds the imported database (from an earlier run with the same rows) skips
// the import figures and measures the server starts only.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>

#include "bench_support.h"
#include "ledger/schema_compatibility.h"
#include "sample/initialize_db.h"

extern char** environ;

using namespace corvane;
namespace fs = std::filesystem;

namespace {

// Runs a program to its end: its wall time; throws when it fails.
double run_timed(const std::vector<std::string>& args, const fs::path& cwd, const std::map<std::string, std::string>& env,
                 bool may_fail = false) {
  auto t0 = std::chrono::steady_clock::now();
  bench::Child c = bench::spawn(args, cwd, env);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(c.out, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  close(c.out);
  int status = 0;
  waitpid(c.pid, &status, 0);
  double t = bench::seconds_since(t0);
  if (!may_fail && (!WIFEXITED(status) || WEXITSTATUS(status) != 0))
    throw std::runtime_error(args[0] + " failed:\n" + out);
  return t;
}

struct ServerFigures {
  double listening = 0, resident = 0;
  std::vector<std::string> steps;
};

// Starts the server, waits for its listening line, reads its resident memory
// a second later (before the background Sample work, which starts 2 s after
// the warm-up) and stops it.
ServerFigures serve(const fs::path& program, const fs::path& db, const fs::path& cwd,
                    const std::map<std::string, std::string>& env) {
  std::vector<std::string> args;
  for (std::string a : {program.string(), std::string("--server"), std::string("--db-path"), db.string(),
                        std::string("--port"), std::to_string(bench::free_port()), std::string("--no-framework-debug")})
    args.push_back(a);
  auto t0 = std::chrono::steady_clock::now();
  bench::Child c = bench::spawn(args, cwd, env);
  ServerFigures f;
  std::string pending;
  char buf[4096];
  ssize_t n;
  bool listening = false;
  while (!listening && (n = read(c.out, buf, sizeof buf)) > 0) {
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (line.find("[startup]") != std::string::npos) f.steps.push_back(line);
      if (line.find("Running on") != std::string::npos) {
        f.listening = bench::seconds_since(t0);
        listening = true;
      }
    }
  }
  fcntl(c.out, F_SETFL, O_NONBLOCK);  // the rest of its output is not waited for
  if (listening) {
    usleep(1000 * 1000);
    f.resident = bench::resident_mib(c.pid);
  }
  kill(c.pid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 100 && waitpid(c.pid, &status, WNOHANG) == 0; ++i) {
    while (read(c.out, buf, sizeof buf) > 0) {
    }
    usleep(50 * 1000);
  }
  if (waitpid(c.pid, &status, WNOHANG) == 0) {
    kill(c.pid, SIGKILL);
    waitpid(c.pid, &status, 0);
  }
  close(c.out);
  if (!listening) throw std::runtime_error("the server did not listen");
  return f;
}

void remove_database(const fs::path& db) {
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db.string() + suffix);
  fs::remove(db.parent_path() / (db.stem().string() + ".forecast-rules.yaml"));
}

}  // namespace

int main(int argc, char** argv) {
  int rows = 100000, runs = 3;
  std::optional<fs::path> kept_dir;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc)
      runs = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--dir") == 0 && i + 1 < argc)
      kept_dir = fs::absolute(argv[++i]);
    else
      rows = std::atoi(argv[i]);
  }
  const fs::path bin = fs::read_symlink("/proc/self/exe").parent_path();
  const fs::path init = bin / "initialize_db", corvane = bin / "corvane";
  auto shipped = sample::_newest_sample_date(sample::sample_data_dir() / "checking_account.csv");
  if (!shipped) {
    std::cerr << "no shipped sample files under " << sample::sample_data_dir() << "\n";
    return 1;
  }
  const std::string fake_now = fmt::format("{:04d}-{:02d}-{:02d} 12:00:00", static_cast<int>(shipped->year()),
                              static_cast<unsigned>(shipped->month()), static_cast<unsigned>(shipped->day()));

  std::optional<bench::ScratchDir> scratch;
  if (!kept_dir) scratch.emplace();
  struct Folder {
    fs::path p;
    const fs::path& path() const { return p; }
  } dir{kept_dir ? *kept_dir : scratch->path()};
  fs::create_directories(dir.path());
  const std::map<std::string, std::string> plain_env = {{"HOME", dir.path().string()},
                                                        {"FENNICK_CONFIG_DIR", (dir.path() / "config").string()}};
  std::map<std::string, std::string> env = plain_env;
  env["LD_PRELOAD"] = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";
  env["FAKETIME"] = "@" + fake_now;
  fs::create_directories(dir.path() / "config");
  // The development import reads its files from data/ under the working folder.
  fs::create_directories(dir.path() / "data");
  const fs::path csv = dir.path() / "data" / "chase_checking.csv";
  bench::write_checking_statement(csv, rows, 21);
  std::ofstream(dir.path() / "data" / "chase_credit_card.csv") << "Transaction Date,Description,Category,Amount\n";
  std::ofstream(dir.path() / "data" / "amex_credit_card.csv") << "Date,Description,Amount\n";
  std::ofstream(dir.path() / "data" / "schwab_investment_transactions.csv") << "Date,Action,Description,Amount\n";
  std::ofstream(dir.path() / "data" / "schwab_investment_balances.csv") << "Date,Amount\n";

  std::vector<double> fresh, current, debug, floor;
  const fs::path db = dir.path() / "ledger.db";
  const bool imported = kept_dir && fs::exists(db);
  for (int r = 0; r < runs && !imported; ++r) {
    remove_database(db);
    fresh.push_back(run_timed({init.string(), "--db-path", db.string()}, dir.path(), env));
    remove_database(db);
    debug.push_back(run_timed({init.string(), "--db-path", db.string(), "--debug"}, dir.path(), env));
    const fs::path floor_db = dir.path() / fmt::format("floor-{}.db", r);
    floor.push_back(run_timed({"sqlite3", floor_db.string(), "-cmd", ".mode csv", ".import " + csv.string() + " t"},
                              dir.path(), plain_env));
    fs::remove(floor_db);
  }
  // The database now holds the rows and is current.
  for (int r = 0; r < runs && !imported; ++r)
    current.push_back(run_timed({init.string(), "--db-path", db.string()}, dir.path(), env));

  const std::map<std::string, std::string>& server_env = env;
  // The first start after the import matches its transfers (and stores the
  // stamps that let later starts skip that); the starts after it find the
  // database current.
  const ServerFigures first = serve(corvane, db, dir.path(), server_env);
  std::vector<double> listening, resident;
  std::vector<std::string> steps;
  for (int r = 0; r < runs; ++r) {
    ServerFigures f = serve(corvane, db, dir.path(), server_env);
    listening.push_back(f.listening);
    resident.push_back(f.resident);
    steps = f.steps;
  }

  // The compatibility check that start-up runs first, with its page check,
  // against the same inspection without it.
  std::vector<bench::Timing> checked, schema_only;
  for (int r = 0; r < runs; ++r) {
    checked.push_back(bench::measure([&] {
      if (schema_compatibility::inspect_database(db).state == "incompatible") throw std::runtime_error("refused");
    }));
    schema_only.push_back(bench::measure([&] { (void)schema_compatibility::is_fresh_database(db); }));
  }
  const std::string check_line =
      fmt::format("  compatibility check with the page check    {:8.3f} s   ({:.3f} s CPU; {:.3f} s without it)\n",
                  bench::median(checked).wall, bench::median(checked).cpu, bench::median(schema_only).wall);

  if (imported) {
    std::cout << fmt::format("large-ledger start-up on the kept database in {}, median of {} runs\n", dir.path().string(), runs)
              << check_line
              << fmt::format("  server start to listening, current         {:8.3f} s\n", bench::median(listening))
              << fmt::format("  server resident memory at rest, current    {:8.1f} MiB\n", bench::median(resident))
              << "  last start's lines:\n";
    for (const auto& s : steps) std::cout << "    " << s << "\n";
    return 0;
  }
  const double f0 = bench::median(floor);
  std::cout << fmt::format("large-ledger start-up, {} checking rows in profile 1, median of {} runs\n", rows, runs)
            << fmt::format("  initialize_db, new database               {:8.3f} s\n", bench::median(fresh))
            << fmt::format("  initialize_db, current {}-row database  {:8.3f} s   {:5.2f}x the new database\n", rows,
                           bench::median(current), bench::median(current) / bench::median(fresh))
            << fmt::format("  initialize_db --debug, new database        {:8.3f} s   {:5.2f}x the floor\n",
                           bench::median(debug), bench::median(debug) / f0)
            << fmt::format("  floor: sqlite3 .import of the same file    {:8.3f} s\n", f0)
            << fmt::format("  server first start after the import        {:8.3f} s   {:8.1f} MiB at rest\n",
                           first.listening, first.resident)
            << check_line
            << fmt::format("  server start to listening, current         {:8.3f} s\n", bench::median(listening))
            << fmt::format("  server resident memory at rest, current    {:8.1f} MiB\n", bench::median(resident))
            << "  first start's lines:\n";
  for (const auto& s : first.steps) std::cout << "    " << s << "\n";
  std::cout << "  last start's lines:\n";
  for (const auto& s : steps) std::cout << "    " << s << "\n";
  return 0;
}
