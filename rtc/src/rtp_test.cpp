/*
 * Checks the RTP reader and writer against packets spelled out in hex and against each other.
 * Reader tests compare a parsed view with known bytes or with an expected error; writer tests
 * compare the output itself or parse it again with RtpView. Views and packets refer to memory they
 * do not own, so buffers and payloads sit in named vectors that outlive them, while extension data
 * may be a temporary because SetExtension copies it.
 */
#include "vorlane/rtc/rtp.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media_test_util.hpp"

namespace vorlane::rtc {
namespace {

using testing::Bytes;
using testing::Hex;
using testing::ToHex;

// Padding, two CSRCs, a one-byte extension block with a padding byte between its
// elements, and three bytes of RTP padding.
const std::vector<uint8_t> kFullPacket = Hex(
    "b2 ef 12 34  de ad be ef  11 22 33 44"
    "aa aa aa aa  bb bb bb bb"
    "be de 00 02  10 7f 00 32  01 02 03 00"
    "ca fe 00 00 03");

// The first byte, 0xb2, is version 2 with the padding and extension bits and two CSRCs; 0xef is
// the marker plus payload type 111. The header takes 12 + 8 + 4 + 8 = 32 bytes. In the block, 0x10
// opens id 1 with one byte, 00 is skipped, and 0x32 opens id 3 with three bytes.
TEST(RtpView, ReadsEveryHeaderField) {
  auto v = RtpView::Parse(kFullPacket);
  ASSERT_TRUE(v) << ToString(v.error());
  EXPECT_TRUE(v->padding());
  EXPECT_TRUE(v->marker());
  EXPECT_EQ(v->payload_type(), 111);
  EXPECT_EQ(v->sequence(), 0x1234);
  EXPECT_EQ(v->timestamp(), 0xdeadbeefu);
  EXPECT_EQ(v->ssrc(), 0x11223344u);
  ASSERT_EQ(v->csrc_count(), 2);
  EXPECT_EQ(v->csrc(0), 0xaaaaaaaau);
  EXPECT_EQ(v->csrc(1), 0xbbbbbbbbu);
  EXPECT_EQ(v->extension_profile(), kOneByteExtensionProfile);
  EXPECT_EQ(v->header_size(), 32u);
  EXPECT_EQ(Bytes(v->payload()), Hex("ca fe"));
  EXPECT_EQ(v->padding_size(), 3);

  ASSERT_TRUE(v->Extension(1));
  EXPECT_EQ(Bytes(*v->Extension(1)), Hex("7f"));
  ASSERT_TRUE(v->Extension(3));
  EXPECT_EQ(Bytes(*v->Extension(3)), Hex("01 02 03"));
  EXPECT_FALSE(v->Extension(2));
  EXPECT_FALSE(v->Extension(0));
}

TEST(RtpView, RefusesMalformedPackets) {
  struct Case {
    std::string name;
    std::string hex;
    RtpParseError want;
  };
  // Some sums behind the cases: 0x83 promises three CSRCs, so the header needs 24 bytes of the 16
  // present. The element 0x13 wants four bytes where three are left in its block. In the cut head,
  // three zero bytes are skipped and id 5 then has no length byte. A padding count of 3 exceeds
  // the two bytes after the header.
  const std::vector<Case> cases = {
      {"empty", "", RtpParseError::kTooShort},
      {"eleven bytes", "80 6f 00 01 00 00 00 01 00 00 00", RtpParseError::kTooShort},
      {"version 1", "40 6f 00 01 00 00 00 01 00 00 00 01", RtpParseError::kBadVersion},
      {"version 0 (STUN-like)", "00 01 00 00 21 12 a4 42 00 00 00 01", RtpParseError::kBadVersion},
      {"CSRC count past end", "83 6f 00 01 00 00 00 01 00 00 00 01 aa aa aa aa", RtpParseError::kTruncatedCsrcs},
      {"extension head missing", "90 6f 00 01 00 00 00 01 00 00 00 01 be de", RtpParseError::kTruncatedExtension},
      {"extension length past end", "90 6f 00 01 00 00 00 01 00 00 00 01 be de 00 02 10 01 00 00",
       RtpParseError::kTruncatedExtension},
      {"one-byte element past block", "90 6f 00 01 00 00 00 01 00 00 00 01 be de 00 01 13 01 02 03",
       RtpParseError::kBadExtensionElement},
      {"two-byte element past block", "90 6f 00 01 00 00 00 01 00 00 00 01 10 00 00 01 05 04 01 02",
       RtpParseError::kBadExtensionElement},
      {"two-byte element head cut", "90 6f 00 01 00 00 00 01 00 00 00 01 10 00 00 01 00 00 00 05",
       RtpParseError::kBadExtensionElement},
      {"padding without bytes", "a0 6f 00 01 00 00 00 01 00 00 00 01", RtpParseError::kBadPadding},
      {"padding count zero", "a0 6f 00 01 00 00 00 01 00 00 00 01 aa 00", RtpParseError::kBadPadding},
      {"padding past payload", "a0 6f 00 01 00 00 00 01 00 00 00 01 aa 03", RtpParseError::kBadPadding},
  };
  for (const auto& c : cases) {
    const auto bytes = Hex(c.hex);
    auto v = RtpView::Parse(bytes);
    ASSERT_FALSE(v) << c.name;
    EXPECT_EQ(v.error(), c.want) << c.name << ": " << ToString(v.error());
  }
}

TEST(RtpView, ToleratesUnusualButValidExtensions) {
  // Profile that is neither RFC 8285 form: skipped as opaque.
  auto opaque = Hex("90 6f 00 01 00 00 00 01 00 00 00 01 ab cd 00 01 01 02 03 04 99");
  // The length of the unknown block is still honoured: 12 + 4 + 4 bytes are passed over and 99 is
  // the payload. In two-byte form the same block would hold id 1, so the lookup below shows that
  // it is not read.
  auto v = RtpView::Parse(opaque);
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->has_rfc8285_extensions());
  EXPECT_FALSE(v->Extension(1));
  EXPECT_EQ(Bytes(v->payload()), Hex("99"));

  // One-byte id 15 ends processing even when garbage follows.
  auto stop = Hex("90 6f 00 01 00 00 00 01 00 00 00 01 be de 00 02 20 aa f3 ff ff ff 00 00");
  // 0x20 is id 2 with one byte. Were 0xf3 read as an ordinary element, its four bytes would fit
  // the block and id 15 would be found.
  v = RtpView::Parse(stop);
  ASSERT_TRUE(v) << ToString(v.error());
  EXPECT_EQ(Bytes(*v->Extension(2)), Hex("aa"));
  EXPECT_FALSE(v->Extension(15));

  // Two-byte form with app bits set, a zero-length element and padding.
  auto two = Hex("90 6f 00 01 00 00 00 01 00 00 00 01 10 07 00 02 07 00 00 ff 02 01 02 00 77");
  // The block reads as 07 00 (id 7, empty), one padding byte, ff 02 01 02 (id 255, two bytes) and
  // a last padding byte, eight bytes in total.
  v = RtpView::Parse(two);
  ASSERT_TRUE(v) << ToString(v.error());
  ASSERT_TRUE(v->Extension(7));
  EXPECT_TRUE(v->Extension(7)->empty());
  EXPECT_EQ(Bytes(*v->Extension(255)), Hex("01 02"));
  EXPECT_EQ(Bytes(v->payload()), Hex("77"));
}

TEST(RtpPacket, WritesTheAudioMetaElementInOneByteForm) {
  RtpPacket p;
  p.payload_type = 111;
  p.sequence = 1;
  p.timestamp = 2;
  p.ssrc = 3;
  const auto meta = Hex("02 00 00 00 07 03 e8 00 01 77 00");  // flags 2, speaker 7, seq 1000, ts 96000
  ASSERT_TRUE(p.SetExtension(5, meta));
  const auto payload = Hex("f8 ff fe");
  p.payload = payload;

  std::vector<uint8_t> out(p.size());
  auto n = p.WriteTo(out);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, out.size());
  // 0x5a is id 5 with 11 bytes, so the body is exactly 12 bytes, or three words, and needs no
  // padding.
  EXPECT_EQ(ToHex(out), ToHex(Hex("90 6f 00 01 00 00 00 02 00 00 00 03"
                                  "be de 00 03 5a 02 00 00 00 07 03 e8 00 01 77 00"
                                  "f8 ff fe")));
}

TEST(RtpPacket, RoundTripsThroughTheView) {
  RtpPacket p;
  p.marker = true;
  p.payload_type = 102;
  p.sequence = 65535;
  p.timestamp = 0x01020304;
  p.ssrc = 0xfeedface;
  const uint32_t csrcs[] = {1, 2, 3};
  ASSERT_TRUE(p.SetCsrcs(csrcs));
  const auto a = Hex("01");
  // The data starts with a zero byte, which must not be taken for padding: zeroes are skipped only
  // between elements.
  const auto b = Hex("00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff");  // 16 bytes: still one-byte form
  ASSERT_TRUE(p.SetExtension(1, a));
  ASSERT_TRUE(p.SetExtension(14, b));
  const auto payload = Hex("de ad be ef 01");
  p.payload = payload;
  p.padding = 3;

  // The 19 bytes of elements are padded to 20, so the header is 12 + 12 + 4 + 20 = 48; with 5 of
  // payload and 3 of padding the size is 56.
  std::vector<uint8_t> wire(p.size());
  ASSERT_TRUE(p.WriteTo(wire));
  auto v = RtpView::Parse(wire);
  ASSERT_TRUE(v) << ToString(v.error());
  EXPECT_EQ(v->extension_profile(), kOneByteExtensionProfile);
  EXPECT_TRUE(v->marker());
  EXPECT_EQ(v->payload_type(), 102);
  EXPECT_EQ(v->sequence(), 65535);
  EXPECT_EQ(v->timestamp(), 0x01020304u);
  EXPECT_EQ(v->ssrc(), 0xfeedfaceu);
  ASSERT_EQ(v->csrc_count(), 3);
  EXPECT_EQ(v->csrc(2), 3u);
  EXPECT_EQ(Bytes(*v->Extension(1)), a);
  EXPECT_EQ(Bytes(*v->Extension(14)), b);
  EXPECT_EQ(Bytes(v->payload()), payload);
  EXPECT_EQ(v->padding_size(), 3);

  // Back into a packet and out again: same bytes apart from the padding, which
  // FromView drops.
  auto copy = RtpPacket::FromView(*v);
  ASSERT_TRUE(copy);
  copy->padding = 3;
  std::vector<uint8_t> again(copy->size());
  ASSERT_TRUE(copy->WriteTo(again));
  EXPECT_EQ(again, wire);
}

TEST(RtpPacket, SwitchesToTwoByteFormWhenAnElementNeedsIt) {
  struct Case {
    std::string name;
    uint8_t id;
    size_t size;
  };
  const std::vector<Case> cases = {
      {"id 15", 15, 1},
      {"id 200", 200, 4},
      {"empty element", 3, 0},
      {"17 bytes", 2, 17},
      {"255 bytes", 2, 255},
  };
  for (const auto& c : cases) {
    RtpPacket p;
    const auto small = Hex("aa bb");
    // This element alone would fit the one-byte form, so it is the second one that forces the
    // change, and both must be readable afterwards.
    ASSERT_TRUE(p.SetExtension(1, small)) << c.name;
    std::vector<uint8_t> data(c.size, 0x5a);
    ASSERT_TRUE(p.SetExtension(c.id, data)) << c.name;
    std::vector<uint8_t> wire(p.size());
    ASSERT_TRUE(p.WriteTo(wire)) << c.name;
    auto v = RtpView::Parse(wire);
    ASSERT_TRUE(v) << c.name << ": " << ToString(v.error());
    EXPECT_EQ(v->extension_profile(), kTwoByteExtensionProfile) << c.name;
    EXPECT_EQ(Bytes(*v->Extension(1)), small) << c.name;
    ASSERT_TRUE(v->Extension(c.id)) << c.name;
    EXPECT_EQ(Bytes(*v->Extension(c.id)), data) << c.name;
  }
}

TEST(RtpPacket, SetReplaceAndClearExtensions) {
  RtpPacket p;
  EXPECT_FALSE(p.SetExtension(0, Hex("01")));
  std::vector<uint8_t> too_long(256, 1);
  EXPECT_EQ(p.SetExtension(1, too_long).error(), RtpWriteError::kBadExtension);

  ASSERT_TRUE(p.SetExtension(4, Hex("01 02")));
  ASSERT_TRUE(p.SetExtension(4, Hex("03 04")));        // same size: in place
  ASSERT_TRUE(p.SetExtension(4, Hex("05 06 07 08")));  // new size: moved
  EXPECT_EQ(p.extension_count(), 1u);
  EXPECT_EQ(Bytes(*p.Extension(4)), Hex("05 06 07 08"));

  // Replacing many times must not run out of storage: replaced bytes are reclaimed.
  for (int i = 0; i < 200; ++i) {
    // Ids repeat every 3 rounds and sizes every 7, so a replacement never has the size it replaces
    // and takes the remove-and-append path. At most 52 bytes are live at a time, while more than
    // 2000 pass through.
    std::vector<uint8_t> data(static_cast<size_t>(10 + i % 7), static_cast<uint8_t>(i));
    ASSERT_TRUE(p.SetExtension(static_cast<uint8_t>(1 + i % 3), data)) << i;
  }
  EXPECT_EQ(p.extension_count(), 4u);

  EXPECT_TRUE(p.ClearExtension(4));
  EXPECT_FALSE(p.ClearExtension(4));
  p.ClearExtensions();
  EXPECT_EQ(p.extension_count(), 0u);
  std::vector<uint8_t> wire(p.size());
  ASSERT_TRUE(p.WriteTo(wire));
  EXPECT_EQ(wire.size(), kRtpFixedHeaderSize);
  EXPECT_EQ(wire[0], 0x80);  // no X bit once every element is gone

  // Inline storage is bounded: the 17th element is refused.
  RtpPacket full;
  for (uint8_t id = 1; id <= RtpPacket::kMaxExtensions; ++id) ASSERT_TRUE(full.SetExtension(id, Hex("01")));
  // Id 100 is new, so this needs another slot rather than replacing one.
  EXPECT_EQ(full.SetExtension(100, Hex("01")).error(), RtpWriteError::kExtensionsFull);
}

TEST(RtpPacket, RewritesAPacketInPlace) {
  // A forwarder parses a packet, drops its extensions and CSRCs, renumbers it and
  // writes it back into the same buffer: the payload moves forward intact.
  std::vector<uint8_t> buf = kFullPacket;
  auto v = RtpView::Parse(buf);
  ASSERT_TRUE(v);
  auto p = RtpPacket::FromView(*v);
  ASSERT_TRUE(p);
  p->ClearExtensions();
  ASSERT_TRUE(p->SetCsrcs({}));
  p->sequence = 7;
  // The payload moves from offset 32 to 12 within buf, which must not be resized between Parse and
  // this call because the packet still points into it.
  auto n = p->WriteTo(buf);
  ASSERT_TRUE(n);
  buf.resize(*n);
  // 0x80 has no padding, extension or CSRC bits left, while 0xef keeps marker and payload type.
  EXPECT_EQ(ToHex(buf), ToHex(Hex("80 ef 00 07 de ad be ef 11 22 33 44 ca fe")));
}

TEST(RtpPacket, RefusesASmallBufferAndTooManyCsrcs) {
  RtpPacket p;
  const auto payload = Hex("01 02 03");
  p.payload = payload;
  // One byte short of the 12 + 3 needed.
  std::vector<uint8_t> out(14);
  EXPECT_EQ(p.WriteTo(out).error(), RtpWriteError::kBufferTooSmall);
  // One more than the four-bit count can hold.
  std::vector<uint32_t> csrcs(16, 1);
  EXPECT_EQ(p.SetCsrcs(csrcs).error(), RtpWriteError::kTooManyCsrcs);
}

// The results are second minus first, modulo 65536 and read as signed: 0 - 65535 becomes 1, not
// -65535.
TEST(Rtp, SequenceDeltaWraps) {
  EXPECT_EQ(SequenceDelta(65535, 0), 1);
  EXPECT_EQ(SequenceDelta(0, 65535), -1);
  EXPECT_EQ(SequenceDelta(10, 15), 5);
  EXPECT_EQ(SequenceDelta(15, 10), -5);
}

}  // namespace
}  // namespace vorlane::rtc
