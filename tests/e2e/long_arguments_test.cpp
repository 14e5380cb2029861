// Every command of the page that takes a path, driven as the page drives it with a path far over the
// system's lengths: the dispatcher's reader refuses it before the command's body runs, by its length,
// without showing it back, and nothing is opened or changed. Then every argument the dispatcher's table
// declares, walked from the table itself, with a text far over any limit, the same with a NUL after it,
// and a short one with a NUL: every answer is short.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/dispatcher.hpp"
#include "e2e/harness.hpp"

namespace kestrune::e2e {
namespace {

std::string path_of(std::size_t bytes) {
  std::string out;
  while (out.size() < bytes) {
    if (!out.empty()) out += '/';
    out += std::string(std::min<std::size_t>(100, bytes - out.size()), 'a');
  }
  return out;
}

TEST(LongArguments, EveryPathArgumentIsRefusedAtTheDoorByItsLength) {
  TempDir tmp;
  const stdfs::path ws = stdfs::canonical(tmp.path()) / "ws";
  write_text(ws / "a.txt", "kept");
  LaunchOptions options;
  options.config_text = Json{{"workspace", ws.string()}}.dump();
  Kestrune app(options);
  const std::string rel = path_of(65536);
  const std::string abs = "/" + path_of(65535);
  const std::string refusal =
      "Слишком длинный путь: в нём 65536 байт, а система принимает пути не длиннее 4095 байт. Выбери путь "
      "короче.";
  const std::vector<std::pair<std::string, Json>> calls = {
      {"file_text", {{"rel", rel}}},
      {"file_abs", {{"rel", rel}}},
      {"file_open", {{"rel", rel}}},
      {"file_reveal", {{"rel", rel}}},
      {"file_browser", {{"rel", rel}}},
      {"file_text", {{"rel", rel}, {"listed", true}}},
      {"open_path", {{"path", abs}}},
      {"hidden_entry_clear", {{"path", abs}}},
      {"agent_run", {{"task", "x"}, {"attachments", Json::array({rel})}, {"mode", "agent"}}},
  };
  for (const auto& [name, args] : calls) {
    SCOPED_TRACE(name);
    auto got = app.invoke(name, args);
    ASSERT_FALSE(got.ok);
    EXPECT_EQ(got.error, refusal);
  }
  // A prepared file's address may be longer than the system takes in one path (a script can make
  // one that deep, and it must stay rejectable): only its names are held to their limit, and an
  // address that names nothing is answered as such.
  for (const char* name : {"review_accept", "review_reject"}) {
    SCOPED_TRACE(name);
    auto got = app.invoke(name, {{"items", Json::array({rel})}});
    ASSERT_FALSE(got.ok);
    EXPECT_NE(got.error, refusal);
  }
  EXPECT_EQ(read_text(ws / "a.txt"), "kept");
}

// The arguments for one declared argument set to `value`: a dotted key ("config.skills_dirs") is built
// down, a list where the settings hold one.
Json args_with(const app::DeclaredArg& arg, const std::string& value, const std::string& ws) {
  const std::string key(arg.key);
  if (!arg.inside) return Json{{key, arg.list ? Json::array({value}) : Json(value)}};
  Json config = {{"workspace", ws}};
  const std::string field = key.substr(key.find('.') + 1);
  if (field == "skills_dirs" || field == "enabled_skills") {
    config[field] = Json::array({value});
  } else if (field == "project_folders.path") {
    config["project_folders"] = Json::array({{{"id", "p"}, {"path", value}}});
  } else if (field == "project_folders.id") {
    config["project_folders"] = Json::array({{{"id", value}, {"path", ws}}});
  } else {
    EXPECT_EQ(field.find('.'), std::string::npos) << key << ": no way to build it here";
    config[field] = value;
  }
  return Json{{key.substr(0, key.find('.')), config}};
}

TEST(LongArguments, EveryDeclaredArgumentIsAnsweredShortlyWhateverItHolds) {
  TempDir tmp;
  const stdfs::path ws = stdfs::canonical(tmp.path()) / "ws";
  write_text(ws / "a.txt", "kept");
  LaunchOptions options;
  options.config_text = Json{{"workspace", ws.string()}}.dump();
  Kestrune app(options);
  const std::string long_text = path_of(2u << 20);
  const std::vector<std::pair<std::string, std::string>> values = {
      {"over-long", long_text},
      {"over-long with a NUL", long_text + std::string(1, '\0')},
      {"a NUL", std::string("a\0b", 3)},
  };
  const auto declared = app::declared_args();
  ASSERT_GT(declared.size(), 40u);
  for (const auto& arg : declared) {
    for (const auto& [what, value] : values) {
      SCOPED_TRACE(std::string(arg.command) + " " + std::string(arg.key) + ": " + what);
      auto got = app.invoke(std::string(arg.command), args_with(arg, value, ws.string()));
      const std::string answer = got.ok ? got.value.dump() : got.error;
      EXPECT_LT(answer.size(), 1000u) << answer.substr(0, 300);
      if (what != "a NUL") EXPECT_FALSE(got.ok && arg.inside) << "a setting over the limit saved";
    }
  }
  EXPECT_EQ(read_text(ws / "a.txt"), "kept");
  // No setting of these was saved: the workspace is still the one configured.
  auto status = app.invoke("get_status");
  ASSERT_TRUE(status.ok) << status.error;
}

}  // namespace
}  // namespace kestrune::e2e
