/*
 * Tests the shell runtime's panic and cancel texts and its three ways of starting work: plain
 * tasks (spawn), blocking jobs whose result goes to a continuation (spawn_blocking), and detached
 * blocking jobs. Continuations hand their Result to a std::promise, and the test reads it through
 * await, which gives up after ten seconds. Each spawn call returns a number, and a throwing job's
 * error text must name that same number. Detached work gives no future, so one test counts
 * finished work with an atomic counter and polls it.
 */
#include "shell/runtime.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrune::shell {
namespace {

using namespace std::chrono_literals;

// A nullopt message gives the bare "task N panicked". Any other message, even an empty one, is
// quoted, with quotes, backslashes and control characters escaped and non-ASCII bytes left as they
// are.
TEST(JobTexts, NameTheJobAndQuoteItsMessage) {
  const std::vector<std::tuple<std::uint64_t, std::optional<std::string>, std::string>> cases = {
      {3, "boom", R"(task 3 panicked with message "boom")"},
      {12, "", R"(task 12 panicked with message "")"},
      {5, "say \"no\"", R"(task 5 panicked with message "say \"no\"")"},
      {6, "C:\\dir", R"(task 6 panicked with message "C:\\dir")"},
      {7, "line one\nline two\r\tend", R"(task 7 panicked with message "line one\nline two\r\tend")"},
      {8, "ошибка: файл", R"(task 8 panicked with message "ошибка: файл")"},
      {9, std::nullopt, "task 9 panicked"},
  };
  for (const auto& [id, message, text] : cases) EXPECT_EQ(job_panicked_text(id, message), text);
  EXPECT_EQ(job_cancelled_text(4), "task 4 was cancelled");
}

// Waits for a continuation without hanging the suite when it never comes.
template <class T>
T await(std::future<T>& f) {
  // On timeout it records a failure and returns a default T, so the test goes on to its own
  // assertions instead of blocking.
  if (f.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "continuation did not run";
    return T{};
  }
  return f.get();
}

TEST(Runtime, SuccessfulJobHandsItsValueToTheContinuation) {
  Runtime rt(2);
  std::promise<Result<std::string>> done;
  auto got = done.get_future();
  rt.spawn_blocking<std::string>([] { return std::string("value"); },
                                 [&](Result<std::string> r) { done.set_value(std::move(r)); });
  auto r = await(got);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, "value");
}

TEST(Runtime, JobsOwnFailureTextPassesThroughUnchanged) {
  Runtime rt(2);
  std::promise<Result<int>> done;
  auto got = done.get_future();
  // The job's own value type is Result<int>, so the continuation sees Result<Result<int>>. The
  // outer layer succeeds and carries the inner failure untouched, not rewritten into the "task N"
  // form.
  rt.spawn_blocking<Result<int>>([]() -> Result<int> { return fail("нет такого файла"); },
                                 [&](Result<Result<int>> r) {
                                   ASSERT_TRUE(r.has_value());
                                   done.set_value(std::move(*r));
                                 });
  auto r = await(got);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "нет такого файла");
}

TEST(Runtime, ThrowingJobReportsItselfByTheNumberSpawnGave) {
  struct Case {
    std::string name;
    std::function<int()> job;
    std::string tail;  // after "task N"
  };
  const std::vector<Case> cases = {
      {"runtime_error", []() -> int { throw std::runtime_error("x"); }, R"( panicked with message "x")"},
      {"message with quotes", []() -> int { throw std::logic_error("bad \"id\"\n"); },
       R"( panicked with message "bad \"id\"\n")"},
      {"not an exception class", []() -> int { throw 42; }, " panicked"},
  };
  Runtime rt(2);
  for (const auto& c : cases) {
    std::promise<Result<int>> done;
    auto got = done.get_future();
    // The id that spawn_blocking returns is what the failure text must contain, e.g. "task 5
    // panicked with message \"x\"" for id 5.
    std::uint64_t id = rt.spawn_blocking<int>(c.job, [&](Result<int> r) { done.set_value(std::move(r)); });
    auto r = await(got);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), "task " + std::to_string(id) + c.tail) << c.name;
  }

  // The runtime stays usable after a job failed.
  std::promise<Result<int>> done;
  auto got = done.get_future();
  rt.spawn_blocking<int>([] { return 7; }, [&](Result<int> r) { done.set_value(std::move(r)); });
  auto r = await(got);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 7);
}

TEST(Runtime, ErrorMatchesTheTaskFormForAThrowingJob) {
  Runtime rt(1);
  std::promise<std::string> done;
  auto got = done.get_future();
  std::uint64_t id = rt.spawn_blocking<int>([]() -> int { throw std::runtime_error("x"); },
                                            [&](Result<int> r) { done.set_value(r ? "ok" : r.error()); });
  std::string text = await(got);
  std::smatch m;
  // The regex captures the number so it can be compared with the returned id instead of a fixed
  // value.
  ASSERT_TRUE(std::regex_match(text, m, std::regex(R"(task (\d+) panicked with message "x")"))) << text;
  EXPECT_EQ(std::stoull(m[1].str()), id);
}

TEST(Runtime, NumbersStrictlyIncreaseAcrossTasksAndJobs) {
  Runtime rt(2);
  std::vector<std::uint64_t> ids;
  std::atomic<int> finished{0};
  // With i % 3, the 20 spawns split 7, 7 and 6 across the three kinds, so the check below shows
  // that all kinds draw from one increasing sequence.
  for (int i = 0; i < 20; ++i) {
    switch (i % 3) {
      case 0:
        ids.push_back(rt.spawn([&] { ++finished; }));
        break;
      case 1:
        ids.push_back(rt.spawn_blocking<int>([] { return 1; }, [&](Result<int>) { ++finished; }));
        break;
      case 2:
        ids.push_back(rt.spawn_blocking_detached([&] { ++finished; }));
        break;
    }
  }
  ASSERT_GE(ids.front(), 1u);
  for (std::size_t i = 1; i < ids.size(); ++i) EXPECT_LT(ids[i - 1], ids[i]) << i;

  // spawn and spawn_blocking_detached give nothing to wait on, so the counter is polled until it
  // reaches 20 or ten seconds pass.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (finished < 20 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(finished.load(), 20);
}

TEST(Runtime, ThrowingTaskIsContained) {
  Runtime rt(1);
  // With a single worker, the second task can only run if the first one's throw did not take that
  // worker down.
  rt.spawn([] { throw std::runtime_error("task fault"); });
  std::promise<int> done;
  auto got = done.get_future();
  rt.spawn([&] { done.set_value(1); });
  EXPECT_EQ(await(got), 1);
}

TEST(Runtime, JobsRunWhileOthersBlock) {
  // A job that waits on a second one must not starve it: the blocking pool grows on demand.
  Runtime rt(1);
  std::promise<void> release;
  // share() gives a copyable handle, which the job captures by value.
  auto released = release.get_future().share();
  std::promise<Result<int>> first_done;
  auto first = first_done.get_future();
  rt.spawn_blocking<int>(
      [released] {
        released.wait();
        return 1;
      },
      [&](Result<int> r) { first_done.set_value(std::move(r)); });
  // This job runs while the first is blocked on `released`. If it could not get a thread of its
  // own, the first job would never finish and await would time out.
  rt.spawn_blocking_detached([&] { release.set_value(); });
  auto r = await(first);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 1);
}

}  // namespace
}  // namespace kestrune::shell
