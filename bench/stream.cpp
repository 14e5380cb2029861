// How much the client costs per streamed piece: SSE chunks from the fake provider on loopback
// through the chat-completion client into a consumer that waits on the channel the way a run does.
//
//   bench_stream [chunks]      (default 10000)
//
// Prints, for each case, the client's CPU time per chunk (the request thread plus the consumer,
// from getrusage(RUSAGE_THREAD); the fake server's own work is left out), the whole process's CPU
// per chunk for reference, and wall time per MiB of body.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "fakes/chat_server.hpp"
#include "provider/chat_client.hpp"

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

}  // namespace

int main(int argc, char** argv) {
  std::size_t chunks = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10000;
  fakes::ChatServer server;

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

  run_case(server, many);  // warm-up: connections, allocator, page cache

  std::printf("%zu SSE chunks of about %zu bytes; 1 MiB single event\n", chunks, many_bytes / chunks);
  print("chunks, one write each", run_case(server, many), many_bytes, chunks);
  print("chunks, body re-cut at 1 KiB", run_case(server, many.cut(1024)), many_bytes, chunks);
  print("chunks, body re-cut at 7 bytes", run_case(server, many.cut(7)), many_bytes, chunks);
  print("1 MiB event, one write", run_case(server, one), one_bytes, 1);
  print("1 MiB event, re-cut at 1 KiB", run_case(server, one.cut(1024)), one_bytes, 1);
  return 0;
}
