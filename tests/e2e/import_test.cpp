// Importing picked, dropped and pasted files through the real program.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "e2e/harness.hpp"

namespace kestrune::e2e {
namespace {

class ImportCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = stdfs::canonical(tmp_.path());
    ws_ = base_ / "ws";
    p1_ = base_ / "p1";
    write_text(ws_ / "docs/a.txt", "inside");
    write_text(p1_ / "src/x.txt", "project");
    write_text(base_ / "outside/report.pdf", "pdf");
    Json cfg = {{"workspace", ws_.string()},
                {"project_folders", Json::array({{{"id", "p1"}, {"path", p1_.string()}}})}};
    LaunchOptions options;
    options.config_text = cfg.dump();
    app_ = std::make_unique<Kestrune>(options);
  }

  TempDir tmp_;
  stdfs::path base_, ws_, p1_;
  std::unique_ptr<Kestrune> app_;
};

TEST_F(ImportCommands, CopiesOutsideFilesAndNamesInsideOnes) {
  const std::string report = (base_ / "outside/report.pdf").string();
  auto r = app_->invoke("import_files",
                        {{"paths",
                          {report, (ws_ / "docs/a.txt").string(), report, (p1_ / "src/x.txt").string(),
                           (base_ / "outside/none.txt").string(), (base_ / "outside").string()}}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, (Json{{"files", {"inbox/report.pdf", "docs/a.txt", "@projects/p1/src/x.txt"}},
                           {"errors",
                            {"none.txt — No such file or directory (os error 2)",
                             "outside — можно приложить только файл"}}}));
  EXPECT_EQ(read_text(ws_ / "inbox/report.pdf"), "pdf");

  r = app_->invoke("import_files", {{"paths", {report}}});
  EXPECT_EQ(r.value["files"], Json::array({"inbox/report-1.pdf"}));

  auto res = app_->client().Post("/ipc/import_files", app_->auth(), R"({"paths": []})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, R"({"ok":true,"value":{"files":[],"errors":[]}})");
}

TEST_F(ImportCommands, PastedBytesLandInTheInboxUnderASafeName) {
  auto r = app_->invoke("import_bytes", {{"name", "..\\x:y?.png"}, {"data", {104, 105}}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, "inbox/xy.png");
  EXPECT_EQ(read_text(ws_ / "inbox/xy.png"), "hi");
  EXPECT_EQ(app_->invoke("import_bytes", {{"name", "xy.png"}, {"data", Json::array()}}).value,
            "inbox/xy-1.png");
  EXPECT_EQ(app_->invoke("import_bytes", {{"name", "..."}, {"data", {0}}}).value, "inbox/clipboard.bin");
}

TEST(ImportWithoutWorkspace, RefusesAndTouchesNothing) {
  TempDir tmp;
  stdfs::path file = tmp.path() / "f.txt";
  write_text(file, "f");
  Kestrune app;
  const std::string no_workspace = "рабочая папка Кеструна не выбрана или недоступна";
  EXPECT_EQ(app.invoke("import_files", {{"paths", {file.string()}}}).error, no_workspace);
  EXPECT_EQ(app.invoke("import_bytes", {{"name", "a.txt"}, {"data", {1}}}).error, no_workspace);
  EXPECT_EQ(
      app.invoke("import_files", {{"paths", "x"}}).error,
      "invalid args `paths` for command `import_files`: invalid type: string \"x\", expected a sequence");
}

}  // namespace
}  // namespace kestrune::e2e
