#include "shell/updater/minisign.hpp"

#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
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
  if (rc < 0) return fail("Подпись обновления не проверить: не удалось запустить libsodium.");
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
  if (!bytes || bytes->size() != 42) return fail(kBadKey);
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') return fail(kBadKey);
  PublicKey key;
  std::memcpy(key.key_id.data(), bytes->data() + 2, 8);
  std::memcpy(key.key.data(), bytes->data() + 10, 32);
  return key;
}

Result<PublicKey> key_from_file_text(std::string_view text) {
  auto lines = lines_of(text);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) return fail(kBadKey);
  return key_from_line(lines[1]);
}

// What minisign's reader makes of a signature file, mirrored exactly so that a package is
// installed when, and only when, `minisign -V` would accept its signature. The reader takes each of
// the first four lines with fgets(3) into a buffer of a fixed size and sees it as a C string, cut at
// its first "\r" or "\n"; the first three lines must end within their buffer, the fourth need not,
// and whatever follows the fourth is never read.
constexpr std::size_t kCommentLine = 1024;   // fgets buffers: at most size - 1 bytes are read
constexpr std::size_t kSignatureLine = 103;  // base64 of the 74-byte signature, + 2
constexpr std::size_t kTrustedCommentLine = 8192;
constexpr std::size_t kGlobalSignatureLine = 91;  // base64 of the 64-byte global signature, + 2
constexpr std::string_view kCommentPrefix = "untrusted comment: ";

struct SignatureLine {
  std::string_view text;  // up to the first "\r" or "\n"
  bool ended = false;     // the line's "\n" was within the buffer
};

std::optional<SignatureLine> read_line(std::string_view& rest, std::size_t buffer) {
  if (rest.empty()) return std::nullopt;
  std::size_t n = std::min(buffer - 1, rest.size());
  if (auto nl = rest.substr(0, n).find('\n'); nl != std::string_view::npos) n = nl + 1;
  std::string_view line = rest.substr(0, n);
  rest.remove_prefix(n);
  line = line.substr(0, line.find('\0'));  // a C string ends at its first NUL
  SignatureLine out;
  out.ended = line.find('\n') != std::string_view::npos;
  out.text = line.substr(0, line.find_first_of("\r\n"));
  return out;
}

// minisign's base64 reader: groups of four characters of the standard alphabet, "=" padding only
// in the last group; the bits a padded group leaves over are not checked.
std::optional<std::vector<unsigned char>> minisign_base64(std::string_view text, std::size_t max) {
  auto value = [](unsigned char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    if (c == '=') return -1;
    return -2;
  };
  const std::size_t groups = text.size() / 4;
  if (text.size() % 4 != 0 || groups == 0) return std::nullopt;
  const std::size_t padding = (text[text.size() - 1] == '=') + (text[text.size() - 2] == '=');
  if (max < groups * 3 - padding) return std::nullopt;
  std::vector<unsigned char> out;
  for (std::size_t g = 0; g < groups; ++g) {
    int v[4];
    bool pad = false;
    for (int i = 0; i < 4; ++i) {
      v[i] = value(static_cast<unsigned char>(text[g * 4 + i]));
      if (v[i] == -2) return std::nullopt;
      pad = pad || v[i] == -1;
    }
    if (pad) {
      if (g + 1 != groups || v[0] == -1 || v[1] == -1 || v[3] != -1) return std::nullopt;
      out.push_back(static_cast<unsigned char>((v[0] << 2) | (v[1] >> 4)));
      if (v[2] != -1) out.push_back(static_cast<unsigned char>(((v[1] & 15) << 4) | (v[2] >> 2)));
      break;
    }
    const std::uint32_t t = (static_cast<std::uint32_t>(v[0]) << 18) |
                            (static_cast<std::uint32_t>(v[1]) << 12) |
                            (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
    out.push_back(static_cast<unsigned char>(t >> 16));
    out.push_back(static_cast<unsigned char>(t >> 8));
    out.push_back(static_cast<unsigned char>(t));
  }
  return out;
}

Result<Signature> signature_from_file_text(std::string_view text) {
  const std::string bad = kNotASignature;
  auto comment = read_line(text, kCommentLine);
  if (!comment || !comment->ended || !comment->text.starts_with(kCommentPrefix)) return fail(bad);
  auto sig_line = read_line(text, kSignatureLine);
  if (!sig_line || !sig_line->ended) return fail(bad);
  auto trusted = read_line(text, kTrustedCommentLine);
  if (!trusted || !trusted->text.starts_with(kTrusted) || !trusted->ended) return fail(bad);
  auto global_line = read_line(text, kGlobalSignatureLine);
  if (!global_line) return fail(bad);

  auto sig = minisign_base64(sig_line->text, 74);
  if (!sig || sig->size() != 74) return fail(bad);
  Signature out;
  if ((*sig)[0] == 'E' && (*sig)[1] == 'd') {
    out.prehashed = false;
  } else if ((*sig)[0] == 'E' && (*sig)[1] == 'D') {
    out.prehashed = true;
  } else {
    return fail("Подпись обновления сделана неизвестным алгоритмом — установка отменена.");
  }
  std::memcpy(out.key_id.data(), sig->data() + 2, 8);
  std::memcpy(out.signature.data(), sig->data() + 10, 64);
  out.trusted_comment = std::string(trusted->text.substr(kTrusted.size()));
  auto global = minisign_base64(global_line->text, 64);
  if (!global || global->size() != 64) return fail(bad);
  std::memcpy(out.global_signature.data(), global->data(), 64);
  return out;
}

Status check_key_id(const Signature& signature, const PublicKey& key) {
  if (signature.key_id != key.key_id) {
    return fail("Обновление подписано чужим ключом (ID ключа " + key_id_text(signature.key_id) +
                ", ожидался " + key_id_text(key.key_id) + ") — установка отменена.");
  }
  return {};
}

// The message itself in the legacy form, its BLAKE2b-512 hash in the prehashed one.
Status check_signatures(const unsigned char* message, std::size_t length, const Signature& signature,
                        const PublicKey& key) {
  if (crypto_sign_verify_detached(signature.signature.data(), message, length, key.key.data()) != 0) {
    return fail("Подпись не подходит к загруженному пакету обновления — установка отменена.");
  }
  std::vector<unsigned char> global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(),
                                  key.key.data()) != 0) {
    return fail("Доверенный комментарий подписи обновления изменён — установка отменена.");
  }
  return {};
}

}  // namespace

Result<PublicKey> parse_public_key(std::string_view text) {
  TRY_VOID(sodium_ready());
  text = trim_ascii(text);
  if (text.empty()) return fail(kNotSetUp);
  if (text.size() > kMaxText) return fail(kBadKey);
  if (text.starts_with(kUntrusted)) return key_from_file_text(text);
  if (text.find('\n') != std::string_view::npos) return fail(kBadKey);
  auto bytes = base64_decode(text);
  if (bytes && bytes->size() == 42) return key_from_line(text);
  if (bytes) {
    std::string_view inner(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    if (inner.starts_with(kUntrusted)) return key_from_file_text(inner);
  }
  return fail(kBadKey);
}

Result<Signature> parse_signature(std::string_view text) {
  TRY_VOID(sodium_ready());
  // No limit on the file's text: only its first four lines are read, as minisign reads them, and
  // the feed that carries it is bounded.
  if (text.starts_with(kUntrusted)) return signature_from_file_text(text);
  auto bytes = base64_decode(trim_ascii(text));
  if (bytes) {
    std::string_view inner(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    if (inner.starts_with(kUntrusted)) return signature_from_file_text(inner);
  }
  return fail(kNotASignature);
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
  if (::fstat(fd, &st) != 0)
    return fail("Не удалось прочитать загруженное обновление: " + fs::os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return fail("Загруженное обновление — не обычный файл; установка отменена.");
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
      if (n < 0) return fail("Не удалось прочитать загруженное обновление: " + fs::os_error_text(errno));
      if (n == 0) break;
      crypto_generichash_update(&state, buffer.data(), static_cast<std::size_t>(n));
      offset += n;
    }
    if (static_cast<std::size_t>(offset) != size)
      return fail("Пакет обновления изменился во время проверки — установка отменена.");
    std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash_final(&state, hash.data(), hash.size());
    return check_signatures(hash.data(), hash.size(), signature, key);
  }

  // The legacy form signs the content itself: map it rather than copy it.
  static const unsigned char empty = 0;
  if (size == 0) return check_signatures(&empty, 0, signature, key);
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (map == MAP_FAILED)
    return fail("Не удалось прочитать загруженное обновление: " + fs::os_error_text(errno));
  Status result = check_signatures(static_cast<const unsigned char*>(map), size, signature, key);
  ::munmap(map, size);
  return result;
}

}  // namespace kestrune::shell::updater
