// What the large-ledger benchmarks share: a generated checking statement in
// the Chase layout, a client of the real program's routes, and the server's
// resident memory read from /proc.
#pragma once

#include <fmt/format.h>
#include <httplib.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_server.h"

namespace corvane::bench {

// 26 vendors; BOOKSHOP (vendor "BOOK") takes one row in a hundred, the one
// a reassignment moves.
inline const char* const kVendors[] = {
    "SUMMIT RIDGE APTS RENT", "CITY POWER BILL",  "ATM WITHDRAWAL",  "NORTHWIND ANALYTICS PAYROLL DD",
    "Zelle payment from",     "GROCERY MART",     "HARBOR GAS",      "LAKESIDE WATER UTIL",
    "METRO TRANSIT",          "PINE STREET CAFE", "QUICK PHARMACY",  "RIVERBEND INSURANCE",
    "SUNSET FITNESS",         "TOWNSHIP TAX",     "UPTOWN CINEMA",   "VALLEY HARDWARE",
    "WESTGATE DENTAL",        "XPRESS PARKING",   "YELLOWBIRD TAXI", "ZENITH MOBILE",
    "ACME STREAMING",         "BLUE CRANE BAKERY", "CEDAR VET CLINIC", "DELTA AIRWAYS",
    "EVERGREEN DAYCARE"};
inline constexpr int kVendorCount = sizeof(kVendors) / sizeof(kVendors[0]);  // and BOOKSHOP: 26

// The last day of last year, from this machine's clock: a statement that
// ends there lies inside the years an import accepts.
inline std::chrono::sys_days last_day_of_last_year() {
  using namespace std::chrono;
  const year_month_day today{floor<days>(system_clock::now())};
  return sys_days{(today.year() - years{1}) / December / 31};
}

inline std::string mmddyyyy(std::chrono::sys_days d) {
  const std::chrono::year_month_day ymd{d};
  return fmt::format("{:02d}/{:02d}/{:04d}", static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     static_cast<int>(ymd.year()));
}

// A checking statement in the Chase layout, newest row first, its rows
// spread evenly over `span` days that end on `last`; `first` numbers the
// rows, so that files of other numbers hold other rows.
inline void write_statement(const std::filesystem::path& p, int rows, int first, std::int64_t span,
                            std::chrono::sys_days last, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<int> cents(100, 250000), vendor(0, kVendorCount - 1);
  std::ofstream out(p, std::ios::binary);
  out << "Details,Posting Date,Description,Amount,Type,Balance,Check or Slip #\r\n";
  double balance = 1.0e6;
  for (int k = 0; k < rows; ++k) {
    const int i = first + rows - 1 - k;
    const int m = vendor(rng);
    const bool book = i % 100 == 0;
    const bool credit = !book && (m == 3 || m == 4);
    const double amount = (credit ? 1 : -1) * cents(rng) / 100.0;
    balance -= amount;  // newest first: the balance before this row
    const auto day = last - std::chrono::days{static_cast<std::int64_t>(k) * span / std::max(rows, 1)};
    out << (credit ? "CREDIT" : "DEBIT") << ',' << mmddyyyy(day) << ',' << (book ? "BOOKSHOP" : kVendors[m]) << " #"
        << i << ',' << fmt::format("{:.2f}", amount) << ',' << (credit ? "ACH_CREDIT" : "ACH_DEBIT") << ','
        << fmt::format("{:.2f}", balance + amount) << ",\r\n";
  }
}

struct Client {
  explicit Client(int port) : http("127.0.0.1", port), port_(port) {
    http.set_read_timeout(std::chrono::seconds(1800));
    http.set_write_timeout(std::chrono::seconds(600));
  }
  nlohmann::json get(const std::string& path) {
    auto r = http.Get(path);
    if (!r || r->status != 200) throw std::runtime_error("GET " + path + " failed");
    return nlohmann::json::parse(r->body);
  }
  // Seconds of a GET read over a plain socket, on a connection of its own.
  double timed_get(const std::string& path) {
    const auto t = std::chrono::steady_clock::now();
    const int fd = connect_to(port_);
    const std::string req = get_request(path, port_, true);
    std::string buf;
    bool keep = false;
    const int status =
        fd >= 0 && send_all(fd, req.data(), req.size()) ? read_answer(fd, buf, keep, 1800000) : 0;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
    if (fd >= 0) ::close(fd);
    if (status != 200) throw std::runtime_error("GET " + path + " failed");
    return seconds;
  }
  nlohmann::json post(const std::string& path, const nlohmann::json& body) {
    auto r = http.Post(path, body.dump(), "application/json");
    if (!r || r->status != 200) throw std::runtime_error("POST " + path + " failed" + (r ? ": " + r->body : ""));
    return nlohmann::json::parse(r->body);
  }
  nlohmann::json upload(const std::string& path, const std::string& csv) {
    httplib::MultipartFormDataItems items{{"file", csv, "statement.csv", "text/csv"},
                                          {"institution_name", "Chase", "", ""},
                                          {"account_type", "checking_account", "", ""},
                                          {"postprocess", "1", "", ""}};
    auto r = http.Post(path, items);
    if (!r || r->status != 200) throw std::runtime_error("upload failed" + (r ? ": " + r->body : ""));
    return nlohmann::json::parse(r->body);
  }
  httplib::Client http;

 private:
  int port_;
};

// Every row of a profile, as the Ledger tab reads them: the cached answer
// with every row it holds, then pages of at most `limit` older rows, each
// after the last row read. `page_read` is told the seconds of each page's
// GET; `answers` gets the seconds of every answer (the cached one's GET and
// each page's), without the time this reader takes to parse them. Returns
// the rows read; throws when a page fails, or when the pages
// hold fewer rows than the profile has.
inline std::size_t read_every_page(int port, std::int64_t profile, std::size_t limit,
                                   const std::function<void(double)>& page_read = {}, double* answers = nullptr) {
  using nlohmann::json;
  Client c(port);
  const std::string pid = std::to_string(profile);
  const auto asked = std::chrono::steady_clock::now();
  json first = c.get("/api/data?profile_id=" + pid + "&transactions_limit=0");
  if (answers) *answers = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
  json rows = std::move(first["transactions"]["data"]);
  std::size_t held = rows.size();
  const std::size_t total = first["transactions"].value("total_rows", held);
  first = {};
  json last = rows.empty() ? json() : rows.back();
  rows = {};
  while (held < total && !last.is_null()) {
    const std::string day = last.contains("date") && last["date"].is_string() ? last["date"].get<std::string>() : "";
    const auto t = std::chrono::steady_clock::now();
    auto r = c.http.Get("/api/data/transactions?profile_id=" + pid + "&limit=" + std::to_string(limit) +
                        "&after_row=" + httplib::detail::encode_query_param(last["row_id"].get<std::string>()) +
                        "&after_date=" + httplib::detail::encode_query_param(day));
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
    if (page_read) page_read(took);
    if (answers) *answers += took;
    if (!r || r->status != 200) throw std::runtime_error("a page of older rows failed");
    json page = json::parse(r->body);
    auto& data = page["transactions"]["data"];
    if (data.empty()) break;
    held += data.size();
    last = data.back();
  }
  if (held < total) throw std::runtime_error(fmt::format("the pages held {} of {} rows", held, total));
  return held;
}

// A field of /proc/<pid>/status in MiB (VmHWM, VmRSS), -1 when unreadable.
inline double status_mib(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::atof(line.c_str() + std::strlen(field) + 1) / 1024.0;
  return -1;
}

// The peak resident memory counted afresh from now on.
inline bool reset_peak(pid_t pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
  return static_cast<bool>(out.flush());
}

// "100k", "1M": a size as the benchmarks print it.
inline std::string rows_label(int rows) {
  return rows % 1000000 == 0 ? fmt::format("{}M", rows / 1000000)
         : rows % 1000 == 0  ? fmt::format("{}k", rows / 1000)
                             : std::to_string(rows);
}

// The sizes of a "--sizes 100000,1000000" option.
inline std::vector<int> parse_sizes(const std::string& text) {
  std::vector<int> out;
  std::stringstream ss(text);
  std::string part;
  while (std::getline(ss, part, ','))
    if (std::atoi(part.c_str()) > 0) out.push_back(std::atoi(part.c_str()));
  return out;
}

}  // namespace corvane::bench
