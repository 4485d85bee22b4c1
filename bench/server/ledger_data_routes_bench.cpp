// The ledger-data and upload routes over HTTP, in process: a warm
// GET /api/data of a profile with 20k transactions (median of 20), and a
// 100k-row checking statement uploaded with postprocess "0" followed by its
// finalize (median of 3 runs, each on a fresh database). The read is timed
// with cpp-httplib's client, which reads an answer 4 KB at a time (most of
// its time is its own), and with a plain socket read a megabyte at a time,
// which leaves mostly the server's cost.
//
//   ledger_data_routes_bench [rows for the read, default 20000] [upload rows, default 100000; 0 skips] [runs, default 3]
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <thread>

#include "bench_support.h"
#include "bench_timing.h"
#include "common/allocator.h"
#include "ledger/app_paths.h"
#include "ledger/data_cache.h"
#include "ledger/database_manager.h"
#include "server/app.h"
#include "server/hooks.h"
#include "server/ledger_data_routes.h"
#include "server/state.h"
#include "server/upload_routes.h"

using namespace corvane;

namespace {

// The server's routes on a free port over `db`, for the lifetime of the object.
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
  int port() const { return app_.bound_port(); }
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", app_.bound_port());
    c.set_read_timeout(600, 0);
    return c;
  }

 private:
  server::HttpApp app_;
  std::thread thread_;
};

// One GET over a plain socket read a megabyte at a time (as a browser's
// network stack reads), the whole answer kept; its body size, or 0 on a
// failure. Shows the server's own cost beside the HTTP client's.
std::size_t plain_get(int port, const std::string& target) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    if (fd >= 0) ::close(fd);
    return 0;
  }
  const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nConnection: close\r\n\r\n";
  std::size_t body = 0;
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
    std::string answer;
    std::vector<char> buf(1 << 20);
    for (;;) {
      ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      answer.append(buf.data(), static_cast<std::size_t>(n));
    }
    auto head = answer.find("\r\n\r\n");
    if (answer.rfind("HTTP/1.1 200", 0) == 0 && head != std::string::npos) body = answer.size() - head - 4;
  }
  ::close(fd);
  return body;
}

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

int main(int argc, char** argv) {
  const int read_rows = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int upload_rows = argc > 2 ? std::atoi(argv[2]) : 100000;
  const int runs = argc > 3 ? std::atoi(argv[3]) : 3;
  tune_allocator_for_repeated_rebuilds();  // as the server program runs
  server::register_ledger_data_routes();
  server::register_upload_routes();
  bench::ScratchDir dir;

  // ---- warm GET /api/data ----
  {
    const auto db = dir.path() / "read.db";
    const auto csv = dir.path() / "read.csv";
    bench::write_checking_statement(csv, read_rows, 31);
    {
      ledger::DatabaseInsertManager m(db, {}, 1);
      m.insert_checking_account_data("Chase", csv);
    }
    InProcessServer srv(db);
    auto http = srv.client();
    http.set_decompress(false);  // no Accept-Encoding: the answer as it is
    std::size_t bytes = 0;
    const double cold = bench::time_once([&] {
      auto r = http.Get("/api/data?profile_id=1");
      if (!r || r->status != 200) throw std::runtime_error("GET /api/data failed");
      bytes = r->body.size();
    });
    const double warm = bench::median_ms(20, [&] {
      auto r = http.Get("/api/data?profile_id=1");
      if (!r || r->status != 200) throw std::runtime_error("GET /api/data failed");
    });
    // What a browser asks for: a compressed answer (the answer is sent as
    // it is all the same).
    const double compressed = bench::median_ms(5, [&] {
      auto r = http.Get("/api/data?profile_id=1", {{"Accept-Encoding", "gzip, deflate, br"}});
      if (!r || r->status != 200) throw std::runtime_error("GET /api/data failed");
    });
    const double plain = bench::median_ms(20, [&] {
      if (plain_get(srv.port(), "/api/data?profile_id=1") != bytes) throw std::runtime_error("GET /api/data failed");
    });
    auto cache = ledger::DataCache::get(1, db.string());
    const double text_only = bench::median_ms(20, [&] { (void)cache->get_data().dump(); });
    std::cout << fmt::format(
        "GET /api/data, {} transactions ({:.1f} MB): first {:.1f} ms, warm median of 20 {:.2f} ms "
        "(answer text alone {:.2f} ms; with Accept-Encoding gzip, deflate, br: {:.1f} ms; read over a plain socket a "
        "megabyte at a time: {:.2f} ms)\n",
        read_rows, bytes / 1e6, cold * 1000.0, warm, text_only, compressed, plain);
  }

  // ---- upload with postprocess "0", then finalize (0 upload rows: skipped) ----
  if (upload_rows > 0) {
    const auto csv = dir.path() / "upload.csv";
    bench::write_checking_statement(csv, upload_rows, 32);
    const std::string content = read_all(csv);
    std::vector<double> upload, finalize, direct;
    for (int run = 0; run < runs; ++run) {
      // The reference: the ledger store's importer alone on a set-up file.
      const auto ref = dir.path() / ("direct-" + std::to_string(run) + ".db");
      {
        ledger::DatabaseInsertManager m(ref, {}, 1);
        direct.push_back(bench::time_once([&] { m.insert_checking_account_data("Chase", csv); }));
      }
      const auto db = dir.path() / ("upload-" + std::to_string(run) + ".db");
      {
        ledger::DatabaseManager m(db, {}, 1);  // a set-up file, as the server has at start
      }
      InProcessServer srv(db);
      auto http = srv.client();
      httplib::MultipartFormDataItems items{{"file", content, "statement.csv", "text/csv"},
                                            {"institution_name", "Chase", "", ""},
                                            {"account_type", "checking_account", "", ""},
                                            {"postprocess", "0", "", ""}};
      upload.push_back(bench::time_once([&] {
        auto r = http.Post("/api/upload-transactions?profile_id=1", items);
        if (!r || r->status != 200) throw std::runtime_error("upload failed: " + (r ? r->body : std::string("-")));
      }));
      finalize.push_back(bench::time_once([&] {
        auto r = http.Post("/api/upload-transactions/finalize?profile_id=1", "{}", "application/json");
        if (!r || r->status != 200) throw std::runtime_error("finalize failed");
      }));
    }
    std::cout << fmt::format(
        "POST /api/upload-transactions, {} rows, postprocess 0: median {:.2f} s ({} runs); the importer alone "
        "{:.2f} s (ratio {:.2f})\n",
        upload_rows, bench::median(upload), runs, bench::median(direct), bench::median(upload) / bench::median(direct));
    std::cout << fmt::format("POST /api/upload-transactions/finalize after it: median {:.2f} s\n",
                             bench::median(finalize));
  }
  return 0;
}
