/*
 * Fixes the values that both ends of the protocol must agree on: role ranks and permissions, error
 * texts, nonce rules, screen track names and the byte layout of audio metadata. The functions are
 * called directly with literals, without any connection or shared state. Tables of cases put the
 * last accepted value next to the first refused one.
 */
#include <gtest/gtest.h>

#include "vorlane/proto/audiometa.hpp"
#include "vorlane/proto/proto.hpp"
#include "vorlane/proto/screen.hpp"

namespace vorlane::proto {
namespace {

TEST(Roles, RankAndAtLeast) {
  EXPECT_EQ(Rank("admin"), 3);
  EXPECT_EQ(Rank("mod"), 2);
  EXPECT_EQ(Rank("user"), 1);
  // Unknown names rank 0, and case matters: "Admin" is not "admin".
  for (std::string_view other : {"", "Admin", "root", "guest"}) EXPECT_EQ(Rank(other), 0) << other;
  EXPECT_TRUE(AtLeast("admin", "mod"));
  EXPECT_TRUE(AtLeast("mod", "mod"));
  EXPECT_FALSE(AtLeast("user", "mod"));
  // Both names are unknown and rank 0, so the comparison is between equals.
  EXPECT_TRUE(AtLeast("", "nobody"));
  EXPECT_FALSE(AtLeast("", "user"));
}

TEST(Roles, PermissionsFor) {
  // Filled by position, so a permission added to the struct would stay false here until this list
  // grows.
  const Permissions all{true, true, true, true, true, true, true, true, true};
  EXPECT_EQ(PermissionsFor("admin", false), all);
  const Permissions mod{.CreateTempChannel = true, .ManageChannels = true, .Kick = true,
                        .Move = true, .ServerMute = true, .DeleteAnyMessage = true};
  EXPECT_EQ(PermissionsFor("mod", false), mod);
  EXPECT_EQ(PermissionsFor("user", false), Permissions{});
  EXPECT_EQ(PermissionsFor("user", true), Permissions{.CreateTempChannel = true});
  // The server's switch reaches even a role that is not known.
  EXPECT_EQ(PermissionsFor("stranger", true), Permissions{.CreateTempChannel = true});
  // False permissions are written too, so a client sees all nine members.
  EXPECT_EQ(*Marshal(PermissionsFor("mod", false)),
            R"({"createTempChannel":true,"manageChannels":true,"kick":true,"ban":false,"move":true,)"
            R"("serverMute":true,"deleteAnyMessage":true,"editServer":false,"manageRoles":false})");
}

TEST(Vocabulary, FeaturesAndErrors) {
  const std::vector<std::string> features = {"screen1", "other"};
  EXPECT_TRUE(HasFeature(features, FeatureScreen));
  EXPECT_FALSE(HasFeature(features, FeatureChatNonce));
  EXPECT_FALSE(HasFeature({"Screen1"}, FeatureScreen));
  EXPECT_EQ(Error{.Code = "internal"}.Text(), "internal");
  EXPECT_EQ(ErrInsufficientPermissions().Text(), "forbidden: insufficient permissions");
  EXPECT_EQ(ErrOutOfStorage().Text(), "internal: the server is out of storage space");
}

TEST(Vocabulary, ChatNonce) {
  struct Case { std::string nonce; bool ok; };
  const Case cases[] = {
      {"a", true}, {"AZaz09_-", true}, {std::string(32, 'x'), true},
      {"", false}, {std::string(33, 'x'), false}, {"a b", false}, {"a.b", false},
      {"\xc3\xa9", false}, {"a=", false}, {std::string("a\0b", 3), false},
  };
  // 32 bytes pass and 33 don't. The case with an embedded zero byte needs its explicit length, or
  // the string would end after "a".
  for (const auto& c : cases) EXPECT_EQ(ValidChatNonce(c.nonce), c.ok) << c.nonce;
  EXPECT_EQ(ChatNonceRule, "nonce must be 1..32 characters of A-Z, a-z, 0-9, _ and -");
}

TEST(Screen, TrackIDs) {
  EXPECT_EQ(ScreenTrackID(1), "s1");
  EXPECT_EQ(ScreenTrackID(4294967295u), "s4294967295");
  struct Case { std::string in; std::optional<std::uint32_t> want; };
  const Case cases[] = {
      {"s1", 1}, {"s4294967295", 4294967295u}, {"s007", 7},
      {"s", std::nullopt}, {"", std::nullopt}, {"s0", std::nullopt}, {"s4294967296", std::nullopt},
      {"s-1", std::nullopt}, {"s+1", std::nullopt}, {"s1x", std::nullopt}, {"S1", std::nullopt},
      {"x1", std::nullopt}, {"s 1", std::nullopt}, {"audio", std::nullopt},
  };
  // Leading zeros are accepted, so "s007" gives 7, but id 0 is refused, as is 4294967296, which is
  // one too large for 32 bits. Signs, spaces and trailing text are refused as well.
  for (const auto& c : cases) EXPECT_EQ(ParseScreenTrackID(c.in), c.want) << c.in;
}

TEST(AudioMeta, UpstreamAndDownstreamForms) {
  const std::uint8_t up[] = {0x05, 0x03, 0xff};
  // Only the first two bytes count; the third is ignored. With fewer than two bytes the result is
  // a default UpMeta, as the next checks show.
  EXPECT_EQ(ParseUpMeta(up), (UpMeta{0x05, 0x03}));
  EXPECT_EQ(ParseUpMeta(std::span(up, 1)), UpMeta{});
  EXPECT_EQ(ParseUpMeta({}), UpMeta{});

  // The leading 0xAA shows that existing content is kept. Then come one flag byte, 7 in four
  // bytes, 1000 as 03 E8 and 96000 as 00 01 77 00, most significant byte first: 11 bytes in all.
  std::vector<std::uint8_t> buf = {0xAA};
  AppendDownMeta(buf, 2, 7, 1000, 96000);
  EXPECT_EQ(buf, (std::vector<std::uint8_t>{0xAA, 0x02, 0x00, 0x00, 0x00, 0x07, 0x03, 0xE8, 0x00,
                                            0x01, 0x77, 0x00}));
  std::array<std::uint8_t, DownMetaSize> fixed{};
  // Two flags share the first byte as 0x09. The other values have differing bytes or fill their
  // width, so a swapped or cut field would show.
  PutDownMeta(fixed, MetaEcho | MetaWhisper, 0xDEADBEEF, 0xFFFF, 0x01020304);
  EXPECT_EQ(fixed, (std::array<std::uint8_t, DownMetaSize>{0x09, 0xDE, 0xAD, 0xBE, 0xEF, 0xFF,
                                                            0xFF, 0x01, 0x02, 0x03, 0x04}));
}

}  // namespace
}  // namespace vorlane::proto
