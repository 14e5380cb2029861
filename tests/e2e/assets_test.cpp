// The page from the embedded assets, and file previews on their own listener.
#include <gtest/gtest.h>

#include <fstream>

#include "e2e/harness.hpp"

namespace kestrune::e2e {
namespace {

TEST(Assets, PageComesFromTheEmbeddedBuild) {
  Kestrune app;
  auto cl = app.client();
  auto page = cl.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("<title>Kestrune</title>"), std::string::npos);
  std::string csp = page->get_header_value("Content-Security-Policy");
  EXPECT_NE(csp.find("default-src 'self'"), std::string::npos);
  EXPECT_NE(csp.find("object-src 'none'"), std::string::npos);
  // A client that takes Brotli gets the stored bytes.
  auto br = cl.Get("/index.html", {{"Accept-Encoding", "gzip, br"}});
  ASSERT_TRUE(br);
  EXPECT_EQ(br->get_header_value("Content-Encoding"), "br");
  EXPECT_EQ(cl.Get("/assets/missing.js")->status, 404);
}

TEST(Assets, PreviewsServeOnlyFilesInsideTheScope) {
  TempDir root;
  auto ws = root.path() / "ws";
  stdfs::create_directories(ws / "docs");
  std::ofstream(ws / "docs" / "a.txt") << "0123456789";
  std::ofstream(ws / "page.html") << "<p>x</p>";
  std::ofstream(root.path() / "secret.txt") << "secret";
  stdfs::create_symlink(root.path() / "secret.txt", ws / "link.txt");
  Kestrune app({.config_text = Json{{"workspace", ws.string()}}.dump()});

  auto boot = app.client().Get("/bootstrap", app.auth());
  ASSERT_TRUE(boot);
  std::string base = Json::parse(boot->body)["asset_base"];
  std::smatch m;
  ASSERT_TRUE(std::regex_match(base, m, std::regex(R"(http://127\.0\.0\.1:(\d+)(/[0-9a-f]{64}/))")));
  httplib::Client assets("127.0.0.1", std::stoi(m[1]));
  std::string prefix = m[2];

  auto file = assets.Get(prefix + encode_component((ws / "docs" / "a.txt").string()));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->status, 200);
  EXPECT_EQ(file->body, "0123456789");
  EXPECT_EQ(file->get_header_value("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(file->get_header_value("Cache-Control"), "no-store");
  EXPECT_EQ(file->get_header_value("Content-Type").rfind("text/plain", 0), 0u);

  auto part = assets.Get(prefix + encode_component((ws / "docs" / "a.txt").string()), {{"Range", "bytes=2-4"}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, "234");

  auto html = assets.Get(prefix + encode_component((ws / "page.html").string()));
  ASSERT_TRUE(html);
  EXPECT_EQ(html->get_header_value("Content-Security-Policy"), "sandbox allow-scripts allow-popups allow-forms");

  const std::vector<std::pair<const char*, std::string>> refused = {
      {"outside the scope", prefix + encode_component((root.path() / "secret.txt").string())},
      {"through ..", prefix + encode_component((ws / ".." / "secret.txt").string())},
      {"a link out", prefix + encode_component((ws / "link.txt").string())},
      {"a folder", prefix + encode_component((ws / "docs").string())},
      {"a missing file", prefix + encode_component((ws / "none.txt").string())},
      {"no token", "/" + encode_component((ws / "docs" / "a.txt").string())},
      {"wrong token", "/" + std::string(64, '0') + "/" + encode_component((ws / "docs" / "a.txt").string())},
  };
  for (const auto& [name, path] : refused) {
    SCOPED_TRACE(name);
    auto res = assets.Get(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
    EXPECT_EQ(res->body.find("secret"), std::string::npos);
  }
}

TEST(Assets, ScopeFollowsTheConfiguration) {
  TempDir root;
  auto ws = root.path() / "ws", p1 = root.path() / "p1";
  stdfs::create_directories(ws);
  stdfs::create_directories(p1);
  std::ofstream(p1 / "x.txt") << "x";
  Json cfg = {{"workspace", ws.string()}, {"project_folders", {{{"id", "p1"}, {"path", p1.string()}}}}};
  Kestrune app({.config_text = cfg.dump()});
  std::string base = Json::parse(app.client().Get("/bootstrap", app.auth())->body)["asset_base"];
  std::smatch m;
  ASSERT_TRUE(std::regex_match(base, m, std::regex(R"(http://127\.0\.0\.1:(\d+)(/[0-9a-f]{64}/))")));
  httplib::Client assets("127.0.0.1", std::stoi(m[1]));
  std::string url = std::string(m[2]) + encode_component((p1 / "x.txt").string());
  EXPECT_EQ(assets.Get(url)->status, 200);
  // Disconnecting the folder takes it out of the scope at once.
  cfg["project_folders"] = Json::array();
  ASSERT_TRUE(app.invoke("save_config", {{"config", cfg}}).ok);
  EXPECT_EQ(assets.Get(url)->status, 404);
}

}  // namespace
}  // namespace kestrune::e2e
