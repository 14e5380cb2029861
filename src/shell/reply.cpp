/*
 * Completes one command call through a shared State: the first answer fulfils the promise and
 * hands off the callback stored by when_answered, and any later answer is ignored. A moved-from
 * Reply has no state and counts as answered, so only the live owner answers when it is destroyed.
 */
#include "shell/reply.hpp"

namespace kestrune::shell {

Reply::Reply() : state_(std::make_shared<State>()) {}

Reply::~Reply() {
  if (state_ && !answered()) error("внутренняя ошибка: команда завершилась без ответа");
}

void Reply::answer(Answer a) {
  if (!state_) return;
  std::function<void()> then;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->answered) return;
    state_->answered = true;
    state_->promise.set_value(std::move(a));
    then = std::move(state_->on_answer);
  }
  // The callback runs after the lock is released, so it may call back into this reply without
  // deadlocking on the mutex.
  if (then) then();
}

void Reply::when_answered(std::function<void()> f) {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->answered) {
      state_->on_answer = std::move(f);
      return;
    }
  }
  f();
}

void Reply::ok_json(std::string json_text) { answer({true, std::move(json_text)}); }
void Reply::error(std::string text) { answer({false, std::move(text)}); }

bool Reply::answered() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  return state_->answered;
}

std::future<Answer> Reply::future() { return state_->promise.get_future(); }

}  // namespace kestrune::shell
