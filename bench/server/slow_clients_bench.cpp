// The real program while many slow clients time out together: N connections
// each send a POST header and then one byte of its body every 2 s, so that
// all of them are answered 408 at the same moment; meanwhile another client
// sends GET /api/active-profile one request after another on new
// connections. Reported per round: the 408s (how many, and over how long
// they arrived) and the GETs sent from half a second before the first 408 to
// the last (median and slowest); then, over the rounds, the median and the
// fastest of each round's slowest GET.
//
//   slow_clients_bench [--clients N] [--rounds R] [--program PATH] [--initialize-db PATH]
//
// The body time-out is shortened to 3 s (CORVANE_TEST_BODY_TIMEOUT_SCALE=0.1)
// so that a round takes seconds; what each time-out costs does not depend on
// how long it was.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_server.h"

namespace {

namespace fs = std::filesystem;
using namespace corvane::bench;
using Clock = std::chrono::steady_clock;

constexpr auto kBodyTimeout = std::chrono::milliseconds(3000);

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Round {
  int answered_408 = 0;
  double spread_ms = 0;     // first 408 to last
  double get_median = 0;    // GETs sent from 0.5 s before the first 408 to the last
  double get_slowest = 0;
  int gets = 0;
};

double median_of(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

Round run_round(int port, int clients) {
  // The slow bodies, all begun together.
  std::vector<int> fds;
  const std::string head = "POST /api/forecast/ui-parameters HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                           "\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{";
  for (int i = 0; i < clients; ++i) {
    int fd = connect_to(port);
    if (fd >= 0 && send_all(fd, head.data(), head.size())) fds.push_back(fd);
    else if (fd >= 0) ::close(fd);
  }
  const auto began = Clock::now();
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    auto next = Clock::now() + std::chrono::seconds(2);
    while (!done) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (Clock::now() < next) continue;
      next += std::chrono::seconds(2);
      for (int fd : fds) [[maybe_unused]] auto n = ::send(fd, " ", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
  });

  // GETs one after another from half a second before the time-outs are due.
  struct Get {
    Clock::time_point sent;
    double ms;
  };
  std::mutex gets_mu;
  std::vector<Get> gets;
  std::thread prober([&] {
    std::this_thread::sleep_until(began + kBodyTimeout - std::chrono::milliseconds(500));
    const std::string req = get_request("/api/active-profile", port, true);
    while (!done) {
      const auto t = Clock::now();
      int fd = connect_to(port);
      if (fd < 0) continue;
      std::string buf;
      bool keep;
      if (send_all(fd, req.data(), req.size())) read_answer(fd, buf, keep);
      ::close(fd);
      std::lock_guard lk(gets_mu);
      gets.push_back({t, ms(Clock::now() - t)});
    }
  });

  // The 408s as they arrive.
  std::vector<Clock::time_point> arrived;
  std::vector<pollfd> polls;
  for (int fd : fds) polls.push_back({fd, POLLIN, 0});
  std::vector<bool> seen(fds.size(), false);
  std::size_t left = fds.size();
  Round r;
  const auto give_up = began + std::chrono::seconds(120);
  while (left > 0 && Clock::now() < give_up) {
    if (::poll(polls.data(), polls.size(), 100) <= 0) continue;
    for (std::size_t i = 0; i < polls.size(); ++i) {
      if (seen[i] || !(polls[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[512];
      ssize_t n = ::recv(polls[i].fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0) continue;
      seen[i] = true;
      polls[i].events = 0;
      --left;
      if (n >= 12 && std::string(buf, 12) == "HTTP/1.1 408") {
        ++r.answered_408;
        arrived.push_back(Clock::now());
      }
    }
  }
  // A last GET after the last 408, then stop.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  done = true;
  prober.join();
  trickle.join();
  for (int fd : fds) ::close(fd);

  if (!arrived.empty()) {
    const auto first = *std::min_element(arrived.begin(), arrived.end());
    const auto last = *std::max_element(arrived.begin(), arrived.end());
    r.spread_ms = ms(last - first);
    std::vector<double> during;
    for (const Get& g : gets)
      if (g.sent >= first - std::chrono::milliseconds(500) && g.sent <= last) during.push_back(g.ms);
    r.gets = static_cast<int>(during.size());
    r.get_median = median_of(during);
    r.get_slowest = during.empty() ? 0 : *std::max_element(during.begin(), during.end());
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  int clients = 200, rounds = 3;
  fs::path program = sibling_program("corvane");
  fs::path init = sibling_program("initialize_db");
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--clients") clients = std::atoi(argv[i + 1]);
    else if (a == "--rounds") rounds = std::atoi(argv[i + 1]);
    else if (a == "--program") program = argv[i + 1];
    else if (a == "--initialize-db") init = argv[i + 1];
  }
  prepare_load_client();
  int rc = 0;
  fs::path dir;
  try {
    const PreparedDatabase prepared =
        prepare_database(init, "corvane-slow-clients-bench", {"CORVANE_TEST_BODY_TIMEOUT_SCALE=0.1"});
    dir = prepared.dir;
    Server s = start_server(program, prepared.db, dir, prepared.env);
    std::printf("GET /api/active-profile while %d slow bodies time out together (%s)\n", clients, program.c_str());
    std::vector<double> slowest;
    for (int i = 0; i < rounds; ++i) {
      Round r = run_round(s.port, clients);
      std::printf("  round %d: %d x 408 over %.0f ms; %d GETs meanwhile: median %.2f ms, slowest %.2f ms\n", i + 1,
                  r.answered_408, r.spread_ms, r.gets, r.get_median, r.get_slowest);
      slowest.push_back(r.get_slowest);
    }
    std::sort(slowest.begin(), slowest.end());
    std::printf("slowest GET per round: median %.2f ms, fastest %.2f ms (goal: under 1000 ms)\n", median_of(slowest),
                slowest.front());
    if (stop_server(s) != 0) rc = 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "slow_clients_bench: %s\n", e.what());
    rc = 1;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return rc;
}
