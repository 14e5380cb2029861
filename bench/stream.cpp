// How much the client costs per streamed piece: SSE chunks from the fake provider on loopback
// through the chat-completion client into a consumer that waits on the channel the way a run does,
// and then the same stream through a whole agent run to the page's event hub.
//
//   bench_stream [chunks] [--rounds R]      (default 10000 chunks, 5 rounds)
//
// Prints, for each client case, the client's CPU time per chunk (the request thread plus the
// consumer, from getrusage(RUSAGE_THREAD); the fake server's own work is left out), the whole
// process's CPU per chunk for reference, and wall time per MiB of body.
//
// The run cases serve the stream from a fake in a child process, so getrusage(RUSAGE_SELF) of this
// process is the back end alone: the request thread, the run thread (step loop, session log, event
// sink) and the hub subscriber that stands in for the page, which is also shown on its own.
//
// Then, in R rounds, each case of the client and of a whole run side by side, alternating: the
// chunks (CPU per chunk) and one 1 MiB event (CPU for the event), with the ratio run / client of
// each round and the medians. The run is meant to cost at most 1.5 times the client per chunk in
// every round, and at most 3 times the client for the 1 MiB event.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "agent/run_thread.hpp"
#include "config/config.hpp"
#include "platform/allocator.hpp"
#include "fakes/chat_server.hpp"
#include "provider/chat_client.hpp"
#include "shell/app.hpp"
#include "state/app_state.hpp"

using namespace kestrune;
using namespace std::chrono_literals;

namespace {

double cpu_seconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Figures {
  std::size_t pieces = 0;
  std::size_t text_bytes = 0;
  double client_cpu = 0;
  double process_cpu = 0;
  double wall = 0;
  bool ok = false;
};

Figures run_case(fakes::ChatServer& server, const fakes::Reply& reply) {
  server.push_chat(reply);
  auto [tx, rx] = platform::make_channel<provider::ProviderEvent>();
  provider::ProviderRequest request;
  request.provider = {server.base_url(), "bench-key", "bench-model", {}};
  request.messages = {{{"content", "go"}, {"role", "user"}}};
  request.cancel = std::make_shared<std::atomic<bool>>(false);
  request.events = std::move(tx);

  Figures f;
  double process_start = cpu_seconds(RUSAGE_SELF);
  double consumer_start = cpu_seconds(RUSAGE_THREAD);
  auto wall_start = std::chrono::steady_clock::now();
  // The request runs on a thread of ours so that its CPU time can be read at its end.
  auto request_cpu = std::async(std::launch::async, [request = std::move(request)]() mutable {
    double start = cpu_seconds(RUSAGE_THREAD);
    provider::chat_request(std::move(request));
    return cpu_seconds(RUSAGE_THREAD) - start;
  });
  while (true) {
    auto got = rx.recv_for(50ms);
    if (got.status == platform::RecvStatus::Closed) break;
    if (got.status != platform::RecvStatus::Value) continue;
    if (auto* t = std::get_if<provider::TextDelta>(&*got.value)) {
      ++f.pieces;
      f.text_bytes += t->text.size();
    } else if (std::holds_alternative<provider::Final>(*got.value)) {
      f.ok = true;
      break;
    } else if (auto* e = std::get_if<provider::Error>(&*got.value)) {
      std::fprintf(stderr, "request failed: %s\n", e->text.c_str());
      break;
    }
  }
  f.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  f.client_cpu = (cpu_seconds(RUSAGE_THREAD) - consumer_start) + request_cpu.get();
  f.process_cpu = cpu_seconds(RUSAGE_SELF) - process_start;
  return f;
}

void print(const char* name, const Figures& f, std::size_t body_bytes, std::size_t per) {
  double mib = body_bytes / (1024.0 * 1024.0);
  std::printf("%-34s %7zu pieces %8.2f MiB body | client CPU %8.2f us/chunk | process CPU %8.2f us/chunk | wall %8.1f ms/MiB (%.1f ms)%s\n",
              name, f.pieces, mib, f.client_cpu * 1e6 / per, f.process_cpu * 1e6 / per, f.wall * 1e3 / mib,
              f.wall * 1e3, f.ok ? "" : "  FAILED");
}

// The fake provider in a child process: it answers the scripted replies in order, then waits for
// the parent to close `control`. Gives the child's id and the fake's base URL.
std::pair<pid_t, std::string> start_child_server(const std::vector<fakes::Reply>& replies, int& control) {
  int port_pipe[2], control_pipe[2];
  if (::pipe(port_pipe) != 0 || ::pipe(control_pipe) != 0) std::abort();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(port_pipe[0]);
    ::close(control_pipe[1]);
    {
      fakes::ChatServer server;
      for (const auto& r : replies) server.push_chat(r);
      int port = server.port();
      if (::write(port_pipe[1], &port, sizeof port) != sizeof port) ::_exit(1);
      char c;
      while (::read(control_pipe[0], &c, 1) > 0) {
      }
    }
    ::_exit(0);
  }
  ::close(port_pipe[1]);
  ::close(control_pipe[0]);
  int port = 0;
  if (::read(port_pipe[0], &port, sizeof port) != sizeof port) std::abort();
  ::close(port_pipe[0]);
  control = control_pipe[1];
  return {pid, "http://127.0.0.1:" + std::to_string(port) + "/v1"};
}

struct RunFigures {
  std::size_t text_events = 0;  // "agent" text events the page got
  std::size_t frames = 0;       // every frame the page got
  double backend_cpu = 0;       // the whole process, the fake excluded
  double page_cpu = 0;          // the subscriber's share of it
  double wall = 0;
  bool ok = false;
};

// One whole run, started on a fresh session the way the run table does, its events read off the hub.
RunFigures run_agent_case(shell::App& app, state::AppState& state, int n) {
  session::Session session;
  char id[32];
  std::snprintf(id, sizeof id, "20250101-000000-%03d", n);
  session.id = id;
  state.session.set(session);
  auto flags = std::make_shared<state::RunFlags>();
  state.runs.with([&](state::RunTable& t) { t.runs[session.id] = flags; });
  auto page = app.events().subscribe();

  RunFigures f;
  double process_start = cpu_seconds(RUSAGE_SELF);
  double page_start = cpu_seconds(RUSAGE_THREAD);
  auto wall_start = std::chrono::steady_clock::now();
  auto run = std::async(std::launch::async, [&] {
    agent::run_agent_task(app, agent::RunStart{session, "go", {}, "agent", flags});
  });
  while (true) {
    auto frame = page->next(50ms);
    if (!frame) {
      if (run.wait_for(0s) == std::future_status::ready) break;
      continue;
    }
    ++f.frames;
    if (!frame->starts_with("event: agent\n")) continue;
    if (frame->find("\"kind\":\"text_delta\"") != std::string::npos) ++f.text_events;
    if (frame->find("\"kind\":\"run_end\"") != std::string::npos) {
      f.ok = frame->find("\"reason\":\"done\"") != std::string::npos;
      break;
    }
  }
  f.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  f.page_cpu = cpu_seconds(RUSAGE_THREAD) - page_start;
  run.get();
  f.backend_cpu = cpu_seconds(RUSAGE_SELF) - process_start;
  app.events().unsubscribe(page);
  return f;
}

void print_run(const char* name, const RunFigures& f, std::size_t body_bytes, std::size_t per) {
  double mib = body_bytes / (1024.0 * 1024.0);
  std::printf("%-34s %7zu text events, %zu frames %8.2f MiB body | back-end CPU %8.2f us/chunk (page side %6.2f) | wall %8.1f ms/MiB (%.1f ms)%s\n",
              name, f.text_events, f.frames, mib, f.backend_cpu * 1e6 / per, f.page_cpu * 1e6 / per,
              f.wall * 1e3 / mib, f.wall * 1e3, f.ok ? "" : "  FAILED");
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  platform::tune_allocator();
  std::size_t chunks = 10000;
  int rounds = 5;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--rounds" && i + 1 < argc)
      rounds = std::max(1, std::atoi(argv[++i]));
    else
      chunks = std::strtoul(argv[i], nullptr, 10);
  }

  // A realistic stream: one token of text per chunk, in the framing a real provider uses.
  std::vector<std::string> frames;
  for (std::size_t i = 0; i < chunks; ++i) {
    frames.push_back(fakes::frame(fakes::delta_chunk({{"content", i % 7 == 0 ? " слово" : " token"}})));
  }
  frames.push_back(fakes::frame(fakes::delta_chunk(json::Json::object(), "stop")));
  frames.push_back(fakes::frame(fakes::usage_chunk(100, chunks)));
  frames.push_back(fakes::done_frame());
  fakes::Reply many = fakes::stream(frames);
  std::size_t many_bytes = many.body().size();

  std::string big(1 << 20, 'x');
  fakes::Reply one = fakes::stream({fakes::frame(fakes::delta_chunk({{"content", big}}, "stop")), fakes::done_frame()});
  std::size_t one_bytes = one.body().size();

  // The run cases' fake is forked first, before this process has any thread.
  int control = -1;
  std::vector<fakes::Reply> child_replies = {many, many, one};
  for (int r = 0; r < rounds; ++r) {
    child_replies.push_back(many);
    child_replies.push_back(one);
  }
  auto [child, child_base_url] = start_child_server(child_replies, control);
  fakes::ChatServer server;

  run_case(server, many);  // warm-up: connections, allocator, page cache

  std::printf("%zu SSE chunks of about %zu bytes; 1 MiB single event\n", chunks, many_bytes / chunks);
  print("chunks, one write each", run_case(server, many), many_bytes, chunks);
  print("chunks, body re-cut at 1 KiB", run_case(server, many.cut(1024)), many_bytes, chunks);
  print("chunks, body re-cut at 7 bytes", run_case(server, many.cut(7)), many_bytes, chunks);
  // A single event is one sample: it is taken five times and the median shown, the best beside it.
  auto five = [&](const char* name, const fakes::Reply& reply) {
    std::vector<Figures> runs;
    for (int i = 0; i < 5; ++i) runs.push_back(run_case(server, reply));
    std::sort(runs.begin(), runs.end(), [](const Figures& a, const Figures& b) { return a.client_cpu < b.client_cpu; });
    print(name, runs[2], one_bytes, 1);
    std::printf("%-34s best of 5: client CPU %.2f ms\n", "", runs[0].client_cpu * 1e3);
  };
  five("1 MiB event, one write (median)", one);
  five("1 MiB event, re-cut at 1 KiB (median)", one.cut(1024));

  {
    char home[] = "/tmp/bench-stream-XXXXXX";
    if (!::mkdtemp(home)) std::abort();
    const std::filesystem::path root = home;
    std::filesystem::create_directories(root / "ws");
    config::Config c = config::default_config();
    c.workspace = (root / "ws").string();
    c.active = "openai";
    c.providers["openai"] = config::Provider{child_base_url, "bench-key", "bench-model", {}};
    auto state = std::make_shared<state::AppState>(root / "config" / "config.json", c);
    shell::App app(shell::Options{.headless = true});
    app.manage(state);

    std::printf("whole agent run, fake provider in a child process; back-end CPU is this whole process\n");
    run_agent_case(app, *state, 0);  // warm-up
    print_run("run: chunks, one write each", run_agent_case(app, *state, 1), many_bytes, chunks);
    print_run("run: 1 MiB event, one write", run_agent_case(app, *state, 2), one_bytes, 1);

    std::printf("\n%d rounds, client and run alternating: CPU per chunk (us) and for the 1 MiB event (ms)\n", rounds);
    std::printf("%5s | %8s %8s %6s | %8s %8s %6s\n", "round", "client", "run", "ratio", "client", "run", "ratio");
    std::vector<double> chunk_client, chunk_run, chunk_ratio, big_client, big_run, big_ratio;
    bool all_ok = true;
    for (int r = 0; r < rounds; ++r) {
      Figures c = run_case(server, many);
      RunFigures rc = run_agent_case(app, *state, 3 + 2 * r);
      Figures b = run_case(server, one);
      RunFigures rb = run_agent_case(app, *state, 4 + 2 * r);
      all_ok = all_ok && c.ok && rc.ok && b.ok && rb.ok;
      chunk_client.push_back(c.client_cpu * 1e6 / chunks);
      chunk_run.push_back(rc.backend_cpu * 1e6 / chunks);
      chunk_ratio.push_back(chunk_run.back() / chunk_client.back());
      big_client.push_back(b.client_cpu * 1e3);
      big_run.push_back(rb.backend_cpu * 1e3);
      big_ratio.push_back(big_run.back() / big_client.back());
      std::printf("%5d | %8.2f %8.2f %5.2f× | %8.2f %8.2f %5.2f×\n", r + 1, chunk_client.back(), chunk_run.back(),
                  chunk_ratio.back(), big_client.back(), big_run.back(), big_ratio.back());
    }
    std::printf("%5s | %8.2f %8.2f %5.2f× | %8.2f %8.2f %5.2f×\n", "med", median(chunk_client), median(chunk_run),
                median(chunk_ratio), median(big_client), median(big_run), median(big_ratio));
    double worst_chunk = *std::max_element(chunk_ratio.begin(), chunk_ratio.end());
    std::printf("per chunk: worst round %.2f× the client (target at most 1.5×: %s)\n", worst_chunk,
                worst_chunk <= 1.5 ? "met" : "not met");
    std::printf("1 MiB event: median %.2f× the client (target at most 3×: %s)%s\n", median(big_ratio),
                median(big_ratio) <= 3 ? "met" : "not met", all_ok ? "" : "  (a case FAILED)");
    app.runtime().shutdown();
    std::filesystem::remove_all(root);
  }
  ::close(control);
  ::waitpid(child, nullptr, 0);
  return 0;
}
