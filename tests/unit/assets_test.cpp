// The page's decoded copies: one while kept, let go once the window's page has loaded, and made
// again when a later plain request needs them; an answer still being sent keeps its own.

#include "shell/assets.hpp"

#include <gtest/gtest.h>

namespace kestrune::shell {
namespace {

TEST(Assets, ReleasedCopiesStayWithTheirHoldersAndAreDecodedAgain) {
  const EmbeddedAsset* page = find_asset("/index.html");
  ASSERT_NE(page, nullptr);
  auto held = asset_plain(*page);
  ASSERT_EQ(held->size(), page->plain);
  EXPECT_NE(held->find("<div id=\"root\">"), std::string::npos);
  EXPECT_EQ(asset_plain(*page), held) << "one copy while it is kept";

  release_decoded_assets();
  EXPECT_EQ(held->size(), page->plain) << "a holder keeps its copy";
  auto again = asset_plain(*page);
  EXPECT_NE(again, held) << "decoded anew";
  EXPECT_EQ(*again, *held);
}

}  // namespace
}  // namespace kestrune::shell
