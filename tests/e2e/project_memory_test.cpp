// What the page learns of a connected folder's AGENTS.md: the status names each folder whose file the
// agent does not see, with why, as long as that lasts, so the projects panel can say so beside it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "e2e/harness.hpp"

namespace kestrune::e2e {
namespace {

TEST(ProjectMemory, TheStatusSaysWhichAgentsFileIsLeftOutAndWhyUntilItIsPutRight) {
  TempDir tmp;
  const stdfs::path base = stdfs::canonical(tmp.path());
  const stdfs::path ws = base / "ws", p1 = base / "p1", p2 = base / "p2",
                    outside = base / "outside" / "AGENTS.md";
  stdfs::create_directories(ws);
  write_text(outside, "- СЕКРЕТ\n");
  write_text(p1 / "docs" / "readme.md", "docs");
  stdfs::create_symlink(outside, p1 / "AGENTS.md");
  write_text(p2 / "AGENTS.md", "- \xcf\xf0\xe8\xe2\xe5\xf2\n");  // saved by an old editor in cp1251
  Json cfg = {{"workspace", ws.string()},
              {"project_folders",
               Json::array({{{"id", "p1"}, {"path", p1.string()}}, {{"id", "p2"}, {"path", p2.string()}}})}};
  Kestrune app(LaunchOptions{.config_text = cfg.dump()});

  auto status = app.invoke("get_status");
  ASSERT_TRUE(status.ok) << status.error;
  const std::string prefix = "Агент не читает AGENTS.md этого проекта: ";
  EXPECT_EQ(
      status.value["agents_left_out"],
      Json({{"p1", prefix + "это ссылка, которая ведёт за пределы папки проекта или никуда не ведёт. "
                            "Замените её обычным файлом."},
            {"p2", prefix + "файл не в кодировке UTF-8. Откройте его в текстовом редакторе и сохраните в "
                            "кодировке UTF-8."}}));

  // Put right on disk: the next snapshot names neither folder.
  stdfs::remove(p1 / "AGENTS.md");
  write_text(p1 / "AGENTS.md", "- факт\n");
  write_text(p2 / "AGENTS.md", "- \xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82\n");
  status = app.invoke("get_status");
  ASSERT_TRUE(status.ok) << status.error;
  EXPECT_EQ(status.value["agents_left_out"], Json::object());
  EXPECT_EQ(read_text(outside), "- СЕКРЕТ\n");
}

}  // namespace
}  // namespace kestrune::e2e
