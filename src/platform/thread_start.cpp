#include "platform/thread_start.hpp"

#include <pthread.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include "platform/fs.hpp"

namespace kestrune::threads {
namespace {

// The cause in the user's words: EAGAIN from pthread_create, fork and posix_spawn means the user's
// process limit is spent (or the system's thread table is full), most often by processes a script
// left multiplying.
std::string cause_text(int err) {
  if (err == EAGAIN)
    return "исчерпан предел числа процессов и потоков пользователя (ulimit -u) — скорее всего, его заняли "
           "процессы, которые порождает запущенный скрипт. Остановите задачу или завершите лишние процессы "
           "и повторите";
  if (err == ENOMEM) return "не хватает памяти. Закройте лишние программы и повторите";
  return fs::os_error_text(err);
}

void* run_body(void* raw) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(raw));
  try {
    (*body)();
  } catch (...) {
    // Nothing may leave a thread's body: the program would end.
  }
  return nullptr;
}

}  // namespace

std::string thread_start_error(int err) {
  return "Kestrune не может запустить поток: " + cause_text(err);
}

std::string process_start_error(int err) {
  return "Kestrune не может запустить процесс: " + cause_text(err);
}

std::string start_failure_cause(int err) {
  if (err == EAGAIN || err == ENOMEM) return cause_text(err);
  return fs::os_error_text(err);
}

std::string spawn_error_text(int err) {
  if (err == EAGAIN || err == ENOMEM) return process_start_error(err);
  return fs::os_error_text(err);
}

Status start_detached(std::function<void()> body, std::size_t stack) {
  pthread_attr_t attr;
  if (int err = pthread_attr_init(&attr); err != 0) return fail(thread_start_error(err));
  if (stack) pthread_attr_setstacksize(&attr, stack);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto* held = new std::function<void()>(std::move(body));
  pthread_t thread;
  int err = pthread_create(&thread, &attr, run_body, held);
  pthread_attr_destroy(&attr);
  if (err != 0) {
    delete held;
    return fail(thread_start_error(err));
  }
  return {};
}

Result<std::thread> start_joinable(std::function<void()> body) {
  try {
    return std::thread(std::move(body));
  } catch (const std::system_error& e) {
    return fail(thread_start_error(e.code().value()));
  }
}

}  // namespace kestrune::threads
