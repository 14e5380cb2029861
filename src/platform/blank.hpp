#pragma once
// Whether a text is blank: empty after trimming Unicode white space at both ends.
#include <string_view>

namespace kestrune::text {

// Whether trim() would leave nothing; looks no further than the first character that is not white
// space, so a long answer costs nothing to test.
bool is_blank(std::string_view utf8);

}  // namespace kestrune::text
