// The context window of a run and the token estimate of its requests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "context/estimate.hpp"

namespace kestrune::context {
namespace {

using json::Json;

// The expected numbers fit a cost of ceil(bytes / 3) + 8 per message in its compact JSON form,
// summed over both lists: 30 bytes gives 10 + 8 = 18 and 31 bytes gives 11 + 8 = 19.
TEST(Estimate, ByteLengthOfCompactJson) {
  // {"content":"xxxxxx","role":"user"} with the right number of x's gives 30 and 31 bytes.
  auto message = [](std::size_t bytes) {
    // The dump size with empty content is the fixed overhead, so padding with bytes - base x's
    // (which need no escaping) hits the requested size exactly; bytes must be at least base.
    Json m = {{"content", ""}, {"role", "user"}};
    std::size_t base = json::dump(m).size();
    m["content"] = std::string(bytes - base, 'x');
    return m;
  };
  EXPECT_EQ(json::dump(message(30)).size(), 30u);
  EXPECT_EQ(estimate_tokens({message(30)}, {}), 18u);
  EXPECT_EQ(estimate_tokens({message(31)}, {}), 19u);
  // Two empty lists cost nothing; the 8 is added per message, not per call.
  EXPECT_EQ(estimate_tokens({}, {}), 0u);
  // The second list is costed like the first and added: 18 + 19 = 37.
  EXPECT_EQ(estimate_tokens({message(30)}, {message(31)}), 37u);
  // Non-ASCII characters count as their UTF-8 bytes, not escaped.
  EXPECT_EQ(estimate_tokens({Json("ж")}, {}), (4u + 2u) / 3u + 8u);
}

// Every case fits a reserve of one eighth of the window held between 1024 and 8192, with the
// threshold floored at zero: 4096 / 8 = 512 is raised to 1024, giving 3072; 200000 / 8 is capped
// at 8192; 1000 - 1024 stops at 0.
TEST(Estimate, Thresholds) {
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> cases = {
      {32768, 28672}, {8192, 7168}, {4096, 3072}, {200000, 191808}, {1000, 0}, {4000000, 3991808}};
  for (auto [w, t] : cases) EXPECT_EQ(compaction_threshold(w), t) << w;
}

TEST(Estimate, ScaledEstimateAndBudget) {
  // The factor is in hundredths and the result rounds up: 1001 × 1.33 = 1331.33 becomes 1332.
  EXPECT_EQ(scaled_estimate(1001, 133), 1332u);
  EXPECT_EQ(scaled_estimate(1000, 100), 1000u);
  EXPECT_EQ(compaction_budget(28672, 100), 28672u);
  // The budget divides by the factor: 28672 × 100 / 400 = 7168.
  EXPECT_EQ(compaction_budget(28672, 400), 7168u);
}

TEST(Estimate, FactorOnlyRisesAndStopsAt400) {
  struct Case {
    std::uint64_t k;
    std::optional<Json> usage;
    std::uint64_t raw;
    std::uint64_t expected;
  };
  // The new factor is ceil(100 × prompt_tokens / raw), kept only when higher than k and capped at
  // 400; a missing, null, zero, negative, fractional or string count, or a raw of 0, leaves k as
  // it is.
  const std::vector<Case> cases = {
      {100, Json{{"prompt_tokens", 50000}}, 10000, 400},
      {400, Json{{"prompt_tokens", 20000}}, 10000, 400},
      {100, Json{{"prompt_tokens", 1330}}, 1000, 133},
      {100, Json{{"prompt_tokens", 1001}}, 1000, 101},  // rounded up
      {150, Json{{"prompt_tokens", 1000}}, 1000, 150},
      {100, std::nullopt, 1000, 100},
      {100, Json(nullptr), 1000, 100},
      {100, Json{{"prompt_tokens", 0}}, 1000, 100},
      {100, Json{{"prompt_tokens", -5}}, 1000, 100},
      {100, Json{{"prompt_tokens", 12.5}}, 1000, 100},
      {100, Json{{"prompt_tokens", "900"}}, 1000, 100},
      {100, Json{{"prompt_tokens", 5000}}, 0, 100},
      {100, Json{{"prompt_tokens", 999999999}}, 2500000, 400},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(update_factor(c.k, c.usage, c.raw), c.expected)
        << (c.usage ? c.usage->dump() : "none") << " raw " << c.raw;
  }
}

// A provider whose model list and catalog are counted, on a clock the test moves.
struct FakeSources {
  // Call counts let tests tell a cached answer from a fresh fetch.
  int model_calls = 0;
  int catalog_calls = 0;
  Json models = Json::object();
  // Left empty, no catalog is available as a second source.
  std::optional<Json> catalog;
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point() + std::chrono::hours(1);

  WindowSources sources() {
    WindowSources s;
    s.fetch_models = [this](const std::string&, const std::string&,
                            std::chrono::milliseconds) -> Result<Json> {
      ++model_calls;
      return models;
    };
    s.fetch_ulvo_chat_models = [this](const std::string&) {
      ++catalog_calls;
      return catalog;
    };
    // Tests move `now` forward to age cache entries without waiting.
    s.now = [this] { return now; };
    return s;
  }
};

class Window : public ::testing::Test {
 protected:
  // The window cache is shared state, so it is emptied around every test to stop entries leaking
  // between them.
  void SetUp() override { clear_model_window_cache(); }
  void TearDown() override { clear_model_window_cache(); }
};

config::Provider provider(std::string base, std::string model) {
  config::Provider p;
  p.base_url = std::move(base);
  p.model = std::move(model);
  return p;
}

TEST_F(Window, ConfiguredWindowsOnlyInsideTheRange) {
  FakeSources fake;
  fake.models = {{"data", Json::array({{{"id", "m"}, {"context_length", 65536u}}})}};
  struct Case {
    std::uint64_t configured;
    std::uint64_t expected;
  };
  // Only configured windows from 4096 to 4000000 are used; 3000 and 5000000 fall back to the
  // fetched 65536.
  for (auto c : {Case{4096, 4096}, Case{4000000, 4000000}, Case{3000, 65536}, Case{5000000, 65536}}) {
    // Each case uses the same address and model, so the cache is emptied to make it resolve
    // afresh.
    clear_model_window_cache();
    auto p = provider("http://x/v1", "m");
    p.context_windows[" m "] = 1;  // keys are matched against the trimmed model id
    p.context_windows["m"] = c.configured;
    p.model = " m ";
    EXPECT_EQ(resolve_context_window(p, fake.sources()), c.expected) << c.configured;
  }
}

// Surrounding spaces, a trailing slash and a /chat/completions suffix are dropped from the
// address, and spaces from the model, so both calls share one entry.
TEST_F(Window, OneCacheEntryPerNormalizedAddressForFiveMinutes) {
  FakeSources fake;
  fake.models = {{"data", Json::array({{{"id", "m"}, {"max_model_len", 131072u}}})}};
  EXPECT_EQ(resolve_context_window(provider("  http://x/v1/chat/completions/ ", "m"), fake.sources()),
            131072u);
  EXPECT_EQ(resolve_context_window(provider("http://x/v1", " m"), fake.sources()), 131072u);
  EXPECT_EQ(fake.model_calls, 1);
  // At 299 seconds the entry still answers; at 300 it has expired and the list is fetched again.
  fake.now += std::chrono::seconds(299);
  EXPECT_EQ(resolve_context_window(provider("http://x/v1", "m"), fake.sources()), 131072u);
  EXPECT_EQ(fake.model_calls, 1);
  fake.now += std::chrono::seconds(1);
  resolve_context_window(provider("http://x/v1", "m"), fake.sources());
  EXPECT_EQ(fake.model_calls, 2);
}

TEST_F(Window, AFallbackIsCachedToo) {
  FakeSources fake;
  // With no model listed, the result is the 32768 default.
  EXPECT_EQ(resolve_context_window(provider("http://x/v1", "m"), fake.sources()), 32768u);
  EXPECT_EQ(resolve_context_window(provider("http://x/v1", "m"), fake.sources()), 32768u);
  EXPECT_EQ(fake.model_calls, 1);
}

TEST_F(Window, EmptyModelOrAddressAsksNobodyAndCachesNothing) {
  FakeSources fake;
  // A blank model or an address that is only a slash skips both sources.
  EXPECT_EQ(resolve_context_window(provider("http://x/v1", "  "), fake.sources()), 32768u);
  EXPECT_EQ(resolve_context_window(provider(" / ", "m"), fake.sources()), 32768u);
  EXPECT_EQ(fake.model_calls, 0);
  EXPECT_EQ(fake.catalog_calls, 0);
}

TEST_F(Window, ModelIdsMatchExactlyAndTheCatalogIsTheSecondSource) {
  FakeSources fake;
  fake.models = {
      {"data", {{{"id", "M"}, {"context_length", 65536u}}, {{"id", "m"}, {"context_length", 100u}}}}};
  fake.catalog = Json{{"models", Json::array({{{"id", "m"}, {"context_label", "128K"}}})}};
  EXPECT_EQ(resolve_context_window(provider("http://x/v1", "m"), fake.sources()), 128000u);
  EXPECT_EQ(fake.catalog_calls, 1);
}

TEST_F(Window, SmallestOfTheKnownKeys) {
  FakeSources fake;
  fake.models = {
      {"data", Json::array({{{"id", "m"}, {"context_length", 65536u}, {"meta", {{"n_ctx", 8192u}}}}})}};
  // When several known keys give a size, the smallest wins.
  EXPECT_EQ(resolve_context_window(provider("http://x/v1", "m"), fake.sources()), 8192u);
}

}  // namespace
}  // namespace kestrune::context
