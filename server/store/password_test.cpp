// Argon2id hashes in their text form: format, verification with the parameters a
// text carries, and refusal of texts that are not ours or would cost too much.
#include "store/password.hpp"

#include <argon2.h>
#include <gtest/gtest.h>

#include "store/codec.hpp"

namespace vorlane::store {
namespace {

// A hash text built directly with the reference library, for chosen parameters.
std::string makeHash(std::string_view password, std::string salt, uint32_t m, uint32_t t, uint32_t p,
                     size_t keyLen) {
  std::string key(keyLen, '\0');
  EXPECT_EQ(argon2id_hash_raw(t, m, p, password.data(), password.size(), salt.data(), salt.size(), key.data(),
                              key.size()),
            ARGON2_OK);
  return fmt::format("$argon2id$v=19$m={},t={},p={}${}${}", m, t, p, codec::Base64Raw(salt),
                     codec::Base64Raw(key));
}

TEST(Password, HashTextMatchesTheReferenceEncoding) {
  auto h = HashPassword("correct horse");
  ASSERT_TRUE(h);
  const std::string_view prefix = "$argon2id$v=19$m=19456,t=2,p=1$";
  ASSERT_TRUE(h->starts_with(prefix)) << *h;
  const std::string_view saltAndKey = std::string_view(*h).substr(prefix.size());
  ASSERT_EQ(saltAndKey.size(), 22u + 1 + 43) << *h;  // 16 and 32 bytes, unpadded
  EXPECT_EQ(saltAndKey[22], '$');
  EXPECT_EQ(saltAndKey.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/$"),
            std::string_view::npos);

  // libargon2's own encoder gives the same text for the same salt.
  const auto salt = codec::DecodeBase64Raw(h->substr(h->size() - 43 - 1 - 22, 22));
  ASSERT_TRUE(salt);
  const size_t len = argon2_encodedlen(2, 19456, 1, 16, 32, Argon2_id);  // counts the final NUL
  std::string encoded(len, '\0');
  ASSERT_EQ(argon2id_hash_encoded(2, 19456, 1, "correct horse", 13, salt->data(), salt->size(), 32, encoded.data(),
                                  encoded.size()),
            ARGON2_OK);
  encoded.resize(len - 1);
  EXPECT_EQ(*h, encoded);
}

TEST(Password, FreshSaltEachTimeAndBothVerify) {
  auto a = HashPassword("pw");
  auto b = HashPassword("pw");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(VerifyPassword(*a, "pw"));
  EXPECT_TRUE(VerifyPassword(*b, "pw"));
  EXPECT_FALSE(VerifyPassword(*a, "pW"));
  EXPECT_FALSE(VerifyPassword(*a, ""));
  // Bytes are hashed as given: no Unicode normalisation ("é" precomposed vs combining).
  auto e = HashPassword("caf\xC3\xA9");
  EXPECT_TRUE(VerifyPassword(*e, "caf\xC3\xA9"));
  EXPECT_FALSE(VerifyPassword(*e, "cafe\xCC\x81"));
}

TEST(Password, ParametersComeFromTheText) {
  const std::string salt8 = "saltsalt";
  const std::string cheap = makeHash("pw", salt8, 64, 1, 2, 16);  // 8-byte salt, 16-byte key, two lanes
  auto ok = verifyPassword(cheap, "pw");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(*ok);
  EXPECT_FALSE(*verifyPassword(cheap, "wrong"));
  // Memory below Argon2's minimum of 8 KiB per lane is raised, not refused.
  EXPECT_TRUE(VerifyPassword(makeHash("pw", salt8, 8, 1, 1, 32), "pw"));

  // Changing one character of the key: no match, or malformed when it breaks the
  // encoding.
  std::string tampered = cheap;
  tampered[tampered.size() - 3] = tampered[tampered.size() - 3] == 'A' ? 'B' : 'A';
  auto r = verifyPassword(tampered, "pw");
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

TEST(Password, MalformedTextsAreRefusedBeforeAnyWork) {
  const std::string salt = codec::Base64Raw("0123456789abcdef");
  const std::string key = codec::Base64Raw(std::string(32, 'k'));
  auto text = [&](std::string v, std::string cost, std::string s, std::string k) {
    return "$argon2id$" + v + "$" + cost + "$" + s + "$" + k;
  };
  const std::string cases[] = {
      text("v=16", "m=64,t=1,p=1", salt, key),
      text("v=19", "m=0,t=1,p=1", salt, key),
      text("v=19", "m=262145,t=1,p=1", salt, key),
      text("v=19", "m=64,t=0,p=1", salt, key),
      text("v=19", "m=64,t=17,p=1", salt, key),
      text("v=19", "m=64,t=1,p=0", salt, key),
      text("v=19", "m=64,t=1,p=17", salt, key),
      text("v=19", "m=64,t=1,p=300", salt, key),
      text("v=19", "m=64,t=1", salt, key),
      text("v=x", "m=64,t=1,p=1", salt, key),
      text("v=19", "m=64,t=1,p=1", codec::Base64Raw("7 bytes"), key),
      text("v=19", "m=64,t=1,p=1", salt, codec::Base64Raw(std::string(15, 'k'))),
      text("v=19", "m=64,t=1,p=1", salt, codec::Base64Raw(std::string(65, 'k'))),
      text("v=19", "m=64,t=1,p=1", salt + "=", key),
      text("v=19", "m=64,t=1,p=1", salt, key + "!"),
      "$argon2i$v=19$m=64,t=1,p=1$" + salt + "$" + key,
      "$argon2id$v=19$m=64,t=1,p=1$" + salt,                    // 5 fields
      "$argon2id$v=19$m=64,t=1,p=1$" + salt + "$" + key + "$",  // 7 fields
      "",
      "plain text",
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c);
    auto r = verifyPassword(c, "pw");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrMalformedHash));
    EXPECT_EQ(r.error().text(), "store: malformed password hash");
    EXPECT_FALSE(VerifyPassword(c, "pw"));
  }
}

TEST(Password, Base64WithoutPadding) {
  struct Case {
    std::string bytes, text;
  };
  const Case cases[] = {{"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"\xfb\xff", "+/8"}};
  for (const auto& c : cases) {
    EXPECT_EQ(codec::Base64Raw(c.bytes), c.text);
    EXPECT_EQ(codec::DecodeBase64Raw(c.text), c.bytes);
  }
  EXPECT_EQ(codec::Base64Raw("\xfb\xff", true), "-_8");
  EXPECT_FALSE(codec::DecodeBase64Raw("Zg=="));
  EXPECT_FALSE(codec::DecodeBase64Raw("Z"));
  EXPECT_FALSE(codec::DecodeBase64Raw("-_8"));
}

}  // namespace
}  // namespace vorlane::store
