// The upload preview over HTTP, in process: POST /api/upload-transactions/preview
// of a 128 KiB head (the most the Upload page sends) as the page asks it
// first (no columns chosen: the guess, every choice's guess and the rows read
// as guessed) and again once the columns are chosen (the rows read by
// them), for three files: a checking statement and a card statement in
// shipped layouts, and a card export of no shipped layout (Trans. Date,
// Post Date, Description, Amount, Category; purchases positive), whose kind
// the guess reads from its rows. Medians of 30 runs each.
//
//   upload_preview_bench [runs, default 30]
#include <httplib.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <random>
#include <thread>

#include "../ledger/bench_support.h"
#include "bench_timing.h"
#include "ledger/database_manager.h"
#include "server/app.h"
#include "server/hooks.h"
#include "server/state.h"
#include "server/upload_routes.h"

using namespace corvane;

namespace {

constexpr std::size_t kHeadBytes = 128 * 1024;

class InProcessServer {
 public:
  explicit InProcessServer(const std::filesystem::path& db) : app_(server::AppConfig{}) {
    server::set_db_path(db);
    if (server::hooks().configure_forecast_paths)
      server::set_rule_file_paths(server::hooks().configure_forecast_paths(db));
    if (!app_.bind(0)) throw std::runtime_error("cannot bind");
    thread_ = std::thread([this] { app_.serve(); });
    while (!app_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~InProcessServer() {
    app_.stop();
    thread_.join();
  }
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", app_.bound_port());
    c.set_read_timeout(600, 0);
    return c;
  }

 private:
  server::HttpApp app_;
  std::thread thread_;
};

// The first kHeadBytes of a file, as the page slices it.
std::string head_of(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string text(std::istreambuf_iterator<char>(in), {});
  if (text.size() > kHeadBytes) text.resize(kHeadBytes);
  return text;
}

// A card export of no shipped layout, purchases positive and payments negative.
void write_plain_card(const std::filesystem::path& p, int rows) {
  static const char* kMerchants[] = {"TARGET", "MCDONALD'S", "SHELL OIL", "AMAZON MKTPLACE", "CORNER CAFE"};
  static const char* kCategories[] = {"Merchandise", "Restaurants", "Gasoline", "Merchandise", "Restaurants"};
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<int> cents(100, 40000), merchant(0, 4);
  std::ofstream out(p, std::ios::binary);
  out << "Trans. Date,Post Date,Description,Amount,Category\r\n";
  for (int i = rows; i-- > 0;) {
    const std::string day = bench::mmddyyyy(bench::statement_day(i, rows, 30));
    if (i % 25 == 0) {
      out << day << ',' << day << ",INTERNET PAYMENT - THANK YOU," << fmt::format("{:.2f}", -cents(rng) / 10.0)
          << ",Payments and Credits\r\n";
      continue;
    }
    const int m = merchant(rng);
    out << day << ',' << day << ',' << kMerchants[m] << " #" << i << ',' << fmt::format("{:.2f}", cents(rng) / 100.0)
        << ',' << kCategories[m] << "\r\n";
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 30;
  server::register_upload_routes();
  bench::ScratchDir dir;
  const auto db = dir.path() / "budget.db";
  { ledger::DatabaseManager m(db, {}, 1); }
  InProcessServer srv(db);
  auto http = srv.client();

  struct File {
    const char* name;
    std::filesystem::path path;
  };
  const std::vector<File> files = {{"Chase checking", dir.path() / "checking.csv"},
                                   {"Chase card", dir.path() / "card.csv"},
                                   {"card of no shipped layout", dir.path() / "plain_card.csv"}};
  bench::write_checking_statement(files[0].path, 4000, 41);
  bench::write_card_statement(files[1].path, 4000, 42);
  write_plain_card(files[2].path, 4000);

  for (const auto& f : files) {
    const std::string head = head_of(f.path);
    nlohmann::json ask = {{"head", head}, {"complete", false}, {"file_name", "statement.csv"}};
    nlohmann::json first;
    auto preview = [&](const nlohmann::json& body, nlohmann::json* answer) {
      auto r = http.Post("/api/upload-transactions/preview?profile_id=1", body.dump(), "application/json");
      if (!r || r->status != 200) throw std::runtime_error("preview failed: " + (r ? r->body : std::string("-")));
      if (answer) *answer = nlohmann::json::parse(r->body);
    };
    preview(ask, &first);
    const double guessed = bench::median_ms(runs, [&] { preview(ask, nullptr); });
    // The same file once its card's columns are chosen (as guessed).
    nlohmann::json chosen = ask;
    chosen["account_type"] = first["guess"]["account_type"];
    chosen["institution_name"] = first["guess"]["institution"];
    chosen["field_mapping"] = first["guess"]["field_mapping"];
    preview(chosen, nullptr);
    const double mapped = bench::median_ms(runs, [&] { preview(chosen, nullptr); });
    std::cout << fmt::format(
        "POST /api/upload-transactions/preview, {} ({} KiB head of {} lines, guessed as {}): guessed {:.2f} ms, "
        "columns chosen {:.2f} ms (medians of {})\n",
        f.name, head.size() / 1024, std::count(head.begin(), head.end(), '\n'),
        first["guess"]["account_type"].is_string() ? first["guess"]["account_type"].get<std::string>() : "none",
        guessed, mapped, runs);
  }
  return 0;
}
