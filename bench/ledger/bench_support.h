// Shared pieces of the ledger benchmarks: a scratch folder, statement files
// generated from a fixed seed, and timing.
#pragma once

#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

extern char** environ;

namespace corvane::bench {

class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "corvane-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("cannot create a scratch folder");
    path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// CPU time of this process (all threads), less disturbed than wall time
// when the machine is busy with other work.
inline double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Timing {
  double wall = 0, cpu = 0;
};

template <class F>
Timing measure(F&& fn) {
  auto t0 = std::chrono::steady_clock::now();
  double c0 = process_cpu_seconds();
  fn();
  return {seconds_since(t0), process_cpu_seconds() - c0};
}

template <class F>
double time_once(F&& fn) {
  return measure(std::forward<F>(fn)).wall;
}

inline Timing median(const std::vector<Timing>& v) {
  std::vector<double> w, c;
  for (const auto& t : v) {
    w.push_back(t.wall);
    c.push_back(t.cpu);
  }
  std::sort(w.begin(), w.end());
  std::sort(c.begin(), c.end());
  if (v.empty()) return {};
  return {w[w.size() / 2], c[c.size() / 2]};
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

inline std::string mmddyyyy(int days_after_2000) {
  using namespace std::chrono;
  year_month_day d{sys_days{year{2000} / 1 / 1} + days{days_after_2000}};
  return fmt::format("{:02d}/{:02d}/{:04d}", static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()),
                     static_cast<int>(d.year()));
}

// The day (after 2000-01-01) of row i of a generated statement of `rows`
// rows: `per_day` rows a day while they fit into ten years, else spread
// evenly over those ten years, so that every row lies in the years an
// import accepts.
inline int statement_day(int i, int rows, int per_day) {
  constexpr long long kDays = 3650;
  if (static_cast<long long>(rows) <= per_day * kDays) return i / per_day;
  return static_cast<int>(static_cast<long long>(i) * kDays / rows);
}

// A checking statement in the Chase layout, newest row first.
inline void write_checking_statement(const std::filesystem::path& p, int rows, std::uint64_t seed) {
  static const char* kMerchants[] = {"SUMMIT RIDGE APTS RENT", "CITY POWER BILL", "ATM WITHDRAWAL",
                                     "NORTHWIND ANALYTICS PAYROLL DD", "Zelle payment from", "GROCERY MART"};
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<int> cents(100, 250000), merchant(0, 5);
  std::ofstream out(p, std::ios::binary);
  out << "Details,Posting Date,Description,Amount,Type,Balance,Check or Slip #\r\n";
  double balance = 1.0e6;
  for (int i = rows; i-- > 0;) {
    int m = merchant(rng);
    bool credit = m == 3 || m == 4;
    double amount = (credit ? 1 : -1) * cents(rng) / 100.0;
    balance += amount;
    out << (credit ? "CREDIT" : "DEBIT") << ',' << mmddyyyy(statement_day(i, rows, 20)) << ',' << kMerchants[m] << " #" << i << ','
        << fmt::format("{:.2f}", amount) << ',' << (credit ? "ACH_CREDIT" : "ACH_DEBIT") << ','
        << fmt::format("{:.2f}", balance) << ",\r\n";
  }
}

// A credit-card statement in the Chase layout (charges negative).
inline void write_card_statement(const std::filesystem::path& p, int rows, std::uint64_t seed) {
  static const char* kMerchants[] = {"TARGET", "MCDONALD'S", "SHELL OIL", "AMAZON MKTPLACE", "CORNER CAFE"};
  static const char* kCategories[] = {"Shopping", "Food & Drink", "Gas", "Shopping", "Food & Drink"};
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<int> cents(100, 40000), merchant(0, 4);
  std::ofstream out(p, std::ios::binary);
  out << "Transaction Date,Post Date,Description,Category,Type,Amount,Memo\r\n";
  for (int i = rows; i-- > 0;) {
    int m = merchant(rng);
    std::string day = mmddyyyy(statement_day(i, rows, 30));
    out << day << ',' << day << ',' << kMerchants[m] << " #" << i << ',' << kCategories[m] << ",Sale,"
        << fmt::format("{:.2f}", -cents(rng) / 100.0) << ",\r\n";
  }
}

// A child process with its standard output and error merged into one pipe.
struct Child {
  pid_t pid = -1;
  int out = -1;
};

// Starts `args` (args[0] looked up in PATH) in `cwd`; `env` entries replace
// those of this process's environment. Throws when it cannot start.
inline Child spawn(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                   const std::map<std::string, std::string>& env) {
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    if (!env.count(kv.substr(0, kv.find('=')))) envs.push_back(kv);
  }
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  std::vector<char*> argv, envp;
  std::vector<std::string> a = args;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : envs) envp.push_back(s.data());
  envp.push_back(nullptr);
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  Child c;
  int rc = posix_spawnp(&c.pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    throw std::runtime_error("cannot start " + args[0]);
  }
  c.out = fds[0];
  return c;
}

// A TCP port on 127.0.0.1 that was free a moment ago.
inline int free_port() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  close(s);
  return port;
}

// A field of /proc/<pid>/status ("VmRSS:", "Threads:") as a number; 0 when
// it cannot be read.
inline double proc_status_value(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stod(line.substr(field.size()));
  return 0;
}
inline double resident_mib(pid_t pid) { return proc_status_value(pid, "VmRSS:") / 1024.0; }
inline int thread_count(pid_t pid) { return static_cast<int>(proc_status_value(pid, "Threads:")); }

}  // namespace corvane::bench
