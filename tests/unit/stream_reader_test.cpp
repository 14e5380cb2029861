// The streamed-reply reader: the same bodies cut at 1 byte, 7 bytes, 1 KiB and not at all must give
// the same pieces and the same end.
#include <gtest/gtest.h>

#include <regex>

#include "provider/stream_reader.hpp"

namespace kestrune::provider {
namespace {

// 0 stands for the whole body in one feed call, as replay reads it.
const std::size_t kChunkSizes[] = {1, 7, 1024, 0};

struct Replay {
  std::vector<std::string> deltas;  // "T:text" or "R:text"
  std::string outcome;
};

// Flattens the last event into one comparable string; tool calls become "id|name|arguments;" in
// list order.
std::string describe(const ProviderEvent& e) {
  if (auto* err = std::get_if<Error>(&e)) return "error " + err->text;
  auto* fin = std::get_if<Final>(&e);
  if (!fin) return "not an end";
  const ProviderReply& r = fin->reply;
  std::string calls;
  for (const auto& c : r.tool_calls) calls += c.id + "|" + c.name + "|" + c.arguments + ";";
  // Generated ids carry the time; only their form and position matter.
  calls = std::regex_replace(calls, std::regex(R"(call_\d{13}_)"), "call_*_");
  // Usage is printed with json::dump; the expected strings depend on its sorted key order.
  return "final content=" + r.content + " reasoning=" + r.reasoning + " finish=" + r.finish_reason + " calls=" + calls +
         " usage=" + (r.usage ? json::dump(*r.usage) : "none");
}

// Feeds body in slices of chunk, stops as soon as feed returns an end event, else asks finish for
// one, then drains the pieces sent on the channel.
Replay replay(std::string_view body, std::size_t chunk, bool cancelled = false) {
  auto [tx, rx] = platform::make_channel<ProviderEvent>();
  std::atomic<bool> cancel{cancelled};
  StreamReader reader(tx, cancel);
  std::optional<ProviderEvent> last;
  // Chunk 0 becomes one slice of the whole body; the lower bound of 1 keeps the step from being 0.
  std::size_t step = chunk == 0 ? std::max<std::size_t>(body.size(), 1) : chunk;
  // substr clamps the last slice: a 10-byte body at chunk 7 is fed as 7 then 3 bytes; bytes after
  // an early end are never fed.
  for (std::size_t i = 0; i < body.size() && !last; i += step) last = reader.feed(body.substr(i, step));
  if (!last) last = reader.finish();
  Replay out;
  while (true) {
    // The zero wait means the drain takes only what feed and finish already sent; nothing sent
    // later would be counted.
    auto got = rx.recv_for(std::chrono::milliseconds(0));
    if (got.status != platform::RecvStatus::Value) break;
    if (auto* t = std::get_if<TextDelta>(&*got.value)) out.deltas.push_back("T:" + t->text);
    if (auto* r = std::get_if<ReasoningDelta>(&*got.value)) out.deltas.push_back("R:" + r->text);
  }
  // last is always set here, by an early feed result or by finish.
  out.outcome = describe(*last);
  return out;
}

// One server-sent event: a data line closed by a blank line.
std::string data(const std::string& json) { return "data: " + json + "\n\n"; }
std::string content(const std::string& text) { return data(R"({"choices":[{"index":0,"delta":{"content":")" + text + R"("}}]})"); }
std::string finish(const std::string& reason) { return data(R"({"choices":[{"index":0,"delta":{},"finish_reason":")" + reason + R"("}]})"); }
std::string tool_delta(const std::string& elements) { return data(R"({"choices":[{"index":0,"delta":{"tool_calls":)" + elements + "}}]}"); }
const std::string kDone = "data: [DONE]\n\n";

// nested(3) gives {"choices":[],"pad":[[]]}: the object plus two arrays, three levels.
std::string nested(int levels) {
  // `levels` levels in all: the chunk object, then arrays below its "pad" member.
  std::string pad;
  for (int i = 1; i < levels; ++i) pad += "[";
  for (int i = 1; i < levels; ++i) pad += "]";
  return data(R"({"choices":[],"pad":)" + pad + "}");
}

struct Case {
  const char* name;
  std::string body;
  std::vector<std::string> deltas;
  std::string outcome;
  bool prefix = false;  // outcome is a prefix (our own wording follows)
};

TEST(StreamReader, SameResultAtEveryChunkSize) {
  // The first case shows that only lines starting exactly "data:" count (not "Data:" or " data:"),
  // that unparsable lines are skipped, and that an empty content still sends a "T:" piece.
  // Generated ids end with a call's position in the final list, so list, sent at index 2, is
  // call_*_1 once index 1 is dropped. Tool-call index 1024 is kept while 1025 ends the stream, and
  // nesting of 128 levels is read while 129 is skipped.
  const std::vector<Case> cases = {
      {"keep-alive comments, CRLF, data: without a blank, other fields and bad lines skipped",
       ": keep-alive\r\n\r\nevent: message\r\nid: 1\r\n"
       "data:{\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\",\"content\":\"\"},\"finish_reason\":null}]}\r\n\r\n"
       "data: {\"choices\":[{\"delta\":{\"content\":\"При\"}}]}\r\n\r\n"
       "Data: {\"choices\":[{\"delta\":{\"content\":\"X\"}}]}\n"
       " data: {\"choices\":[{\"delta\":{\"content\":\"Y\"}}]}\n"
       "data: not json\n"
       "data\n"
       "data: {\"choices\":[{\"delta\":{\"content\":\"вет\"},\"finish_reason\":\"stop\"}]}\n\n"
       "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":7,\"completion_tokens\":2}}\n\n"
       "data:   [DONE]   \r\n",
       {"T:", "T:При", "T:вет"},
       R"(final content=Привет reasoning= finish=stop calls= usage={"completion_tokens":2,"prompt_tokens":7})"},
      {"both reasoning members give two pieces, reasoning first",
       data(R"({"choices":[{"delta":{"reasoning_content":"a","reasoning":"b"}}]})") +
           data(R"({"choices":[{"delta":{"reasoning":"c","content":"d"}}]})") + finish("stop") + kDone,
       {"R:a", "R:b", "R:c", "T:d"}, "final content=d reasoning=abc finish=stop calls= usage=none"},
      {"tool-call pieces across chunks; a skipped index leaves an entry that is dropped",
       data(R"({"choices":[{"delta":{"content":null,"tool_calls":[{"index":0,"id":"call_A","type":"function","function":{"name":"rea","arguments":"{\"pa"}}]}}]})") +
           tool_delta(R"([{"index":0,"function":{"name":"d","arguments":"th\":\"a\"}"}}])") +
           tool_delta(R"([{"index":2,"function":{"name":"list","arguments":""}}])") + finish("tool_calls") +
           data(R"({"choices":[],"usage":{"prompt_tokens":1}})") + kDone,
       {}, R"(final content= reasoning= finish=tool_calls calls=call_A|read|{"path":"a"};call_*_1|list|; usage={"prompt_tokens":1})"},
      {"elements without an index each start an entry; an entry without a name is dropped",
       tool_delta(R"([{"function":{"name":"a"}},{"index":-1,"function":{"name":"b","arguments":"{}"}}])") +
           tool_delta(R"([{"index":1.0,"function":{"arguments":"{}"}}])") + finish("tool_calls") + kDone,
       {}, "final content= reasoning= finish=tool_calls calls=call_*_0|a|;call_*_1|b|{}; usage=none"},
      {"an empty id clears the one given before",
       tool_delta(R"([{"index":0,"id":"x","function":{"name":"f"}}])") + tool_delta(R"([{"index":0,"id":""}])") + kDone,
       {}, "final content= reasoning= finish= calls=call_*_0|f|; usage=none"},
      {"an error object after a 200 ends the request with its compact sorted JSON",
       content("Hi") + data(R"({"error":{"message":"overloaded","code":529}})") + kDone,
       {"T:Hi"}, R"(error ошибка провайдера: {"code":529,"message":"overloaded"})"},
      {"an error member that is null still ends the request", data(R"({"error":null})") + content("late") + kDone, {},
       "error ошибка провайдера: null"},
      {"no [DONE] after a stop is a finished reply", content("ok") + finish("stop"), {"T:ok"},
       "final content=ok reasoning= finish=stop calls= usage=none"},
      {"no [DONE] after \"unknown\" is a broken stream", content("ok") + finish("unknown"), {"T:ok"},
       "error обрыв потока: провайдер не прислал признак завершения ответа"},
      {"no [DONE] and no finish reason is a broken stream", content("ok"), {"T:ok"},
       "error обрыв потока: провайдер не прислал признак завершения ответа"},
      {"[DONE] without any finish reason", content("ok") + kDone, {"T:ok"},
       "final content=ok reasoning= finish= calls= usage=none"},
      {"a later null finish reason keeps the one before", finish("length") + data(R"({"choices":[{"delta":{},"finish_reason":null}]})"),
       {}, "final content= reasoning= finish=length calls= usage=none"},
      {"the marker may stand between any white space", content("a") + "data:\u00a0\t[DONE]\u3000\r\n", {"T:a"},
       "final content=a reasoning= finish= calls= usage=none"},
      {"a last line without a line feed still counts", content("a") + "data: [DONE]", {"T:a"},
       "final content=a reasoning= finish= calls= usage=none"},
      {"a line that is not UTF-8 breaks the stream", content("a") + "data: {\"x\":\"\xC3\x28\"}\n" + kDone, {"T:a"},
       "error обрыв потока: ", true},
      {"a tool-call index at the bound is taken",
       tool_delta(R"([{"index":1024,"id":"z","function":{"name":"far"}}])") + kDone, {},
       "final content= reasoning= finish= calls=z|far|; usage=none"},
      {"a tool-call index above the bound breaks the stream", tool_delta(R"([{"index":1025,"function":{"name":"far"}}])") + kDone,
       {}, "error обрыв потока: ", true},
      {"a chunk nested 128 levels is read", nested(128) + content("a") + kDone, {"T:a"},
       "final content=a reasoning= finish= calls= usage=none"},
      {"a chunk nested 129 levels is skipped like any chunk that does not parse",
       nested(129) + data(R"({"choices":[],"usage":{"n":1}})") + kDone, {},
       R"(final content= reasoning= finish= calls= usage={"n":1})"},
  };
  // Each case must give identical pieces and end at every chunk size.
  for (const auto& c : cases) {
    for (std::size_t chunk : kChunkSizes) {
      SCOPED_TRACE(std::string(c.name) + " / chunk " + std::to_string(chunk));
      Replay r = replay(c.body, chunk);
      EXPECT_EQ(r.deltas, c.deltas);
      // Prefix cases fix only the start of the error text; the size check makes sure the reader's
      // detail follows it.
      if (c.prefix) {
        EXPECT_TRUE(r.outcome.starts_with(c.outcome)) << r.outcome;
        EXPECT_GT(r.outcome.size(), c.outcome.size()) << "the reader's own description follows";
      } else {
        EXPECT_EQ(r.outcome, c.outcome);
      }
    }
  }
}

// Servers that cut text by UTF-16 units send the two halves of one character in two chunks.
TEST(StreamReader, SurrogateHalvesJoinAcrossChunksAndLoneHalvesBecomeReplacement) {
  const std::string kFffd = "\xEF\xBF\xBD";
  const std::string kSmile = "\xF0\x9F\x99\x82";  // U+1F642, "\ud83d\ude42"
  // Helpers that wrap raw JSON text as a reasoning_content piece and as argument text for tool
  // call 0.
  auto reasoning = [](const std::string& text) {
    return data(R"({"choices":[{"index":0,"delta":{"reasoning_content":")" + text + R"("}}]})");
  };
  auto args = [](const std::string& text) {
    return tool_delta(R"([{"index":0,"function":{"arguments":")" + text + R"("}}])");
  };
  const std::string end = finish("stop") + kDone;
  // A high half ending a piece is held until the next piece of the same field, so the whole
  // character opens the next delta; an empty piece does not release it. Anything else following,
  // or the end of the answer, turns the held half into U+FFFD. Halves outside the streamed fields,
  // like the usage value here, are replaced in place.
  const std::vector<Case> cases = {
      {"first half ends a chunk, second half opens the next; text around kept",
       content(R"(a\ud83d)") + content(R"(\ude42b)") + end,
       {"T:a", "T:" + kSmile + "b"},
       "final content=a" + kSmile + "b reasoning= finish=stop calls= usage=none"},
      {"an empty piece between the halves leaves the first one waiting",
       content(R"(a\ud83d)") + content("") + content(R"(\ude42)") + end,
       {"T:a", "T:", "T:" + kSmile},
       "final content=a" + kSmile + " reasoning= finish=stop calls= usage=none"},
      {"a first half followed by plain text stays alone",
       content(R"(a\ud83d)") + content("b") + end,
       {"T:a", "T:" + kFffd + "b"},
       "final content=a" + kFffd + "b reasoning= finish=stop calls= usage=none"},
      {"a first half at the end of the answer stays alone",
       content(R"(a\ud83d)") + end,
       {"T:a", "T:" + kFffd},
       "final content=a" + kFffd + " reasoning= finish=stop calls= usage=none"},
      {"halves in the wrong order do not pair",
       content(R"(x\ude42)") + content(R"(\ud83dy)") + end,
       {"T:x" + kFffd, "T:" + kFffd + "y"},
       "final content=x" + kFffd + kFffd + "y reasoning= finish=stop calls= usage=none"},
      {"a lone half inside one piece, beside a whole pair",
       content(R"(\ude42a\ud83d\ude42\ud83db)") + end,
       {"T:" + kFffd + "a" + kSmile + kFffd + "b"},
       "final content=" + kFffd + "a" + kSmile + kFffd + "b reasoning= finish=stop calls= usage=none"},
      {"reasoning and content are joined each on its own",
       reasoning(R"(r\ud83d)") + content(R"(c\ud83d)") + reasoning(R"(\ude42)") + content(R"(\ude42)") + end,
       {"R:r", "T:c", "R:" + kSmile, "T:" + kSmile},
       "final content=c" + kSmile + " reasoning=r" + kSmile + " finish=stop calls= usage=none"},
      {"the rest of a chunk with a half is kept: its finish reason and usage",
       content(R"(a\ud83d)") +
           data(R"({"choices":[{"index":0,"delta":{"content":"\ude42"},"finish_reason":"stop"}],"usage":{"n":"\ud83d"}})") +
           kDone,
       {"T:a", "T:" + kSmile},
       "final content=a" + kSmile + " reasoning= finish=stop calls= usage={\"n\":\"" + kFffd + "\"}"},
      {"tool-call arguments join across chunks; a lone half at their end stays alone",
       tool_delta(R"([{"index":0,"id":"c1","function":{"name":"read","arguments":"{\"s\":\"\ud83d"}}])") +
           args(R"(\ude42\ud83d)") +
           tool_delta(R"([{"index":1,"id":"c2","function":{"name":"glob","arguments":"\ud83d"}}])") +
           args(R"(\"})") + finish("tool_calls") + kDone,
       {},
       "final content= reasoning= finish=tool_calls calls=c1|read|{\"s\":\"" + kSmile + kFffd + "\"};c2|glob|" + kFffd +
           "; usage=none"},
      {"long pieces (64 KiB and more) join their halves the same way",
       content(std::string(70000, 'p') + R"(a\ud83d)") + content(R"(\ude42)" + std::string(70000, 'q')) + end,
       {"T:" + std::string(70000, 'p') + "a", "T:" + kSmile + std::string(70000, 'q')},
       "final content=" + std::string(70000, 'p') + "a" + kSmile + std::string(70000, 'q') +
           " reasoning= finish=stop calls= usage=none"},
      {"an error chunk with a half reads as an error",
       content("a") + data(R"({"error":{"message":"bad \ud83d"}})"),
       {"T:a"},
       "error ошибка провайдера: {\"message\":\"bad " + kFffd + "\"}"},
  };
  // Each surrogate case is also checked at every chunk size, with exact outcomes only.
  for (const auto& c : cases) {
    for (std::size_t chunk : kChunkSizes) {
      SCOPED_TRACE(std::string(c.name) + " / chunk " + std::to_string(chunk));
      Replay r = replay(c.body, chunk);
      EXPECT_EQ(r.deltas, c.deltas);
      EXPECT_EQ(r.outcome, c.outcome);
    }
  }
}

// One event of a mebibyte must reach the channel as one piece at every chunk size, including one
// byte at a time.
TEST(StreamReader, OneMebibyteEventArrivesWholeFromOneBytePieces) {
  std::string text(1 << 20, 'x');
  // A 'y' every 1000 bytes makes a lost, repeated or shifted slice change the result.
  for (std::size_t i = 0; i < text.size(); i += 1000) text[i] = 'y';
  std::string body = content(text) + kDone;
  for (std::size_t chunk : kChunkSizes) {
    Replay r = replay(body, chunk);
    ASSERT_EQ(r.deltas.size(), 1u);
    // EXPECT_TRUE on == keeps a failure from printing megabyte-long strings.
    EXPECT_TRUE(r.deltas[0] == "T:" + text);
  }
  // The same with every kind of escape in it.
  std::string escaped, decoded;
  while (decoded.size() < (1u << 20)) {
    escaped += R"(строка \"в кавычках\"\\\n\t\u00e9\ud83d\ude42 )";
    decoded += "строка \"в кавычках\"\\\n\t\xC3\xA9\xF0\x9F\x99\x82 ";
  }
  for (std::size_t chunk : kChunkSizes) {
    Replay r = replay(content(escaped) + kDone, chunk);
    ASSERT_EQ(r.deltas.size(), 1u);
    EXPECT_TRUE(r.deltas[0] == "T:" + decoded);
  }
}

// With the flag set before any input, the first line ends the request, so not even the "a" piece
// is sent.
TEST(StreamReader, CancelEndsTheRequestAtTheNextLine) {
  for (std::size_t chunk : kChunkSizes) {
    Replay r = replay(content("a") + finish("stop") + kDone, chunk, /*cancelled=*/true);
    EXPECT_TRUE(r.deltas.empty());
    EXPECT_EQ(r.outcome, "error остановлено пользователем");
  }
}

// Closing the receiver makes the reader's send fail; that line gives no end event, but the reader
// raises the shared cancel flag.
TEST(StreamReader, ReceiverGoneCancelsAndTheNextLineStops) {
  auto [tx, rx] = platform::make_channel<ProviderEvent>();
  std::atomic<bool> cancel{false};
  StreamReader reader(tx, cancel);
  rx.close();
  EXPECT_FALSE(reader.feed(R"(data: {"choices":[{"delta":{"content":"a"}}]})" "\n"));
  EXPECT_TRUE(cancel.load()) << "a failed send sets the request's own flag";
  // The blank line is the next line read, and the raised flag turns it into the stopped end.
  auto last = reader.feed("\n");
  ASSERT_TRUE(last);
  EXPECT_EQ(describe(*last), "error остановлено пользователем");
}

// fail turns a transport error into an end event: a broken stream carrying the given text, or the
// stopped end when the flag is set.
TEST(StreamReader, ReadFailureIsABrokenStreamUnlessCancelled) {
  auto [tx, rx] = platform::make_channel<ProviderEvent>();
  std::atomic<bool> cancel{false};
  StreamReader broken(tx, cancel);
  (void)broken.feed(content("a") + "data: {\"cho");
  EXPECT_EQ(describe(broken.fail("Connection reset by peer")), "error обрыв потока: Connection reset by peer");
  // Both readers share this flag, so it is raised before the second one is built and fails.
  cancel = true;
  StreamReader stopped(tx, cancel);
  EXPECT_EQ(describe(stopped.fail("Operation too slow")), "error остановлено пользователем");
}

}  // namespace
}  // namespace kestrune::provider
