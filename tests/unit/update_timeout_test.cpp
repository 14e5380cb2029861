// The updater's network limit: 20 s, which only a program started with its test hooks lets a test
// lengthen (a test that holds the feed or the package until the page shows a state).
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "update/update.hpp"

namespace kestrune {
namespace {

TEST(UpdateTimeout, IsTwentySecondsUnlessATestStartedWithItsHooksLengthensIt) {
  struct Case {
    std::optional<std::string> value;
    bool test_hooks;
    int ms;
  };
  for (const auto& c : std::vector<Case>{{std::nullopt, true, 20000},
                                         {"600000", true, 600000},
                                         {"long", true, 20000},
                                         {"600000", false, 20000}}) {
    testing::ScopedEnv env(update::kTimeoutVariable, c.value);
    EXPECT_EQ(update::update_settings(c.test_hooks).timeout, std::chrono::milliseconds(c.ms))
        << c.value.value_or("(unset)") << (c.test_hooks ? " with" : " without") << " test hooks";
  }
}

}  // namespace
}  // namespace kestrune
