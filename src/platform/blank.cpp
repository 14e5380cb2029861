#include "platform/blank.hpp"

#include "platform/text.hpp"

namespace kestrune::text {

bool is_blank(std::string_view s) {
  // The same decoding as decode(), stopped at the first character that is not white space.
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (!is_unicode_whitespace(c)) return false;
      ++i;
      continue;
    }
    char32_t cp;
    std::size_t len;
    if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F;
      len = 2;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      len = 3;
    } else {
      cp = c & 0x07;
      len = 4;
    }
    for (std::size_t k = 1; k < len && i + k < s.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    if (!is_unicode_whitespace(cp)) return false;
    i += len;
  }
  return true;
}

}  // namespace kestrune::text
