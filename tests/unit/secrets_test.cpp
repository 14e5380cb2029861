#include "platform/secrets.hpp"

#include <gtest/gtest.h>

namespace kestrune::secrets {
namespace {

TEST(Secrets, AuthorizationValuesGiveTheirCredential) {
  const std::pair<const char*, const char*> cases[] = {
      {"Bearer abc", "abc"}, {"  Bearer   abc  ", "abc"}, {"Basic dXNlcjpw", "dXNlcjpw"}, {"rawkey", "rawkey"}, {"", ""},
  };
  for (const auto& [value, credential] : cases) EXPECT_EQ(credential_of_authorization(value), credential) << value;
}

TEST(Secrets, MasksEveryOccurrenceOfEveryRememberedCredentialButNotShortOnes) {
  remember("short");  // too short to mask: it would mangle ordinary words
  remember("unit-key-0123456789");
  remember("unit-key-0123456789-longer");  // contains the first one: masked whole
  remember("  unit-other-abcdefgh\n");
  EXPECT_EQ(mask("a short text"), "a short text");
  EXPECT_EQ(mask("Bearer unit-key-0123456789, again unit-key-0123456789"), "Bearer ***, again ***");
  EXPECT_EQ(mask("x unit-key-0123456789-longer y"), "x *** y");
  EXPECT_EQ(mask("{\"token\":\"unit-other-abcdefgh\"}"), "{\"token\":\"***\"}");
  EXPECT_EQ(mask("unit-key-012345678"), "unit-key-012345678");
}

}  // namespace
}  // namespace kestrune::secrets
