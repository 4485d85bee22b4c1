// A large ledger on the real program: a 100k-row checking statement in
// profile 1 beside the Sample, then
//   - a vendor reassignment of about 1,000 rows, the ledger read after it
//     and a warm read (the page's read: every cached row);
//   - the first start after an upload (postprocess "1") and a later start;
//   - a 1M-row upload into another profile, with the progress the server
//     reports while it imports;
// each with its goal, met or not.
//
//   large_ledger_bench [--rows N] [--large-rows N] [--runs N] [--program PATH] [--initialize-db PATH]
//
// Pin it to two cores as the other server benchmarks are run:
//   taskset -c 0,1 large_ledger_bench
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_server.h"
#include "ledger/bench_support.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace corvane;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A checking statement in the Chase layout, newest row first; every 100th
// row is a BOOKSHOP charge (vendor "BOOK"). `first` numbers the rows, so
// that files of other numbers hold other rows.
void write_statement(const fs::path& p, int rows, int first, std::uint64_t seed) {
  static const char* kMerchants[] = {"SUMMIT RIDGE APTS RENT", "CITY POWER BILL", "ATM WITHDRAWAL",
                                     "NORTHWIND ANALYTICS PAYROLL DD", "Zelle payment from", "GROCERY MART"};
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<int> cents(100, 250000), merchant(0, 5);
  std::ofstream out(p, std::ios::binary);
  out << "Details,Posting Date,Description,Amount,Type,Balance,Check or Slip #\r\n";
  double balance = 1.0e6;
  for (int i = first + rows; i-- > first;) {
    const int m = merchant(rng);
    const bool book = i % 100 == 0;
    const bool credit = !book && (m == 3 || m == 4);
    const double amount = (credit ? 1 : -1) * cents(rng) / 100.0;
    balance += amount;
    out << (credit ? "CREDIT" : "DEBIT") << ',' << bench::mmddyyyy(i / 20) << ','
        << (book ? "BOOKSHOP" : kMerchants[m]) << " #" << i << ',' << fmt::format("{:.2f}", amount) << ','
        << (credit ? "ACH_CREDIT" : "ACH_DEBIT") << ',' << fmt::format("{:.2f}", balance) << ",\r\n";
  }
}

std::string read_file(const fs::path& p) { return bench::slurp(p); }

struct Client {
  explicit Client(int port) : http("127.0.0.1", port), port_(port) {
    http.set_read_timeout(std::chrono::seconds(600));
    http.set_write_timeout(std::chrono::seconds(600));
  }
  json get(const std::string& path) {
    auto r = http.Get(path);
    if (!r || r->status != 200) throw std::runtime_error("GET " + path + " failed");
    return json::parse(r->body);
  }
  // Seconds of a GET read over a plain socket (the library client's small
  // reads would cost more than the server's answer), each on a connection
  // of its own: a connection left idle meanwhile (by a slower request
  // between reads) starts its next large answer slower, which would be
  // counted against whatever came before.
  double timed_get(const std::string& path) {
    const auto t = Clock::now();
    const int fd = bench::connect_to(port_);
    const std::string req = bench::get_request(path, port_, true);
    std::string buf;
    bool keep = false;
    const int status = fd >= 0 && bench::send_all(fd, req.data(), req.size()) ? bench::read_answer(fd, buf, keep) : 0;
    const double seconds = since(t);
    if (fd >= 0) ::close(fd);
    if (status != 200) throw std::runtime_error("GET " + path + " failed");
    return seconds;
  }
  json post(const std::string& path, const json& body) {
    auto r = http.Post(path, body.dump(), "application/json");
    if (!r || r->status != 200) throw std::runtime_error("POST " + path + " failed" + (r ? ": " + r->body : ""));
    return json::parse(r->body);
  }
  json upload(const std::string& path, const std::string& csv) {
    httplib::MultipartFormDataItems items{{"file", csv, "statement.csv", "text/csv"},
                                          {"institution_name", "Chase", "", ""},
                                          {"account_type", "checking_account", "", ""},
                                          {"postprocess", "1", "", ""}};
    auto r = http.Post(path, items);
    if (!r || r->status != 200) throw std::runtime_error("upload failed" + (r ? ": " + r->body : ""));
    return json::parse(r->body);
  }
  httplib::Client http;

 private:
  int port_;
};

double median(std::vector<double> v) { return bench::median(std::move(v)); }

std::string load() { return read_file("/proc/loadavg").substr(0, 14); }

// The seconds of each warm-up step in a start's output (-1 when missing).
std::vector<double> step_seconds(const std::string& out) {
  std::vector<double> steps;
  for (int n = 1; n <= 5; ++n) {
    const auto at = out.find(fmt::format("[startup] step {}/5", n));
    const auto done = at == std::string::npos ? at : out.find("done (", at);
    steps.push_back(done == std::string::npos ? -1 : std::atof(out.c_str() + done + 6));
  }
  return steps;
}

// The median of each step over the starts.
std::string steps_text(const std::vector<std::vector<double>>& starts) {
  std::string out;
  for (std::size_t n = 0; n < 5; ++n) {
    std::vector<double> v;
    for (const auto& s : starts) v.push_back(s[n]);
    out += fmt::format("{}{:.1f}", n ? " / " : "", bench::median(v));
  }
  return out;
}

void goal(const char* what, bool met, const std::string& figures) {
  std::printf("  goal: %s: %s (%s)\n", what, met ? "met" : "NOT met", figures.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  int rows = 100000, large_rows = 1000000, runs = 5;
  fs::path program = bench::sibling_program("corvane");
  fs::path init = bench::sibling_program("initialize_db");
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--rows") rows = std::atoi(argv[i + 1]);
    else if (a == "--large-rows") large_rows = std::atoi(argv[i + 1]);
    else if (a == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    else if (a == "--program") program = argv[i + 1];
    else if (a == "--initialize-db") init = argv[i + 1];
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  bench::ScratchDir scratch;
  const fs::path dir = scratch.path();
  fs::create_directories(dir / "config");
  fs::create_directories(dir / "home");
  const fs::path db = dir / "budget.db";
  const std::vector<std::string> env = {"FENNICK_CONFIG_DIR=" + (dir / "config").string(),
                                        "HOME=" + (dir / "home").string(), "FENNICK_DB_PATH=" + db.string()};
  try {
    std::printf("Large ledger (%s), %d rows in profile 1 beside the Sample; load average %s\n", program.c_str(), rows,
                load().c_str());
    // The Sample's scenario grid computed here, so that no start computes it
    // in the background beside what is measured.
    pid_t ip = bench::spawn({init.string(), "--db-path", db.string(), "--seed-sample-scenarios"}, dir / "init.out",
                            dir / "init.err", env);
    if (bench::wait_status(ip) != 0) throw std::runtime_error("initialize_db failed: " + read_file(dir / "init.err"));
    write_statement(dir / "checking.csv", rows, 0, 41);

    // ---- starts after an upload ----
    bench::Server s = bench::start_server(program, db, dir, env);
    std::vector<double> first_starts, later_starts;
    std::vector<std::vector<double>> first_steps, later_steps;
    for (int run = 0; run < runs; ++run) {
      {
        Client c(s.port);
        const auto t = Clock::now();
        // The large statement first, then a few new rows for each later run.
        if (run == 0) {
          c.upload("/api/upload-transactions?profile_id=1", read_file(dir / "checking.csv"));
          std::printf("\nUpload of %d rows with its refresh: %.2f s\n", rows, since(t));
        } else {
          write_statement(dir / "more.csv", 200, rows + 200 * run, 100 + static_cast<std::uint64_t>(run));
          c.upload("/api/upload-transactions?profile_id=1", read_file(dir / "more.csv"));
        }
      }
      bench::stop_server(s);
      s = bench::start_server(program, db, dir, env);
      first_starts.push_back(s.seconds_to_listen);
      first_steps.push_back(step_seconds(read_file(s.out)));
      bench::stop_server(s);
      s = bench::start_server(program, db, dir, env);
      later_starts.push_back(s.seconds_to_listen);
      later_steps.push_back(step_seconds(read_file(s.out)));
    }
    std::printf("\nStart to listening, median of %d (profile 1 active):\n", runs);
    std::printf("  first start after an upload: %.3f s (warm-up steps 1-5: %s s)\n", median(first_starts),
                steps_text(first_steps).c_str());
    std::printf("  later start:                 %.3f s (warm-up steps 1-5: %s s)\n", median(later_starts),
                steps_text(later_steps).c_str());
    const double start_ratio = median(first_starts) / median(later_starts);
    goal("first start after an upload within 1.2x a later start", start_ratio <= 1.2,
         fmt::format("{:.2f}x", start_ratio));

    // ---- reassignment ----
    {
      Client c(s.port);
      const std::string read = "/api/data?profile_id=1&transactions_limit=0";
      c.timed_get(read);
      std::vector<double> warm, reassign, after;
      std::int64_t updated = 0;
      for (int i = 0; i < runs * 2; ++i) warm.push_back(c.timed_get(read));
      for (int i = 0; i < runs; ++i) {
        const auto t = Clock::now();
        json r = c.post("/api/cashflow/vendor/reassign?profile_id=1",
                        {{"metric", "Expenses"}, {"vendor", "BOOK"}, {"category", i % 2 ? "Reading" : "Books"}});
        reassign.push_back(since(t));
        updated = r["updated"].get<std::int64_t>();
        after.push_back(c.timed_get(read));
        warm.push_back(c.timed_get(read));
      }
      const json sample = c.get("/api/data?profile_id=1&transactions_limit=1");
      std::printf("\nVendor reassignment of %lld rows (cached rows: every one of %lld up to 50,000), medians of %d:\n",
                  static_cast<long long>(updated),
                  static_cast<long long>(sample["transactions"].value("total_rows", std::int64_t{0})), runs);
      std::printf("  reassignment:        %7.1f ms\n", median(reassign) * 1000);
      std::printf("  GET /api/data after: %7.1f ms\n", median(after) * 1000);
      std::printf("  warm GET /api/data:  %7.1f ms\n", median(warm) * 1000);
      const double ratio = median(after) / median(warm);
      goal("the read after a reassignment within 2x a warm read", ratio <= 2.0, fmt::format("{:.2f}x", ratio));
    }

    // ---- a 1M-row upload with its progress ----
    if (large_rows > 0) {
      write_statement(dir / "large.csv", large_rows, 0, 77);
      const std::string csv = read_file(dir / "large.csv");
      Client c(s.port);
      const std::int64_t pid = c.post("/api/profiles", {{"name", "Large"}})["profile"]["id"].get<std::int64_t>();
      std::printf("\nUpload of %d rows (%.1f MB) into profile %lld with its refresh; load average %s\n", large_rows,
                  static_cast<double>(csv.size()) / 1e6, static_cast<long long>(pid), load().c_str());
      std::atomic<bool> answered{false};
      double upload_seconds = 0;
      std::string outcome;
      const auto t = Clock::now();
      std::thread uploader([&] {
        try {
          Client u(s.port);
          json r = u.upload("/api/upload-transactions?profile_id=" + std::to_string(pid) + "&upload_id=bench-large",
                            csv);
          outcome = r["message"].get<std::string>();
        } catch (const std::exception& e) {
          outcome = e.what();
        }
        upload_seconds = since(t);
        answered = true;
      });
      Client poll(s.port);
      std::string last_label;
      double last_print = -10;
      int lines = 0;
      while (!answered) {
        json p;
        try {
          p = poll.get("/api/upload-transactions/progress?upload_id=bench-large");
        } catch (const std::exception&) {
          p = json::object();  // a server without the route
        }
        if (p.value("found", false) && p["stage"].is_object()) {
          const json& st = p["stage"];
          const std::string label = st["label"].get<std::string>();
          const double now = since(t);
          if (label != last_label || now - last_print >= 5.0) {
            std::string detail;
            if (st.contains("rows_read")) {
              const double total = st["bytes_total"].get<double>();
              detail = fmt::format(": {} rows read ({:.0f} %)", st["rows_read"].get<std::int64_t>(),
                                   total > 0 ? 100.0 * st["bytes_read"].get<double>() / total : 0.0);
            }
            if (st["steps"].get<int>() > 0) detail += fmt::format(" (step {} of {})", st["step"].get<int>(), st["steps"].get<int>());
            std::printf("  %6.2f s  %s%s\n", now, label.c_str(), detail.c_str());
            last_label = label;
            last_print = now;
            ++lines;
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
      }
      uploader.join();
      std::printf("  %6.2f s  answered: %s\n", upload_seconds, outcome.c_str());
      json done = json::object();
      try {
        done = poll.get("/api/upload-transactions/progress?upload_id=bench-large");
      } catch (const std::exception&) {
      }
      std::printf("  stages:");
      for (const auto& d : done.value("done", json::array())) std::printf(" %s %.2f s;", d["label"].get<std::string>().c_str(), d["seconds"].get<double>());
      std::printf("\n");
      goal("a large upload shows the server's progress while it imports", lines >= 3,
           fmt::format("{} progress lines before the answer at {:.1f} s", lines, upload_seconds));
    }
    bench::stop_server(s);
    std::printf("\nload average at the end %s\n", load().c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "large_ledger_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
