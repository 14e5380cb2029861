// Every command of the page that takes a path, driven as the page drives it with a path far over the
// system's lengths: the dispatcher's reader refuses it before the command's body runs, by its length,
// without showing it back, and nothing is opened or changed.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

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
      "Слишком длинный путь: в нём 65536 байт, а система принимает пути не длиннее 4095 байт. Выбери путь короче.";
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

}  // namespace
}  // namespace kestrune::e2e
