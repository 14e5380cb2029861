#include "shell/updater/minisign.hpp"

#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/fs.hpp"

namespace kestrune::shell::updater {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";
// Far more than any real signature file or key; a longer text is not one.
constexpr std::size_t kMaxText = 16 * 1024;

Status sodium_ready() {
  static const int rc = sodium_init();
  if (rc < 0) return fail("signature check failed: libsodium could not be initialised");
  return {};
}

std::optional<std::vector<unsigned char>> base64_decode(std::string_view text) {
  std::vector<unsigned char> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && std::strchr(" \t\r\n", s.front())) s.remove_prefix(1);
  while (!s.empty() && std::strchr(" \t\r\n", s.back())) s.remove_suffix(1);
  return s;
}

// Lines split at "\n", each without a trailing "\r".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (true) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  // Trailing empty lines (a final newline) carry nothing.
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

Result<PublicKey> key_from_line(std::string_view line) {
  auto bytes = base64_decode(trim_ascii(line));
  if (!bytes || bytes->size() != 42) return fail("update public key: not a minisign public key");
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') return fail("update public key: not an Ed25519 minisign key");
  PublicKey key;
  std::memcpy(key.key_id.data(), bytes->data() + 2, 8);
  std::memcpy(key.key.data(), bytes->data() + 10, 32);
  return key;
}

Result<PublicKey> key_from_file_text(std::string_view text) {
  auto lines = lines_of(text);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) {
    return fail("update public key: not a minisign public key");
  }
  return key_from_line(lines[1]);
}

Result<Signature> signature_from_file_text(std::string_view text) {
  const std::string bad = "signature check failed: not a minisign signature";
  auto lines = lines_of(text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return fail(bad);
  auto sig = base64_decode(trim_ascii(lines[1]));
  if (!sig || sig->size() != 74) return fail(bad);
  Signature out;
  if ((*sig)[0] == 'E' && (*sig)[1] == 'd') {
    out.prehashed = false;
  } else if ((*sig)[0] == 'E' && (*sig)[1] == 'D') {
    out.prehashed = true;
  } else {
    return fail("signature check failed: unsupported signature algorithm");
  }
  std::memcpy(out.key_id.data(), sig->data() + 2, 8);
  std::memcpy(out.signature.data(), sig->data() + 10, 64);
  out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = base64_decode(trim_ascii(lines[3]));
  if (!global || global->size() != 64) return fail(bad);
  std::memcpy(out.global_signature.data(), global->data(), 64);
  return out;
}

Status check_key_id(const Signature& signature, const PublicKey& key) {
  if (signature.key_id != key.key_id) {
    return fail("signature check failed: the package was signed with another key (key ID " +
                key_id_text(signature.key_id) + ", expected " + key_id_text(key.key_id) + ")");
  }
  return {};
}

// The message itself in the legacy form, its BLAKE2b-512 hash in the prehashed one.
Status check_signatures(const unsigned char* message, std::size_t length, const Signature& signature,
                        const PublicKey& key) {
  if (crypto_sign_verify_detached(signature.signature.data(), message, length, key.key.data()) != 0) {
    return fail("signature check failed: the signature does not match the package");
  }
  std::vector<unsigned char> global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(),
                                  key.key.data()) != 0) {
    return fail("signature check failed: the trusted comment does not match its signature");
  }
  return {};
}

}  // namespace

Result<PublicKey> parse_public_key(std::string_view text) {
  TRY_VOID(sodium_ready());
  text = trim_ascii(text);
  if (text.empty()) return fail("no update public key is set (KESTRUNE_UPDATE_PUBKEY)");
  if (text.size() > kMaxText) return fail("update public key: not a minisign public key");
  if (text.starts_with(kUntrusted)) return key_from_file_text(text);
  if (text.find('\n') != std::string_view::npos) return fail("update public key: not a minisign public key");
  auto bytes = base64_decode(text);
  if (bytes && bytes->size() == 42) return key_from_line(text);
  if (bytes) {
    std::string_view inner(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    if (inner.starts_with(kUntrusted)) return key_from_file_text(inner);
  }
  return fail("update public key: not a minisign public key");
}

Result<Signature> parse_signature(std::string_view text) {
  TRY_VOID(sodium_ready());
  if (text.size() > kMaxText) return fail("signature check failed: not a minisign signature");
  if (text.starts_with(kUntrusted)) return signature_from_file_text(text);
  auto bytes = base64_decode(trim_ascii(text));
  if (bytes) {
    std::string_view inner(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    if (inner.starts_with(kUntrusted)) return signature_from_file_text(inner);
  }
  return fail("signature check failed: not a minisign signature");
}

std::string key_id_text(const KeyId& id) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (auto it = id.rbegin(); it != id.rend(); ++it) {
    out += digits[*it >> 4];
    out += digits[*it & 15];
  }
  // minisign writes the number without leading zeros; so do we, so that the two can be compared.
  auto first = out.find_first_not_of('0');
  return first == std::string::npos ? "0" : out.substr(first);
}

Status verify_bytes(std::string_view data, const Signature& signature, const PublicKey& key) {
  TRY_VOID(sodium_ready());
  TRY_VOID(check_key_id(signature, key));
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  if (!signature.prehashed) return check_signatures(bytes, data.size(), signature, key);
  std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
  crypto_generichash(hash.data(), hash.size(), bytes, data.size(), nullptr, 0);
  return check_signatures(hash.data(), hash.size(), signature, key);
}

Status verify_file(int fd, const Signature& signature, const PublicKey& key) {
  TRY_VOID(sodium_ready());
  TRY_VOID(check_key_id(signature, key));
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail("signature check failed: " + fs::os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return fail("signature check failed: the package is not a regular file");
  const auto size = static_cast<std::size_t>(st.st_size);

  if (signature.prehashed) {
    // Read in pieces: the whole package never needs to be in memory.
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    std::vector<unsigned char> buffer(1 << 16);
    off_t offset = 0;
    while (true) {
      ssize_t n = ::pread(fd, buffer.data(), buffer.size(), offset);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail("signature check failed: " + fs::os_error_text(errno));
      if (n == 0) break;
      crypto_generichash_update(&state, buffer.data(), static_cast<std::size_t>(n));
      offset += n;
    }
    if (static_cast<std::size_t>(offset) != size)
      return fail("signature check failed: the package changed while read");
    std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash_final(&state, hash.data(), hash.size());
    return check_signatures(hash.data(), hash.size(), signature, key);
  }

  // The legacy form signs the content itself: map it rather than copy it.
  static const unsigned char empty = 0;
  if (size == 0) return check_signatures(&empty, 0, signature, key);
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (map == MAP_FAILED) return fail("signature check failed: " + fs::os_error_text(errno));
  Status result = check_signatures(static_cast<const unsigned char*>(map), size, signature, key);
  ::munmap(map, size);
  return result;
}

}  // namespace kestrune::shell::updater
