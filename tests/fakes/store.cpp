/*
 * Builds test archives in memory: tar and tar.gz files through libarchive, hand-laid ustar headers
 * in raw_tar, and single pax records. FakeStore serves a skill store on its own ChatServer under
 * /store/: add_bytes makes a package the default reply of its download route and keeps the record,
 * while publish turns a record list into the catalog served at /store/skills/latest.json. The
 * constructor publishes the empty list and adding does not republish, so a test calls publish()
 * after its adds.
 */
#include "fakes/store.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "skill_store/package.hpp"

namespace kestrune::fakes {

namespace {

struct WriterCloser {
  // archive_write_free closes the archive first when it is still open, so an early throw still
  // releases it.
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

std::string write_archive(const std::vector<TarEntry>& entries, bool gzip) {
  std::unique_ptr<archive, WriterCloser> a(archive_write_new());
  archive_write_set_format_pax_restricted(a.get());
  if (gzip) archive_write_add_filter_gzip(a.get());
  // Without this, libarchive pads the last block to its full block size; 1 keeps the output to the
  // archive's own length.
  archive_write_set_bytes_in_last_block(a.get(), 1);
  std::string out;
  auto write_cb = [](archive*, void* user, const void* buf, size_t n) -> la_ssize_t {
    static_cast<std::string*>(user)->append(static_cast<const char*>(buf), n);
    return static_cast<la_ssize_t>(n);
  };
  if (archive_write_open2(a.get(), &out, nullptr, write_cb, nullptr, nullptr) != ARCHIVE_OK)
    throw std::runtime_error(archive_error_string(a.get()));
  for (const auto& t : entries) {
    std::unique_ptr<archive_entry, EntryFree> e(archive_entry_new());
    archive_entry_set_pathname(e.get(), t.path.c_str());
    archive_entry_set_mtime(e.get(), 1700000000, 0);
    switch (t.kind) {
      case TarEntry::Kind::File:
        archive_entry_set_filetype(e.get(), AE_IFREG);
        archive_entry_set_perm(e.get(), 0644);
        archive_entry_set_size(e.get(), static_cast<la_int64_t>(t.data.size()));
        break;
      case TarEntry::Kind::Folder:
        archive_entry_set_filetype(e.get(), AE_IFDIR);
        archive_entry_set_perm(e.get(), 0755);
        break;
      case TarEntry::Kind::Symlink:
        archive_entry_set_filetype(e.get(), AE_IFLNK);
        archive_entry_set_symlink(e.get(), t.target.c_str());
        break;
      // A hard link is a regular entry with no size of its own, naming target as the file it links
      // to.
      case TarEntry::Kind::Hardlink:
        archive_entry_set_filetype(e.get(), AE_IFREG);
        archive_entry_set_hardlink(e.get(), t.target.c_str());
        break;
      case TarEntry::Kind::Device:
        archive_entry_set_filetype(e.get(), AE_IFCHR);
        archive_entry_set_rdev(e.get(), makedev(1, 3));
        break;
      case TarEntry::Kind::Fifo:
        archive_entry_set_filetype(e.get(), AE_IFIFO);
        break;
    }
    // Only results below ARCHIVE_WARN throw; a warning lets the entry through.
    if (archive_write_header(a.get(), e.get()) < ARCHIVE_WARN) throw std::runtime_error(archive_error_string(a.get()));
    if (t.kind == TarEntry::Kind::File && !t.data.empty()) {
      archive_write_data(a.get(), t.data.data(), t.data.size());
    }
  }
  // Closing here, before out is returned, writes the end-of-archive blocks and the gzip trailer
  // into out.
  archive_write_close(a.get());
  return out;
}

}  // namespace

std::string make_package(const std::vector<TarEntry>& entries) { return write_archive(entries, true); }
std::string make_tar(const std::vector<TarEntry>& entries) { return write_archive(entries, false); }

std::string gzip_bytes(const std::string& bytes) {
  std::unique_ptr<archive, WriterCloser> a(archive_write_new());
  // The raw format with the gzip filter gives a plain gzip stream of bytes, with no tar header
  // around it.
  archive_write_set_format_raw(a.get());
  archive_write_add_filter_gzip(a.get());
  archive_write_set_bytes_in_last_block(a.get(), 1);
  std::string out;
  auto write_cb = [](archive*, void* user, const void* buf, size_t n) -> la_ssize_t {
    static_cast<std::string*>(user)->append(static_cast<const char*>(buf), n);
    return static_cast<la_ssize_t>(n);
  };
  archive_write_open2(a.get(), &out, nullptr, write_cb, nullptr, nullptr);
  std::unique_ptr<archive_entry, EntryFree> e(archive_entry_new());
  archive_entry_set_pathname(e.get(), "data");
  archive_entry_set_filetype(e.get(), AE_IFREG);
  archive_entry_set_size(e.get(), static_cast<la_int64_t>(bytes.size()));
  archive_write_header(a.get(), e.get());
  archive_write_data(a.get(), bytes.data(), bytes.size());
  archive_write_close(a.get());
  return out;
}

std::string raw_tar(const std::vector<RawMember>& members) {
  std::string out;
  for (const auto& m : members) {
    std::string h(512, '\0');
    // Fields sit at the ustar offsets: name 0, mode 100, uid 108, gid 116, size 124, mtime 136,
    // checksum 148, type 156, magic 257, prefix 345; names over 100 bytes and prefixes over 155
    // are cut.
    m.name.copy(h.data(), std::min<std::size_t>(m.name.size(), 100));
    std::snprintf(h.data() + 100, 8, "%07o", 0644);
    std::snprintf(h.data() + 108, 8, "%07o", 0);
    std::snprintf(h.data() + 116, 8, "%07o", 0);
    std::snprintf(h.data() + 124, 12, "%011lo", static_cast<unsigned long>(m.data.size()));
    std::snprintf(h.data() + 136, 12, "%011o", 0);
    // The type byte is written as given, so any type flag can be made.
    h[156] = m.type;
    std::memcpy(h.data() + 257, "ustar\0" "00", 8);
    m.prefix.copy(h.data() + 345, std::min<std::size_t>(m.prefix.size(), 155));
    // The checksum is the sum of all header bytes with its own field counted as spaces; six octal
    // digits and a NUL are then written, leaving the eighth byte a space.
    std::memset(h.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    std::snprintf(h.data() + 148, 8, "%06o", sum);
    // Data is padded to a 512-byte boundary, e.g. 700 bytes: 700 % 512 = 188, so 324 zeros follow;
    // a multiple of 512 gets none.
    out += h + m.data + std::string((512 - m.data.size() % 512) % 512, '\0');
  }
  return out + std::string(1024, '\0');
}

std::string pax_record(const std::string& key, const std::string& value) {
  const std::string body = " " + key + "=" + value + "\n";
  std::size_t length = body.size() + 1;
  while (std::to_string(length).size() + body.size() != length) ++length;
  return std::to_string(length) + body;
}

FakeStore::FakeStore() {
  publish();
}

std::string FakeStore::base() const {
  return server.url() + "/store/";
}

std::string package_path(const skill_store::StarterSkill& record) {
  // Dereferences record.package, so the record must carry a package; the route matches the path of
  // the URL that add_bytes builds.
  return "/store/skills/packages/" + record.package->sha256 + ".tar.gz";
}

skill_store::StarterSkill FakeStore::add_bytes(const std::string& id, const std::string& label,
                                               const std::string& bytes) {
  skill_store::StarterSkill r;
  r.id = id;
  r.label = label;
  r.description = "Навык " + label;
  r.group = "Работа";
  r.source = "Хранилище";
  // The package is named by the SHA-256 of its bytes, so equal bytes share one route and a later
  // add replaces its reply.
  std::string sha = skill_store::sha256_hex(bytes);
  r.package = skill_store::Package{base() + "skills/packages/" + sha + ".tar.gz", sha, bytes.size()};
  Reply reply;
  reply.content_type = "application/gzip";
  reply.pieces = {bytes};
  // A default rather than a queued reply, so the package can be downloaded any number of times.
  server.set_default("GET", package_path(r), reply);
  records_.push_back(r);
  return r;
}

skill_store::StarterSkill FakeStore::add(const std::string& id, const std::string& label,
                                         const std::vector<TarEntry>& entries) {
  return add_bytes(id, label, make_package(entries));
}

void FakeStore::publish() {
  publish(records_);
}

// Publishes exactly the given list, which need not match records_; records_ itself is left
// unchanged.
void FakeStore::publish(const std::vector<skill_store::StarterSkill>& records) {
  json::Ordered skills = json::Ordered::array();
  for (const auto& r : records) skills.push_back(skill_store::to_json(r));
  json::Ordered doc = json::Ordered::object();
  doc["schema_version"] = 1;
  doc["version"] = "2026.12";
  doc["skills"] = std::move(skills);
  catalog_ = json::dump(doc);
  Reply reply;
  reply.content_type = "application/json";
  reply.pieces = {catalog_};
  server.set_default("GET", "/store/skills/latest.json", reply);
}

}  // namespace kestrune::fakes
