#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "test_support.hpp"
#include "workspace/import.hpp"

namespace kestrune::workspace {
namespace {

namespace stdfs = std::filesystem;
using kestrune::testing::names_in;
using kestrune::testing::slurp;
using kestrune::testing::spit;
using kestrune::testing::TempDir;

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(SanitizeFileName, KeepsASafeNameWithinTheCaps) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"report.pdf", "report.pdf"},
      {"..\\x:y?.png", "xy.png"},
      {"dir/sub\\name.txt", "name.txt"},
      {"...", "clipboard.bin"},
      {"", "clipboard.bin"},
      {" \t. .", " "},
      {"  .hidden.  ", "hidden"},
      {"a\x01"
       "b\u0085c\u00a0d<>|*\"e",
       "abc\u00a0de"},
      {"\xff\xfe.txt", "\uFFFD\uFFFD.txt"},
      // 120 characters at most; the cut comes after trimming, so the name may end in a blank.
      {repeat("я", 130), repeat("я", 120)},
      {repeat("x", 119) + " yz", repeat("x", 119) + " "},
      // And 255 bytes at most, cut between characters.
      {repeat("€", 100), repeat("€", 85)},
      {repeat("😀", 100), repeat("😀", 63)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(sanitize_file_name(c.in), c.want);
  }
}

TEST(InboxCandidate, AddsTheCounterBeforeTheLastExtension) {
  EXPECT_EQ(inbox_candidate("report.pdf", 0), "report.pdf");
  EXPECT_EQ(inbox_candidate("report.pdf", 1), "report-1.pdf");
  EXPECT_EQ(inbox_candidate("archive.tar.gz", 1), "archive.tar-1.gz");
  EXPECT_EQ(inbox_candidate("README", 12), "README-12");
  EXPECT_EQ(inbox_candidate(".bashrc", 2), ".bashrc-2");
}

TEST(InboxCandidate, NeverExceedsANameOf255BytesNorSplitsACharacter) {
  const std::vector<std::string> names = {
      repeat("a", 251) + ".txt", repeat("€", 83) + ".txt", repeat("€", 85),
      "a." + repeat("e", 253),   "x." + repeat("ж", 126),
  };
  for (const auto& name : names) {
    ASSERT_LE(name.size(), kMaxNameBytes);
    for (std::uint64_t n : {0ull, 1ull, 9ull, 10ull, 12345ull, 18446744073709551615ull}) {
      std::string c = inbox_candidate(name, n);
      SCOPED_TRACE(c);
      EXPECT_LE(c.size(), kMaxNameBytes);
      EXPECT_TRUE(fs::valid_utf8(c));
      if (n > 0) {
        EXPECT_NE(c.find("-" + std::to_string(n)), std::string::npos);
      }
    }
  }
  EXPECT_EQ(inbox_candidate(repeat("a", 251) + ".txt", 12), repeat("a", 248) + "-12.txt");
  EXPECT_EQ(inbox_candidate(repeat("€", 83) + ".txt", 10), repeat("€", 82) + "-10.txt");
}

class Import : public ::testing::Test {
 protected:
  void SetUp() override {
    base = stdfs::canonical(tmp.path());
    w = base / "ws";
    stdfs::create_directories(w / "docs");
    stdfs::create_directories(w / ".kestrune/out/docs");
    stdfs::create_directories(w / ".kestrune/sessions/S/out");
    stdfs::create_directories(base / "outside");
    context.root = w;
  }

  TempDir tmp;
  stdfs::path base, w;
  session::WorkspaceContext context;
};

TEST_F(Import, NamesFilesInsideAndCopiesFilesOutside) {
  spit(w / "docs/a.txt", "inside");
  spit(w / ".kestrune/out/docs/b.txt", "prepared");
  spit(w / ".kestrune/sessions/S/out/c.txt", "other sandbox");
  spit(base / "outside/report.pdf", "pdf");
  spit(base / "outside/archive.tar.gz", "tgz");
  stdfs::create_directories(w / "inbox");
  spit(w / "inbox/archive.tar.gz", "taken");

  auto r = import_files(
      context,
      {(w / "docs/a.txt").string(), (base / "outside/report.pdf").string(), (w / "docs/a.txt").string(),
       (w / ".kestrune/out/docs/b.txt").string(), (w / ".kestrune/sessions/S/out/c.txt").string(),
       (base / "outside/archive.tar.gz").string(), (base / "outside/report.pdf").string()});
  EXPECT_EQ(r.files, (std::vector<std::string>{"docs/a.txt", "inbox/report.pdf", "docs/b.txt", "inbox/c.txt",
                                               "inbox/archive.tar-1.gz"}));
  EXPECT_TRUE(r.errors.empty());
  EXPECT_EQ(slurp(w / "inbox/report.pdf"), "pdf");
  EXPECT_EQ(slurp(w / "inbox/archive.tar-1.gz"), "tgz");
  EXPECT_EQ(slurp(w / "inbox/archive.tar.gz"), "taken");

  // A second call finds the name taken.
  r = import_files(context, {(base / "outside/report.pdf").string()});
  EXPECT_EQ(r.files, std::vector<std::string>{"inbox/report-1.pdf"});
}

TEST_F(Import, EachFailureIsOneEntryAndTheOthersGoOn) {
  spit(base / "outside/ok.txt", "ok");
  auto r = import_files(context, {(base / "outside/missing.txt").string(), (base / "outside").string() + "/",
                                  (base / "outside/ok.txt").string(), "/"});
  EXPECT_EQ(r.files, std::vector<std::string>{"inbox/ok.txt"});
  EXPECT_EQ(r.errors, (std::vector<std::string>{"missing.txt — Нет такого файла или папки (os error 2)",
                                                "outside — можно приложить только файл",
                                                " — можно приложить только файл"}));
}

TEST_F(Import, ALongNameIsShortenedRatherThanFailing) {
  const std::string name = repeat("€", 85);  // 255 bytes, the longest name Linux allows
  spit(base / "outside" / name, "1");
  auto first = import_files(context, {(base / "outside" / name).string()});
  auto second = import_files(context, {(base / "outside" / name).string()});
  ASSERT_TRUE(first.errors.empty() && second.errors.empty());
  EXPECT_EQ(first.files, std::vector<std::string>{"inbox/" + name});
  EXPECT_EQ(second.files, std::vector<std::string>{"inbox/" + repeat("€", 84) + "-1"});
}

TEST_F(Import, AnInboxThatIsALinkOutOfTheWorkspaceIsRefused) {
  stdfs::create_directory_symlink(base / "outside", w / "inbox");
  spit(base / "elsewhere.txt", "x");
  auto r = import_files(context, {(base / "elsewhere.txt").string()});
  // The path rules' text first, then the inbox's place, where it leads and its way out.
  const std::string said = "Путь через ссылку выходит за подключённую папку. Папка вложений inbox: «" +
                           (w / "inbox").string() + "» — ссылка, которая ведёт за рабочую папку, в «" +
                           stdfs::canonical(base / "outside").string() + "»";
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_TRUE(r.errors[0].starts_with("elsewhere.txt — " + said)) << r.errors[0];
  EXPECT_NE(r.errors[0].find("Уберите ссылку в корзину"), std::string::npos) << r.errors[0];
  EXPECT_FALSE(stdfs::exists(base / "outside/elsewhere.txt"));
  auto pasted = save_inbox_bytes(context, "x.txt", {});
  EXPECT_TRUE(pasted.error().starts_with(said)) << pasted.error();
}

TEST_F(Import, PastedBytesAreCappedAt64MiBAndNeedAWorkspace) {
  config::Config config;
  config.workspace = w.string();
  std::vector<std::uint8_t> data(kMaxPastedBytes, 7);
  EXPECT_EQ(import_pasted_bytes(config, "big.bin", data).value(), "inbox/big.bin");
  EXPECT_EQ(stdfs::file_size(w / "inbox/big.bin"), kMaxPastedBytes);
  data.push_back(7);
  const std::string too_big = "Файл больше 64 МБ — приложите его кнопкой со скрепкой";
  EXPECT_EQ(import_pasted_bytes(config, "big.bin", data).error(), too_big);
  config.workspace = (base / "missing").string();
  EXPECT_EQ(import_pasted_bytes(config, "big.bin", data).error(), too_big);
  EXPECT_EQ(import_pasted_bytes(config, "a.bin", std::vector<std::uint8_t>{1}).error(),
            "Рабочая папка Kestrune не выбрана или недоступна");
  EXPECT_EQ(names_in(w / "inbox"), (std::set<std::string>{"big.bin"}));
}

TEST_F(Import, PastedNamesAreMadeSafeAndUnique) {
  const std::vector<std::uint8_t> bytes{'h', 'i'};
  EXPECT_EQ(save_inbox_bytes(context, "..\\x:y?.png", bytes).value(), "inbox/xy.png");
  EXPECT_EQ(save_inbox_bytes(context, "xy.png", bytes).value(), "inbox/xy-1.png");
  EXPECT_EQ(save_inbox_bytes(context, "...", bytes).value(), "inbox/clipboard.bin");
  EXPECT_EQ(save_inbox_bytes(context, "", bytes).value(), "inbox/clipboard-1.bin");
  EXPECT_EQ(slurp(w / "inbox/xy-1.png"), "hi");
}

TEST(ImportResultValue, KeepsFilesBeforeErrors) {
  EXPECT_EQ(json::dump(import_result_value({})), R"({"files":[],"errors":[]})");
}

}  // namespace
}  // namespace kestrune::workspace
