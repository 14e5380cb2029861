#pragma once
// A fake skill store on 127.0.0.1: the catalog at <base>skills/latest.json and packages at
// <base>skills/packages/<sha256>.tar.gz, served by a ChatServer (so every request is recorded and
// any route can be scripted), plus a builder of package archives, including hostile ones.
//
//   fakes::FakeStore store;
//   auto rec = store.add("report", "Отчёты", {{"report/SKILL.md", "---\nname: report\n..."}});
//   store.publish();                       // serves the catalog of everything added
//   setenv("KESTRUNE_STORE_URL", store.base().c_str(), 1);
#include <string>
#include <vector>

#include "fakes/chat_server.hpp"
#include "skill_store/catalog.hpp"

namespace kestrune::fakes {

struct TarEntry {
  enum class Kind { File, Folder, Symlink, Hardlink, Device, Fifo };
  std::string path;
  std::string data;  // the content of a file
  Kind kind = Kind::File;
  std::string target;  // of a link
};

// A gzip-compressed tar archive (pax format) of these entries in this order.
std::string make_package(const std::vector<TarEntry>& entries);
// The same archive uncompressed.
std::string make_tar(const std::vector<TarEntry>& entries);
// Any bytes as a gzip stream.
std::string gzip_bytes(const std::string& bytes);

// A member written header by header, for archives no archive writer would make: any type byte,
// a name of any bytes (a ustar prefix when given), and the extension headers as members of their
// own ('x' with pax_record bodies, 'L' with a long name).
struct RawMember {
  std::string name;
  std::string data;
  char type = '0';
  std::string prefix;
};
// The members in ustar form, then the two zero blocks that end an archive.
std::string raw_tar(const std::vector<RawMember>& members);
// "LENGTH KEY=VALUE\n" with the length counting the whole record.
std::string pax_record(const std::string& key, const std::string& value);

class FakeStore {
 public:
  FakeStore();
  std::string base() const;  // "http://127.0.0.1:PORT/store/"

  // Serves `bytes` as a package and gives its catalog record (valid address, digest and size).
  skill_store::StarterSkill add_bytes(const std::string& id, const std::string& label, const std::string& bytes);
  skill_store::StarterSkill add(const std::string& id, const std::string& label, const std::vector<TarEntry>& entries);
  // Serves the catalog of every record added (or of `records` when given).
  void publish();
  void publish(const std::vector<skill_store::StarterSkill>& records);
  std::string catalog_text() const { return catalog_; }

  ChatServer server;

 private:
  std::vector<skill_store::StarterSkill> records_;
  std::string catalog_;
};

// The package path of a record on the fake's server ("/store/skills/packages/<sha>.tar.gz").
std::string package_path(const skill_store::StarterSkill& record);

}  // namespace kestrune::fakes
