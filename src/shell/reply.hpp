#pragma once
// One command call and the one answer it gets.
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "platform/json.hpp"
#include "shell/body_stream.hpp"

namespace kestrune::shell {

struct Answer {
  bool ok = false;
  std::string body;  // compact JSON of the value when ok, else the error text
};

// The reply of one call. Answering twice is ignored; a reply dropped unanswered answers with an
// internal-fault text, so the page never waits for ever.
class Reply {
 public:
  Reply();
  Reply(Reply&&) noexcept = default;
  Reply& operator=(Reply&&) noexcept = default;
  ~Reply();

  void ok_json(std::string json_text);
  void ok(const json::Json& value) { ok_json(json::dump(value)); }
  void ok(const json::Ordered& value) { ok_json(json::dump(value)); }
  void ok_null() { ok_json("null"); }
  void error(std::string text);
  bool answered() const;
  // Runs `f` once the call is answered (at once when it already is), on the answering thread.
  void when_answered(std::function<void()> f);

  std::future<Answer> future();

 private:
  struct State {
    std::promise<Answer> promise;
    bool answered = false;
    std::function<void()> on_answer;
    std::mutex mutex;
  };
  void answer(Answer a);
  std::shared_ptr<State> state_;
};

struct CommandCall {
  std::string name;
  json::Document args;  // the JSON object of arguments ({} when none)
  Reply reply;
  // The `data` argument when its bytes come as the request's own body (see the bridge).
  std::shared_ptr<BodyStream> body = nullptr;
};

}  // namespace kestrune::shell
