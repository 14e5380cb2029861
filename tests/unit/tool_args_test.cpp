// The argument readers every tool uses, the clipping of long outputs and the lookup that prefers a
// prepared copy in the session's sandbox.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "session/review.hpp"
#include "test_support.hpp"
#include "tools/mod/args.hpp"

namespace kestrune::tools {
namespace {

using json::Json;
namespace stdfs = std::filesystem;

TEST(ToolArgs, OptionalStringIsNoneWhenBlankOrNotAString) {
  struct Case {
    Json args;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {{{"k", "a"}}, "a"},
      {{{"k", " a "}}, " a "},  // untrimmed
      {{{"k", "  "}}, std::nullopt},
      {{{"k", "\u00a0\t\n"}}, std::nullopt},  // Unicode white space only
      {{{"k", ""}}, std::nullopt},
      {{{"k", 5}}, std::nullopt},
      {{{"k", nullptr}}, std::nullopt},
      {{{"other", "a"}}, std::nullopt},
      {Json::array({"k"}), std::nullopt},
      {Json("k"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(arg_opt_str(c.args, "k"), c.want) << c.args.dump();
}

TEST(ToolArgs, RequiredStringTakesAnyStringAndNamesTheMissingKey) {
  struct Case {
    Json args;
    std::optional<std::string> want;  // none: the missing-argument error
  };
  const Case cases[] = {
      {{{"path", ""}}, ""},
      {{{"path", "  "}}, "  "},
      {{{"path", "a/b"}}, "a/b"},
      {{{"path", 1}}, std::nullopt},
      {{{"path", Json::array()}}, std::nullopt},
      {Json::object(), std::nullopt},
      {Json(nullptr), std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = arg_str(c.args, "path");
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.args.dump();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << c.args.dump();
      EXPECT_EQ(got.error(), "нет параметра `path`");
    }
  }
}

TEST(ToolArgs, IntegerFromNumberOrDigits) {
  struct Case {
    Json value;
    std::optional<std::uint64_t> want;
  };
  const Case cases[] = {
      {5, 5},
      {0, 0},
      {"5", 5},
      {" +12 ", 12},
      {"007", 7},
      {"18446744073709551615", 18446744073709551615ull},
      {Json(18446744073709551615ull), 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"-3", std::nullopt},
      {-3, std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"++1", std::nullopt},
      {"1.5", std::nullopt},
      {1.5, std::nullopt},
      {2.0, std::nullopt},  // a fraction as stored, even when whole
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"1 2", std::nullopt},
      {"١٢", std::nullopt},  // digits of another script
      {true, std::nullopt},
      {nullptr, std::nullopt},
      {Json::array({1}), std::nullopt},
      {Json::object(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(arg_int(Json{{"n", c.value}}, "n"), c.want) << c.value.dump();
  EXPECT_EQ(arg_int(Json::object(), "n"), std::nullopt);
  EXPECT_EQ(arg_int(Json::array({5}), "n"), std::nullopt);
}

TEST(ToolArgs, ClipCountsCharactersAndNotesWhatWasLeftOut) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string want;
  };
  const std::string a6000(6000, 'a');
  const Case cases[] = {
      {a6000, 6000, a6000},
      {a6000 + "b", 6000, a6000 + "\n…[обрезано: ещё 1 символов]"},
      {"привет", 3, "при\n…[обрезано: ещё 3 символов]"},
      {"привет", 6, "привет"},
      {"", 0, ""},
      {"ab", 0, "\n…[обрезано: ещё 2 символов]"},
      {"😀😀x", 1, "😀\n…[обрезано: ещё 2 символов]"},
  };
  for (const auto& c : cases) EXPECT_EQ(clip_output(c.text, c.limit), c.want) << c.text.substr(0, 20);
}

class SandboxFirst : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = stdfs::canonical(dir_.path());
    context_ = session::WorkspaceContext{root_, {}, std::string("s1")};
    stdfs::create_directories(root_ / "docs");
    testing::spit(root_ / "docs" / "both.txt", "workspace");
    testing::spit(root_ / "docs" / "only.txt", "workspace");
    auto copy = session::sandbox_path(context_, "docs/both.txt");
    stdfs::create_directories(copy.parent_path());
    testing::spit(copy, "prepared");
    testing::spit(session::sandbox_path(context_, "docs/new.txt"), "prepared");
  }

  testing::TempDir dir_;
  stdfs::path root_;
  session::WorkspaceContext context_;
};

TEST_F(SandboxFirst, PrefersThePreparedCopyAndFallsBackToTheCheckedPath) {
  struct Case {
    std::string rel;
    std::optional<std::pair<stdfs::path, bool>> want;
  };
  const Case cases[] = {
      {"docs/both.txt", std::pair{session::sandbox_path(context_, "docs/both.txt"), true}},
      {"docs/new.txt", std::pair{session::sandbox_path(context_, "docs/new.txt"), true}},
      {"docs/only.txt", std::pair{root_ / "docs" / "only.txt", false}},
      {"", std::pair{root_, false}},  // the workspace itself, never the sandbox's out folder
      {"docs/missing.txt", std::nullopt},
      {"docs/../docs/only.txt", std::nullopt},  // refused by the path rules: none, not an error
      {".kestrune/config", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = resolve_sandbox_first(context_, c.rel);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.rel;
    if (!got) continue;
    EXPECT_EQ(stdfs::path(got->path).lexically_normal(), c.want->first.lexically_normal()) << c.rel;
    EXPECT_EQ(got->from_sandbox, c.want->second) << c.rel;
  }
}

}  // namespace
}  // namespace kestrune::tools
