/*
 * Tests the poisoning rule of Guarded and RwGuarded. An exception escaping a function that could
 * change the held value reaches the caller unchanged, and every later with, read, write, copy or
 * set then throws InternalFault naming the holder. A throwing reader only had a const view, so it
 * poisons nothing. Four threads share one counter to check that holders never run at the same
 * time.
 */
#include "shell/guarded.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kestrune::shell {
namespace {

TEST(Guarded, HolderThatThrowsPoisonsEveryLaterUse) {
  Guarded<std::vector<int>> g("sessions", {1, 2});
  EXPECT_EQ(g.with([](std::vector<int>& v) { return v.size(); }), 2u);
  EXPECT_FALSE(g.poisoned());

  // The holder's own exception reaches the holder unchanged.
  EXPECT_THROW(g.with([](std::vector<int>& v) -> int {
    // The pushed 3 stays in the vector, which is why the value can no longer be trusted.
    v.push_back(3);  // a half-made change
    throw std::runtime_error("holder failed");
  }),
               std::runtime_error);
  EXPECT_TRUE(g.poisoned());

  EXPECT_THROW(g.with([](std::vector<int>&) { return 0; }), InternalFault);
  EXPECT_THROW(g.copy(), InternalFault);
  EXPECT_THROW(g.set({}), InternalFault);
  // Never repaired: it stays poisoned after failing users too.
  EXPECT_THROW(g.with([](std::vector<int>&) {}), InternalFault);
  try {
    g.with([](std::vector<int>&) {});
    ADD_FAILURE() << "a poisoned holder ran";
  } catch (const InternalFault& f) {
    // The fault text carries the name given at construction, here "sessions".
    EXPECT_NE(std::string(f.what()).find("sessions"), std::string::npos) << f.what();
  }
}

TEST(Guarded, HoldersDoNotOverlap) {
  Guarded<long> g("counter", 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // The read and the write are separate steps, so any overlap between holders would lose
      // increments and leave the total below 4 × 20000 = 80000.
      for (int i = 0; i < 20000; ++i) g.with([](long& v) { v = v + 1; });
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(g.copy(), 80000);
}

TEST(RwGuarded, WriterThatThrowsPoisonsReadersAndWriters) {
  RwGuarded<std::string> g("config", "old");
  EXPECT_THROW(g.write([](std::string& s) -> int {
    s = "half";
    throw std::runtime_error("writer failed");
  }),
               std::runtime_error);
  EXPECT_THROW(g.read([](const std::string& s) { return s; }), InternalFault);
  EXPECT_THROW(g.write([](std::string&) {}), InternalFault);
  EXPECT_THROW(g.copy(), InternalFault);
  EXPECT_THROW(g.set("new"), InternalFault);
}

TEST(RwGuarded, ReaderThatThrowsLeavesTheValueUsable) {
  // A reader cannot have changed anything, so its failure is its own.
  RwGuarded<std::string> g("config", "value");
  EXPECT_THROW(g.read([](const std::string&) -> int { throw std::runtime_error("reader failed"); }),
               std::runtime_error);
  EXPECT_EQ(g.copy(), "value");
  g.set("next");
  EXPECT_EQ(g.read([](const std::string& s) { return s; }), "next");
}

}  // namespace
}  // namespace kestrune::shell
