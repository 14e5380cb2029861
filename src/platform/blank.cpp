#include "platform/blank.hpp"

#include "platform/text.hpp"

namespace kestrune::text {

bool is_blank(std::string_view s) {
  // Decoded as decode() does, stopped at the first character that is not white space.
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len;
    if (!is_unicode_whitespace(decode_at(s, i, len))) return false;
    i += len;
  }
  return true;
}

}  // namespace kestrune::text
