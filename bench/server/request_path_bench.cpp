// The server's request path on the real program: throughput and latency of a
// JSON route beside the index page, a request beside idle connections, beside
// bodies that trickle in, beside slow statement uploads and right after a
// connection flood, and resident memory around large bodies.
//
//   request_path_bench [--seconds S] [--program PATH] [--initialize-db PATH]
//
// The load client is part of the benchmark (plain sockets, HTTP/1.1).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_server.h"

namespace {

namespace fs = std::filesystem;
using namespace corvane::bench;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// One request on a new connection; its status and milliseconds.
std::pair<int, double> one_get(int port, const std::string& path) {
  // The clock starts before the connect and stops after the close, so the time covers the whole
  // life of the connection and not only the wait for the answer.
  auto t = Clock::now();
  int fd = connect_to(port);
  // Status 0 stands for no answer at all; a failed connect and a failed send both end in it, which
  // keeps it apart from any real HTTP status.
  if (fd < 0) return {0, ms_since(t)};
  std::string req = get_request(path, port, true), buf;
  bool keep;
  int status = send_all(fd, req.data(), req.size()) ? read_answer(fd, buf, keep) : 0;
  ::close(fd);
  return {status, ms_since(t)};
}

// Five requests one after the other, each on a new connection.
struct FiveGets {
  double median = 0, slowest = 0;
  int status = 0;  // of the last
};
// The times are sorted, so index 2 of five is the median and index 4 the slowest: 3, 1, 9, 2, 4 ms
// give 3 and 9. A request that fails still adds its time, and because only the last status is
// kept, an earlier failure does not show in the result.
FiveGets five_gets(int port, const std::string& path) {
  std::vector<double> t;
  FiveGets r;
  for (int i = 0; i < 5; ++i) {
    auto [st, ms] = one_get(port, path);
    r.status = st;
    t.push_back(ms);
  }
  std::sort(t.begin(), t.end());
  r.median = t[2];
  r.slowest = t[4];
  return r;
}

// ---- load ----

struct LoadResult {
  // Answers with status 200 per second; other outcomes count only in `failures` and enter neither
  // the rate nor the percentiles.
  double rate = 0;
  double p50 = 0, p95 = 0, p99 = 0;
  std::size_t failures = 0;
};

// Picks the nearest rank without interpolating: with 10 values and q = 0.95 the index is 0.95 * 9
// + 0.5 = 9.05, cut to 9, the largest. nth_element reorders the caller's vector but keeps its
// values, so several percentiles can be taken from the same one in turn.
double percentile(std::vector<double>& v, double q) {
  if (v.empty()) return 0;
  std::size_t i = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  std::nth_element(v.begin(), v.begin() + static_cast<long>(i), v.end());
  return v[i];
}

// Closed-loop load: a client sends its next request only after the last one was answered or
// failed, so a slower server also receives fewer requests. Each client is a thread with its own
// connection, and the results are merged once all have been joined.
LoadResult run_load(int port, const std::string& path, int clients, bool keep_alive, double seconds) {
  // Both vectors get their full size before a thread starts, and client c writes only to slot c.
  // That is why no lock is needed, and why they must not grow while the threads run.
  std::vector<std::vector<double>> lat(static_cast<std::size_t>(clients));
  std::vector<std::size_t> fails(static_cast<std::size_t>(clients), 0);
  std::atomic<bool> go{false};
  // A start 50 ms ahead leaves time to create the threads and lets the clients begin together, so
  // thread creation stays out of the measured span.
  const auto start_at = Clock::now() + std::chrono::milliseconds(50);
  const auto end_at = start_at + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> ts;
  for (int c = 0; c < clients; ++c) {
    ts.emplace_back([&, c] {
      auto& mine = lat[static_cast<std::size_t>(c)];
      // Reserved before the common start so that growing the vector does not disturb the timings;
      // beyond 200,000 samples it still grows as usual.
      mine.reserve(200000);
      const std::string req = get_request(path, port, !keep_alive);
      std::string buf;
      int fd = -1;
      std::this_thread::sleep_until(start_at);
      // The end is checked only between requests, so one begun just before it runs to its answer
      // and is still counted, while the rate divides by the nominal seconds.
      while (Clock::now() < end_at) {
        auto t = Clock::now();
        // The connect falls inside the timed span: with new connections it is part of every
        // sample, with keep-alive only of the first and of those after a connection was dropped.
        if (fd < 0) fd = connect_to(port);
        bool keep = false;
        int status = 0;
        if (fd >= 0 && send_all(fd, req.data(), req.size())) status = read_answer(fd, buf, keep);
        if (status == 200) {
          mine.push_back(ms_since(t));
        } else {
          ++fails[static_cast<std::size_t>(c)];
          // After anything but a 200 the connection is given up even under keep-alive, since
          // unread bytes of that answer could be taken for the start of the next one.
          keep = false;
        }
        // Also taken when `keep` came back false from the answer. The buffer is emptied together
        // with the connection, because bytes left in it belong to the old stream.
        if (!keep_alive || !keep) {
          if (fd >= 0) ::close(fd);
          fd = -1;
          buf.clear();
        }
      }
      if (fd >= 0) ::close(fd);
    });
  }
  // Joining comes before any read of `lat` and `fails`; it is what makes the clients' writes
  // visible here.
  for (auto& t : ts) t.join();
  std::vector<double> all;
  LoadResult r;
  for (std::size_t c = 0; c < lat.size(); ++c) {
    all.insert(all.end(), lat[c].begin(), lat[c].end());
    r.failures += fails[c];
  }
  r.rate = static_cast<double>(all.size()) / seconds;
  r.p50 = percentile(all, 0.50);
  r.p95 = percentile(all, 0.95);
  r.p99 = percentile(all, 0.99);
  return r;
}

// Linux gives VmRSS in kB, so dividing by 1024 yields MB: 204800 kB becomes 200. The result is 0
// when the status file cannot be opened or has no such line, as for a process that has ended.
double rss_mb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  return 0;
}

// A body of `bytes` sent with one request; the answer's status.
int post_large(int port, const std::string& path, const std::string& content_type, const std::string& head,
               std::size_t bytes, const std::string& tail) {
  int fd = connect_to(port);
  if (fd < 0) return 0;
  // The declared length must match what follows exactly: head, filler and tail together. The JSON
  // case of 52,428,800 filler bytes with a 24-byte head and a 2-byte tail declares 52,428,826.
  std::string req = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nContent-Type: " + content_type +
                    "\r\nContent-Length: " + std::to_string(head.size() + bytes + tail.size()) + "\r\n\r\n" + head;
  bool ok = send_all(fd, req.data(), req.size());
  // One 1 MB block is sent again and again, so the client does not hold the whole body in memory.
  std::string chunk(1 << 20, 'x');
  // A newline every 64 bytes breaks the filler into short lines instead of one endless line.
  for (std::size_t i = 0; i < chunk.size(); i += 64) chunk[i] = '\n';
  std::size_t left = bytes;
  while (ok && left > 0) {
    std::size_t n = std::min(left, chunk.size());
    ok = send_all(fd, chunk.data(), n);
    left -= n;
  }
  if (ok) ok = send_all(fd, tail.data(), tail.size());
  std::string buf;
  bool keep;
  // The answer is read even when sending broke off, so a status the server sent before taking the
  // whole body can still be reported.
  int status = read_answer(fd, buf, keep);
  ::close(fd);
  return status;
}

// A normal request beside sixteen statement uploads that declare 10 MB each
// and send `piece` bytes every `every`: up to five GETs one after the other
// (stopping at the first that is not answered 200 within a minute), and how
// the server had answered the uploads by then.
void beside_slow_uploads(int port, const std::string& path, std::size_t piece, std::chrono::milliseconds every,
                         const char* what) {
  // The head ends inside the file part, so what the sender adds later counts as file content. The
  // closing boundary is never sent, and the form stays incomplete however long the run lasts.
  const std::string head =
      "POST /api/upload-transactions?profile_id=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
      "\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: 10000000\r\n\r\n"
      "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"statement.csv\"\r\n\r\n";
  std::vector<int> uploads;
  for (int i = 0; i < 16; ++i) {
    int fd = connect_to(port);
    if (fd >= 0 && send_all(fd, head.data(), head.size())) uploads.push_back(fd);
    else if (fd >= 0) ::close(fd);
  }
  std::atomic<bool> sending{true};
  std::thread sender([&] {
    const std::string bytes(piece, 'x');
    while (sending) {
      // Never blocking: an upload the server does not read yet waits.
      for (int fd : uploads) {
        // A full socket buffer or a connection closed by the server just loses this piece, and the
        // loop goes on to the next upload. MSG_NOSIGNAL keeps a closed connection from ending the
        // process with SIGPIPE.
        [[maybe_unused]] auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      }
      std::this_thread::sleep_for(every);
    }
  });
  // Gives the server time to take in the uploads and start on their bodies before the first GET is
  // timed.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  std::vector<double> t;
  int status = 0;
  while (t.size() < 5) {
    auto [st, ms] = one_get(port, path);
    status = st;
    t.push_back(ms);
    if (st != 200) break;
  }
  // The sender must be joined before the sockets are closed below; otherwise it could write to a
  // descriptor number that has since been reused. The join can take up to one `every`, as the
  // thread may be asleep.
  sending = false;
  sender.join();
  std::size_t open = 0, refused = 0, other = 0;
  for (int fd : uploads) {
    char b[16];
    // Looks without waiting: no data yet means the upload is still open, 12 bytes are just enough
    // for "HTTP/1.1 503", and a closed or reset connection falls to `other`.
    ssize_t n = ::recv(fd, b, sizeof(b), MSG_DONTWAIT | MSG_PEEK);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) ++open;
    else if (n >= 12 && std::strncmp(b, "HTTP/1.1 503", 12) == 0) ++refused;
    else ++other;
  }
  // There is at least one time here, as the loop stores it before it can break. After an early
  // stop with two times, index 1 makes the median the slower of them.
  std::sort(t.begin(), t.end());
  std::printf("GET beside 16 uploads %s: median %.2f ms, slowest %.2f ms (%zu GET(s), last status %d); uploads: %zu "
              "still receiving or waiting, %zu answered 503, %zu answered otherwise or closed\n",
              what, t[t.size() / 2], t.back(), t.size(), status, open, refused, other);
  for (int fd : uploads) ::close(fd);
}

void print_load(const char* what, const LoadResult& r) {
  // The temporary string with the failure count lives until the end of the whole printf statement,
  // so its c_str() stays valid for the call.
  std::printf("  %-44s %9.0f req/s  p50 %7.2f ms  p95 %7.2f ms  p99 %7.2f ms%s\n", what, r.rate, r.p50, r.p95, r.p99,
              r.failures ? ("  (" + std::to_string(r.failures) + " failed)").c_str() : "");
}


}  // namespace

int main(int argc, char** argv) {
  double seconds = 3.0;
  fs::path program = sibling_program("corvane");
  fs::path init = sibling_program("initialize_db");
  // Arguments are read in pairs of flag and value: an unknown flag is skipped with its value, and
  // a last flag without one is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--seconds") seconds = std::atof(argv[i + 1]);
    else if (a == "--program") program = argv[i + 1];
    else if (a == "--initialize-db") init = argv[i + 1];
  }
  prepare_load_client();
  int rc = 0;
  // Declared outside the try block so that the cleanup at the end reaches it after an exception
  // too; it is still empty if preparing the database failed.
  fs::path dir;
  try {
    const PreparedDatabase prepared = prepare_database(init, "corvane-request-bench");
    dir = prepared.dir;
    Server s = start_server(program, prepared.db, dir, prepared.env);
    std::printf("Server request path (%s, %.1f s per load run, one machine shared with the client)\n",
                program.c_str(), seconds);
    const std::string json_path = "/api/forecast/ui-parameters?profile_id=1";
    for (int i = 0; i < 200; ++i) one_get(s.port, json_path);  // warm

    std::printf("\nThroughput and latency:\n");
    for (bool keep : {true, false}) {
      for (int clients : {1, 16, 64}) {
        double json_rate = 0;
        // The JSON route has to come first: its rate is kept in `json_rate` and used when the
        // index page's run with the same clients and connection mode prints the ratio.
        for (const char* path : {json_path.c_str(), "/"}) {
          auto r = run_load(s.port, path, clients, keep, seconds);
          std::string label = std::string(path == json_path ? "GET /api/forecast/ui-parameters" : "GET /") + ", " +
                              std::to_string(clients) + (clients == 1 ? " client" : " clients") + ", " +
                              (keep ? "keep-alive" : "new conn");
          print_load(label.c_str(), r);
          if (path == json_path) json_rate = r.rate;
          else std::printf("    JSON route's rate / index page's rate: %.2f\n", r.rate > 0 ? json_rate / r.rate : 0.0);
        }
      }
    }

    // A normal request while 300 connections are open and send nothing.
    {
      std::vector<int> idle;
      // A failed connect is stored as -1 and skipped when closing, so fewer than 300 connections
      // may really be open.
      for (int i = 0; i < 300; ++i) idle.push_back(connect_to(s.port));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      auto t = five_gets(s.port, json_path);
      std::printf("\nGET beside 300 idle connections: median %.2f ms, slowest %.2f ms (status %d)\n", t.median,
                  t.slowest, t.status);
      for (int fd : idle)
        if (fd >= 0) ::close(fd);
    }

    // A normal request while sixteen connections (as many as the server has
    // workers on most machines) send a JSON body a byte at a time.
    {
      std::vector<int> slow;
      for (int i = 0; i < 16; ++i) {
        int fd = connect_to(s.port);
        // The body's first byte goes out with the head. At one byte per 100 ms the declared
        // 100,000 would take close to three hours, so the bodies remain unfinished throughout the
        // five GETs.
        std::string head = "POST /api/forecast/ui-parameters HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port) +
                           "\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n{";
        if (fd >= 0 && send_all(fd, head.data(), head.size())) slow.push_back(fd);
        else if (fd >= 0) ::close(fd);
      }
      std::atomic<bool> trickling{true};
      std::thread trickle([&] {
        while (trickling) {
          for (int fd : slow) send_all(fd, " ", 1);
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      auto t = five_gets(s.port, json_path);
      // Stopped and joined before the sockets are closed, as the thread still walks through
      // `slow`.
      trickling = false;
      trickle.join();
      std::printf("GET beside 16 bodies trickling in a byte at a time: median %.2f ms, slowest %.2f ms (status %d)\n",
                  t.median, t.slowest, t.status);
      for (int fd : slow) ::close(fd);
    }

    // Slow statement uploads (10 MB declared): a byte every 1.5 s, and a
    // steady 80 KiB/s each, above the server's minimum rate.
    beside_slow_uploads(s.port, json_path, 1, std::chrono::milliseconds(1500), "sending a byte every 1.5 s");
    // 8 KiB every 100 ms makes 80 KiB/s. The 10,000,000 declared bytes need about two minutes at
    // that pace, so quick GETs are measured while the uploads are still under way.
    beside_slow_uploads(s.port, json_path, 8 * 1024, std::chrono::milliseconds(100), "sending 80 KiB/s each");

    // 10 s of 1,000 new connections a second that send nothing and stay
    // open, then one normal request.
    {
      std::vector<int> flood;
      std::size_t failed_connects = 0;
      const auto start = Clock::now();
      for (int tick = 0; tick < 100; ++tick) {
        for (int i = 0; i < 100; ++i) {
          int fd = connect_to(s.port);
          if (fd < 0) ++failed_connects;
          else flood.push_back(fd);
        }
        // The deadline is counted from the start and not from the last tick, so time spent
        // connecting does not add up. A tick that overruns is followed by the next one at once
        // until the schedule is caught up.
        std::this_thread::sleep_until(start + std::chrono::milliseconds(100 * (tick + 1)));
      }
      // Both GETs run while the flood's sockets are still open on this side; counting or closing
      // them first would change what is measured.
      auto [st, ms] = one_get(s.port, json_path);
      auto [st2, ms2] = one_get(s.port, "/");
      // How the server treated the flood: connections it still holds, and
      // those it closed (pushed out, timed out) or refused with 503.
      std::size_t closed = 0, refused = 0;
      for (int fd : flood) {
        char b[256];
        // One read per connection: an answer that was followed by a close counts as refused,
        // because its bytes come before the end of the stream. Where nothing has arrived, neither
        // counter moves.
        ssize_t n = ::recv(fd, b, sizeof(b), MSG_DONTWAIT);
        if (n == 0) ++closed;
        else if (n > 0 && std::strncmp(b, "HTTP/1.1 503", 12) == 0) ++refused;
      }
      std::printf("GET right after a 10 s flood of 1,000 idle connections/s: %.2f ms (status %d); GET / %.2f ms "
                  "(status %d)\n",
                  ms, st, ms2, st2);
      std::printf("  flood: %zu opened, %zu closed by the server, %zu answered 503, %zu connects failed\n",
                  flood.size(), closed, refused, failed_connects);
      for (int fd : flood) ::close(fd);
    }

    // Resident memory around large bodies.
    {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      // A few small requests before the baseline, so that `rest` is taken from a server in
      // ordinary use after the flood.
      for (int i = 0; i < 50; ++i) one_get(s.port, json_path);
      double rest = rss_mb(s.pid);
      const std::size_t big = 50u << 20;
      const std::string boundary = "----corvane-bench-boundary";
      auto field = [&](const std::string& name, const std::string& value) {
        return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
      };
      // A statement form whose account type is refused once the whole form
      // has arrived: the layer's cost of a large upload, nothing imported.
      std::string head = field("institution_name", "Bench Bank") + field("account_type", "savings_account") + "--" +
                         boundary +
                         "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"statement.csv\"\r\n"
                         "Content-Type: text/csv\r\n\r\nDate,Description,Amount\n";
      // The leading line break ends the file's content, and the two dashes after the boundary
      // close the form.
      std::string tail = "\r\n--" + boundary + "--\r\n";
      std::vector<int> statuses;
      // The uploads go one after the other, so the growth measured is what remains after the
      // bodies and not the sum of twelve held at once.
      for (int i = 0; i < 12; ++i)
        statuses.push_back(post_large(s.port, "/api/upload-transactions", "multipart/form-data; boundary=" + boundary,
                                      head, big, tail));
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      double after_uploads = rss_mb(s.pid);
      std::vector<int> json_statuses;
      for (int i = 0; i < 12; ++i)
        json_statuses.push_back(post_large(s.port, "/api/forecast/ui-parameters", "application/json",
                                           "{\"profile_id\": 1, \"x\": \"", big, "\"}"));
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      // Compared with `rest` and not with the figure after the uploads, so the JSON difference
      // also contains whatever the uploads left behind.
      double after_json = rss_mb(s.pid);
      auto list = [](const std::vector<int>& v) {
        std::string out;
        for (int x : v) {
          if (!out.empty()) out += ',';
          out += std::to_string(x);
        }
        return out;
      };
      std::printf("\nResident memory: at rest %.1f MB; after twelve 50 MB uploads %.1f MB (%+.1f MB, statuses %s); "
                  "after twelve 50 MB JSON bodies %.1f MB (%+.1f MB, statuses %s)\n",
                  rest, after_uploads, after_uploads - rest, list(statuses).c_str(), after_json, after_json - rest,
                  list(json_statuses).c_str());
    }

    ::kill(s.pid, SIGTERM);
    // Waits for the server to end before its directory is removed below. A status other than 0 is
    // printed but leaves the exit code of the benchmark as it is.
    int st = wait_status(s.pid);
    if (st != 0) std::printf("server ended with status %d\n", st);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "request_path_bench: %s\n", e.what());
    rc = 1;
  }
  // With an error code the removal reports failure without throwing, which matters here outside
  // the try block.
  std::error_code ec;
  fs::remove_all(dir, ec);
  return rc;
}
