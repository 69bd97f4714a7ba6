/*
 * Tests web::ParseBasic's splitting of Basic authorization headers and BasicAuth's checking of
 * those credentials against bcrypt hashes. Hash makes real hashes with libxcrypt so that Create
 * accepts them. The test then drives Check, which answers only from verdicts already recorded, and
 * Verify, which runs the hash and records the result.
 */
#include "web/basic_auth.h"

#include <crypt.h>
#include <gtest/gtest.h>

namespace {

std::string Hash(const std::string& password) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // The $2b$ prefix selects bcrypt, and cost 4 keeps each hash quick. EXPECT is used instead of
  // ASSERT because gtest's ASSERT cannot be used in a function that returns a value.
  EXPECT_NE(crypt_gensalt_rn("$2b$", 4, nullptr, 0, salt, sizeof salt), nullptr);
  crypt_data data{};
  return crypt_rn(password.c_str(), salt, &data, sizeof data);
}

TEST(BasicAuth, ParsesOnlyWellFormedCredentials) {
  struct Case {
    std::string header;
    std::optional<std::pair<std::string, std::string>> creds;
  };
  // The scheme word matches in any case, base64 padding is required, and a header with no colon is
  // refused.
  for (const auto& c : std::vector<Case>{
           {"Basic cHJvbTpzM2NyZXQ=", std::pair{"prom", "s3cret"}},
           {"basic cHJvbTpzM2NyZXQ=", std::pair{"prom", "s3cret"}},
           {"Basic OmE6Yg==", std::pair{"", "a:b"}},  // ":a:b": the first colon splits
           {"Basic cHJvbTo=", std::pair{"prom", ""}},
           {"Basic cHJvbQ==", std::nullopt},  // no colon
           {"Basic cHJvbTpzM2NyZXQ", std::nullopt},  // unpadded
           {"Basic !!!!", std::nullopt},
           {"Bearer cHJvbTpzM2NyZXQ=", std::nullopt},
           {"", std::nullopt},
       }) {
    auto got = web::ParseBasic(c.header);
    ASSERT_EQ(got.has_value(), c.creds.has_value()) << c.header;
    if (got) {
      EXPECT_EQ(got->user, c.creds->first) << c.header;
      EXPECT_EQ(got->password, c.creds->second) << c.header;
    }
  }
}

// A pair once checked is answered from memory, allowed or denied; a password
// holding a NUL (where crypt would stop) is denied without a check.
TEST(BasicAuth, RemembersCheckedPairs) {
  auto auth = web::BasicAuth::Create({{"prom", Hash("s3cret")}});
  ASSERT_TRUE(auth);
  using V = web::BasicAuth::Verdict;
  const std::string right = "Basic cHJvbTpzM2NyZXQ=";   // prom:s3cret
  const std::string wrong = "Basic cHJvbTpzM2NyZXU=";   // prom:s3creu
  const std::string other = "Basic b3RoZXI6czNjcmV0";   // other:s3cret
  // Check never hashes, so the right pair stays Unknown until Verify has run on it.
  EXPECT_EQ((*auth)->Check(right), V::Unknown);
  EXPECT_FALSE((*auth)->Verify(wrong));
  EXPECT_FALSE((*auth)->Verify(other));
  EXPECT_EQ((*auth)->Check(wrong), V::Denied);
  EXPECT_EQ((*auth)->Check(other), V::Denied);
  // Denials recorded for other pairs do not settle this pair.
  EXPECT_EQ((*auth)->Check(right), V::Unknown);
  EXPECT_TRUE((*auth)->Verify(right));
  EXPECT_EQ((*auth)->Check(right), V::Allowed);
  EXPECT_EQ((*auth)->Check(wrong), V::Denied);
  // A header that fails to parse is denied at once, with no Verify.
  EXPECT_EQ((*auth)->Check("Basic !!!!"), V::Denied);
  const std::string nul = "Basic cHJvbTpzM2NyZXQAeA==";  // prom:s3cret\0x
  EXPECT_EQ((*auth)->Check(nul), V::Denied);
  EXPECT_FALSE((*auth)->Verify(nul));

  // Each hash is malformed in one way: it is too short, has a cost out of range, uses another
  // scheme's prefix, or is a real hash whose last character is '!'.
  for (const std::string& bad : std::vector<std::string>{"$2b$10$short", "$2b$99$" + std::string(53, 'a'), "$1$salt$hash",
                          Hash("x").substr(0, 59) + "!"})
    EXPECT_FALSE(web::BasicAuth::Create({{"prom", bad}})) << bad;
}

}  // namespace
