#include "shell/window.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrune::shell {
namespace {

TEST(NewWindow, OnlyWebAndMailAddressesLeaveForTheDefaultApplication) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://example.com/a?b=c", true},
      {"HTTPS://EXAMPLE.COM/", true},
      {"http://127.0.0.1:9/x", true},
      {"mailto:someone@example.com", true},
      {"MailTo:someone@example.com", true},
      {"file:///etc/passwd", false},
      {"ftp://example.com/", false},
      {"javascript:alert(1)", false},
      {"about:blank", false},
      {"-https://example.com", false},
      {"", false},
      {"no scheme at all", false},
  };
  for (const auto& [address, outside] : cases) EXPECT_EQ(opens_outside(address), outside) << address;
}

TEST(Navigation, ThePageStaysOnItsOriginAndFramesOnThePreviewOrigin) {
  const int page = 41000, assets = 41001;
  const std::vector<std::pair<std::string, bool>> cases = {
      {"http://127.0.0.1:41000/#token=ab", true},
      {"http://127.0.0.1:41000/assets/x.js", true},
      {"http://127.0.0.1:41001/token/%2Ftmp%2Fa.html", true},
      {"about:blank", true},
      {"about:srcdoc", true},
      {"blob:http://127.0.0.1:41000/6f1c", true},
      {"blob:http://127.0.0.1:41001/6f1c", false},
      {"http://localhost:41000/", false},
      {"https://127.0.0.1:41000/", false},
      {"http://127.0.0.1:41002/", false},
      {"http://127.0.0.1/", false},
      {"http://user@127.0.0.1:41000/", false},
      {"http://127.0.0.1:41000@example.com/", false},
      {"https://example.com/", false},
      {"file:///home/u/a.html", false},
      {"data:text/html,<b>x</b>", false},
      {"javascript:1", false},
  };
  for (const auto& [address, allowed] : cases) EXPECT_EQ(may_load(address, page, assets), allowed) << address;
  EXPECT_TRUE(on_page_origin("http://127.0.0.1:41000/index.html", page));
  EXPECT_FALSE(on_page_origin("http://127.0.0.1:41001/token/a", page));
}

}  // namespace
}  // namespace kestrune::shell
