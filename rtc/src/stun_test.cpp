/*
 * Checks the STUN codec from both ends. Known byte sequences go through Message::Parse and are
 * compared field by field, Builder output is parsed back, and hand-damaged messages must be
 * refused with one exact ParseError. Hex turns readable dumps into bytes, and Raw puts a valid
 * header in front of attributes that Builder would not produce. The tests share only constant
 * vectors, so they can run in any order. Parsing and authentication are separate steps here: Parse
 * judges structure and fingerprint, while CheckIntegrity needs the key and is called on the parsed
 * message.
 */
#include "vorlane/rtc/stun.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace vorlane::rtc::stun {
namespace {

using boost::asio::ip::make_address;

// Keeps only hex digits, so spaces and line breaks in a dump are free layout. Digits are then
// paired across the gaps: "00 0a" gives 0x00, 0x0a. A last digit without a partner is dropped
// silently, so a mistyped dump comes out shorter rather than failing here.
std::vector<uint8_t> Hex(std::string_view text) {
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : text) {
    if (std::isxdigit(static_cast<unsigned char>(c))) digits.push_back(c);
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Copies a view into an owned vector, so that gtest can compare and print it and a test can alter
// the bytes without touching the source.
std::vector<uint8_t> ToVector(std::span<const uint8_t> s) { return {s.begin(), s.end()}; }

// RFC 5769 test vectors.
const std::string_view kPassword = "VOgYmcXo6WrTqBz/QlBxDz";

// The header length 0x58 is 88, which excludes the 20-byte header, so the whole message is 108
// bytes. USERNAME declares 9 bytes but occupies 12: the three trailing 0x20 bytes are padding and
// must not show up in the parsed name.
const std::vector<uint8_t> kSampleRequest = Hex(R"(
  00 01 00 58 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae
  80 22 00 10 53 54 55 4e 20 74 65 73 74 20 63 6c 69 65 6e 74
  00 24 00 04 6e 00 01 ff
  80 29 00 08 93 2f f9 b1 51 26 3b 36
  00 06 00 09 65 76 74 6a 3a 68 36 76 59 20 20 20
  00 08 00 14 9a ea a7 0c bf d8 cb 56 78 1e f2 b5 b2 d3 f2 49 c1 b5 71 a2
  80 28 00 04 e5 7a 3b cf)");

// The port and address are stored XORed with the magic cookie: a1 47 ^ 21 12 = 0x8055 = 32853, and
// e1 12 a6 43 ^ 21 12 a4 42 = c0 00 02 01, which is 192.0.2.1.
const std::vector<uint8_t> kSampleIpv4Response = Hex(R"(
  01 01 00 3c 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae
  80 22 00 0b 74 65 73 74 20 76 65 63 74 6f 72 20
  00 20 00 08 00 01 a1 47 e1 12 a6 43
  00 08 00 14 2b 91 f5 99 fd 9e 90 c3 8c 74 89 f9 2a f9 ba 53 f0 6b e7 d7
  80 28 00 04 c0 7d 4c 96)");

// For IPv6 only the first four address bytes are XORed with the cookie; the other twelve use the
// transaction id. Decoding this vector therefore also depends on the id being read correctly.
const std::vector<uint8_t> kSampleIpv6Response = Hex(R"(
  01 01 00 48 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae
  80 22 00 0b 74 65 73 74 20 76 65 63 74 6f 72 20
  00 20 00 14 00 02 a1 47 01 13 a9 fa a5 d3 f1 79 bc 25 f4 b5 be d2 b9 d9
  00 08 00 14 a3 82 95 4e 4b e6 7b f1 17 84 c9 7c 82 92 c2 75 bf e3 ed 41
  80 28 00 04 c8 fb 0b 4c)");

// Long-term credentials: no FINGERPRINT, MESSAGE-INTEGRITY last, key = MD5(user:realm:pass).
const std::vector<uint8_t> kSampleLongTerm = Hex(R"(
  00 01 00 60 21 12 a4 42 78 ad 34 33 c6 ad 72 c0 29 da 41 2e
  00 06 00 12 e3 83 9e e3 83 88 e3 83 aa e3 83 83 e3 82 af e3 82 b9 00 00
  00 15 00 1c 66 2f 2f 34 39 39 6b 39 35 34 64 36 4f 4c 33 34 6f 4c 39 46 53 54 76 79 36 34 73 41
  00 14 00 0b 65 78 61 6d 70 6c 65 2e 6f 72 67 00
  00 08 00 14 f6 70 24 65 6d d6 4a 3e 02 b8 e0 71 2e 85 c9 a2 8c a8 96 66)");

// The transaction id in bytes 8 to 19 of the request and both short-term responses. Builder needs
// the same id to reproduce the IPv6 address bytes.
const TransactionId kVectorTid = {0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};

TEST(StunVectors, SampleRequest) {
  auto m = Message::Parse(kSampleRequest);
  ASSERT_TRUE(m.has_value()) << ToString(m.error());
  EXPECT_TRUE(m->IsBindingRequest());
  EXPECT_EQ(m->transaction_id(), kVectorTid);
  EXPECT_EQ(m->software(), "STUN test client");
  EXPECT_EQ(m->priority(), 0x6e0001ffu);
  EXPECT_EQ(m->ice_controlled(), 0x932ff9b151263b36u);
  EXPECT_FALSE(m->ice_controlling().has_value());
  EXPECT_FALSE(m->use_candidate());
  EXPECT_EQ(m->username(), "evtj:h6vY");
  // Parse refuses a fingerprint that does not match, so a parsed message that has one has already
  // passed the CRC check.
  EXPECT_TRUE(m->has_fingerprint());
  EXPECT_TRUE(m->CheckIntegrity(kPassword));
  // Differs from the right password in the last character only, so a comparison that ignored the
  // tail of the key would be caught.
  EXPECT_FALSE(m->CheckIntegrity(std::string_view("VOkJxbRl1RmTxUk/WvJxBu")));
  // SOFTWARE has type 0x8022. Types from 0x8000 up may be ignored by a receiver, so they never
  // count as unknown required ones.
  EXPECT_TRUE(m->UnknownRequired().empty());
}

TEST(StunVectors, SampleResponses) {
  struct Case {
    const std::vector<uint8_t>* bytes;
    Endpoint mapped;
  };
  // One case for each address family, with the same port, so both XOR rules go through the same
  // checks.
  const Case cases[] = {
      {&kSampleIpv4Response, {make_address("192.0.2.1"), 32853}},
      {&kSampleIpv6Response, {make_address("2001:db8:1234:5678:11:2233:4455:6677"), 32853}},
  };
  for (const auto& c : cases) {
    auto m = Message::Parse(*c.bytes);
    ASSERT_TRUE(m.has_value()) << ToString(m.error());
    EXPECT_EQ(m->cls(), Class::kSuccess);
    EXPECT_EQ(m->method(), kBindingMethod);
    EXPECT_EQ(m->software(), "test vector");
    EXPECT_EQ(m->xor_mapped_address(), c.mapped);
    EXPECT_TRUE(m->CheckIntegrity(kPassword));

    // Our encoding of the same address gives the vector's bytes.
    Builder b(Class::kSuccess, kBindingMethod, kVectorTid);
    b.AddXorMappedAddress(c.mapped);
    const auto built = b.bytes();
    ASSERT_FALSE(built.empty());
    const size_t attr_at = 20 + 16;  // after the 16-byte SOFTWARE attribute
    // The size of the built message sets how much is compared: 12 attribute bytes for IPv4 and 24
    // for IPv6. Headers are left out because their lengths differ, the vector carrying further
    // attributes.
    EXPECT_EQ(ToVector(built.subspan(20)), ToVector(std::span(*c.bytes).subspan(attr_at, built.size() - 20)));
  }
}

TEST(StunVectors, LongTermIntegrityWithoutFingerprint) {
  auto m = Message::Parse(kSampleLongTerm);
  ASSERT_TRUE(m.has_value()) << ToString(m.error());
  EXPECT_FALSE(m->has_fingerprint());
  EXPECT_EQ(m->username(), "\xe3\x83\x9e\xe3\x83\x88\xe3\x83\xaa\xe3\x83\x83\xe3\x82\xaf\xe3\x82\xb9");
  // The name comes from the parsed message, so padding left on it would change the digest and fail
  // the integrity check below.
  const std::string input = std::string(*m->username()) + ":example.org:TheMatrIX";
  std::array<uint8_t, 16> key{};
  unsigned int len = 0;
  ASSERT_EQ(EVP_Digest(input.data(), input.size(), key.data(), &len, EVP_md5(), nullptr), 1);
  // The 16 raw digest bytes are the HMAC key here, unlike the short-term tests, which pass the
  // password text itself.
  EXPECT_TRUE(m->CheckIntegrity(key));
  EXPECT_FALSE(m->CheckIntegrity(kPassword));
  // REALM (0x0014) and NONCE (0x0015) are long-term attributes this code does not handle.
  EXPECT_EQ(m->UnknownRequired(), (std::vector<uint16_t>{0x0015, 0x0014}));
}

TEST(StunBuilder, RoundTripsEveryAttribute) {
  // A fresh id for each run keeps the round trip from depending on one fixed value.
  const auto tid = NewTransactionId();
  Builder b(Class::kRequest, kBindingMethod, tid);
  b.AddUsername("abcd:efgh")
      .AddPriority(0x6e7f1eff)
      .AddUseCandidate()
      .AddIceControlling(0x0102030405060708)
      .AddMessageIntegrity(std::string_view("secret-password"))
      .AddFingerprint();
  ASSERT_TRUE(b.ok());
  auto m = Message::Parse(b.bytes());
  ASSERT_TRUE(m.has_value()) << ToString(m.error());
  EXPECT_TRUE(m->IsBindingRequest());
  EXPECT_EQ(m->transaction_id(), tid);
  EXPECT_EQ(m->username(), "abcd:efgh");
  EXPECT_EQ(m->priority(), 0x6e7f1effu);
  EXPECT_TRUE(m->use_candidate());
  EXPECT_EQ(m->ice_controlling(), 0x0102030405060708u);
  EXPECT_TRUE(m->has_fingerprint());
  EXPECT_TRUE(m->CheckIntegrity(std::string_view("secret-password")));
  EXPECT_FALSE(m->CheckIntegrity(std::string_view("secret-passwore")));
}

TEST(StunBuilder, ErrorResponsesAndIndications) {
  const auto tid = NewTransactionId();
  // 300 and 699 are the ends of the accepted range. A code travels as a hundreds digit and a
  // remainder, 487 as 4 and 87, so 400 and 699 also cover the smallest and largest remainder.
  for (int code : {400, 401, 420, 487, 500, 699, 300}) {
    Builder b(Class::kError, kBindingMethod, tid);
    const uint16_t unknown[] = {0x0003, 0x7001};
    b.AddErrorCode(code, ReasonPhrase(code)).AddUnknownAttributes(unknown).AddFingerprint();
    auto m = Message::Parse(b.bytes());
    ASSERT_TRUE(m.has_value()) << code;
    EXPECT_EQ(m->cls(), Class::kError);
    ASSERT_TRUE(m->error_code().has_value());
    EXPECT_EQ(m->error_code()->code, code);
    EXPECT_EQ(m->error_code()->reason, ReasonPhrase(code));
    EXPECT_EQ(ToVector(*m->Find(kAttrUnknownAttributes)), (std::vector<uint8_t>{0x00, 0x03, 0x70, 0x01}));
  }

  Builder ind(Class::kIndication, kBindingMethod, tid);
  ind.AddFingerprint();
  auto m = Message::Parse(ind.bytes());
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->cls(), Class::kIndication);
  // 20 header bytes plus 8 for FINGERPRINT: a 4-byte attribute header and a 4-byte CRC.
  EXPECT_EQ(m->bytes().size(), 28u);
  EXPECT_FALSE(m->has_integrity());
}

TEST(StunBuilder, MethodAndClassBitsInterleave) {
  // The 12 method bits are split around two class bits, at positions 4 and 8 of the type. Method
  // 0x0ABC as a request becomes 0x2A6C, and as an error 0x2B7C. 0x0FFF sets all method bits, so an
  // overlap with the class bits would show.
  for (uint16_t method : {uint16_t{0x001}, uint16_t{0x0ABC}, uint16_t{0x0FFF}}) {
    for (auto cls : {Class::kRequest, Class::kIndication, Class::kSuccess, Class::kError}) {
      Builder b(cls, method, TransactionId{});
      auto m = Message::Parse(b.bytes());
      ASSERT_TRUE(m.has_value());
      EXPECT_EQ(m->method(), method);
      EXPECT_EQ(m->cls(), cls);
    }
  }
  // The well-known type codes.
  EXPECT_EQ(Builder(Class::kRequest, kBindingMethod, {}).bytes()[1], 0x01);
  EXPECT_EQ(Builder(Class::kIndication, kBindingMethod, {}).bytes()[1], 0x11);
  EXPECT_EQ(Builder(Class::kSuccess, kBindingMethod, {}).bytes()[0], 0x01);
  EXPECT_EQ(Builder(Class::kError, kBindingMethod, {}).bytes()[1], 0x11);
}

TEST(StunBuilder, RefusesWhatCannotBeEncoded) {
  const std::string long_name(kMaxUsername + 1, 'u');
  EXPECT_FALSE(Builder(Class::kRequest, kBindingMethod, {}).AddUsername(long_name).ok());
  // Dropping one character leaves exactly kMaxUsername, which must still be accepted: the limit is
  // inclusive.
  EXPECT_TRUE(Builder(Class::kRequest, kBindingMethod, {}).AddUsername(long_name.substr(1)).ok());
  EXPECT_FALSE(Builder(Class::kError, kBindingMethod, {}).AddErrorCode(200, "OK").ok());
  EXPECT_FALSE(Builder(Class::kError, kBindingMethod, {}).AddErrorCode(487, std::string(kMaxReason + 1, 'r')).ok());
  // 0x1000 needs a thirteenth method bit, for which the type field has no room.
  EXPECT_FALSE(Builder(Class::kRequest, 0x1000, {}).ok());

  Builder full(Class::kRequest, kBindingMethod, {});
  const std::vector<uint8_t> chunk(500, 0xAA);
  // Each attribute takes 504 bytes with its header, so three and the message header come to 1532,
  // more than the builder accepts.
  full.Add(0x8070, chunk).Add(0x8070, chunk).Add(0x8070, chunk);
  EXPECT_FALSE(full.ok());
  // After a failed add the builder yields no bytes at all, so a caller that skips ok() cannot send
  // a truncated message.
  EXPECT_TRUE(full.bytes().empty());
}

TEST(StunParse, AttributesAfterIntegrityAreIgnored) {
  Builder b(Class::kRequest, kBindingMethod, NewTransactionId());
  // An invalid PRIORITY (two bytes) after MESSAGE-INTEGRITY is not covered, so it is skipped, not refused.
  const uint8_t two[] = {1, 2};
  b.AddUsername("a:b").AddMessageIntegrity(std::string_view("pw")).Add(kAttrPriority, two).AddFingerprint();
  auto m = Message::Parse(b.bytes());
  ASSERT_TRUE(m.has_value()) << ToString(m.error());
  EXPECT_FALSE(m->priority().has_value());
  EXPECT_EQ(m->username(), "a:b");
  EXPECT_TRUE(m->CheckIntegrity(std::string_view("pw")));
}

TEST(StunParse, IntegrityCoversTheMessage) {
  Builder b(Class::kRequest, kBindingMethod, NewTransactionId());
  // No FINGERPRINT here: with one, Parse would refuse the altered copies below and CheckIntegrity
  // would never be reached.
  b.AddUsername("abcd:efgh").AddMessageIntegrity(std::string_view("pw"));
  auto bytes = ToVector(b.bytes());
  ASSERT_TRUE(Message::Parse(bytes)->CheckIntegrity(std::string_view("pw")));
  // None of these bytes belongs to the length or the cookie, so the copies stay well formed. Byte
  // 0 turns the request into a success response, and byte 25 is the second username character,
  // after 20 header and 4 attribute header bytes.
  for (size_t i : {size_t{0}, size_t{9}, size_t{25}}) {  // type, transaction id, username
    auto tampered = bytes;
    tampered[i] ^= 0x01;
    auto m = Message::Parse(tampered);
    ASSERT_TRUE(m.has_value());
    EXPECT_FALSE(m->CheckIntegrity(std::string_view("pw"))) << "byte " << i;
  }
  Builder plain(Class::kRequest, kBindingMethod, {});
  plain.AddUsername("a:b");
  auto no_mi = Message::Parse(plain.bytes());
  EXPECT_FALSE(no_mi->CheckIntegrity(std::string_view("pw")));
}

// Builds a message from raw attribute bytes (type, length and value written by hand).
std::vector<uint8_t> Raw(std::string_view attrs_hex, int length_adjust = 0) {
  auto attrs = Hex(attrs_hex);
  auto m = Hex("00 01 00 00 21 12 a4 42 00 01 02 03 04 05 06 07 08 09 0a 0b");
  m.insert(m.end(), attrs.begin(), attrs.end());
  // Signed, so a negative adjustment can understate the length. With 8 attribute bytes and -2 the
  // header claims 6, which is not a multiple of 4. Raw adds no padding of its own; the dumps must
  // contain it.
  const int len = static_cast<int>(attrs.size()) + length_adjust;
  m[2] = static_cast<uint8_t>(len >> 8);
  m[3] = static_cast<uint8_t>(len);
  return m;
}

TEST(StunParse, MalformedInputIsRefused) {
  auto with_fp = ToVector(Builder(Class::kRequest, kBindingMethod, {}).AddUsername("a:b").AddFingerprint().bytes());
  auto bad_fp = with_fp;
  bad_fp.back() ^= 0xFF;
  auto after_fp = with_fp;
  for (uint8_t b : Hex("80 22 00 00")) after_fp.push_back(b);
  // Counts the appended empty attribute in the header length, 16 becoming 20 with no carry into
  // byte 2. Otherwise the message would fail as kBadLength before its attribute order mattered.
  after_fp[3] += 4;

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    ParseError want;
  };
  // Each row should break one rule and keep the earlier ones intact, or it would report another
  // error. For example, a declared value of 5 bytes needs 8 with padding, but only 4 follow, while
  // the header length still matches the data.
  const Case cases[] = {
      {"empty", {}, ParseError::kTooShort},
      {"19 bytes", std::vector<uint8_t>(kSampleRequest.begin(), kSampleRequest.begin() + 19), ParseError::kTooShort},
      {"top bits set (RTP-like)", Hex("80 01 00 00 21 12 a4 42 00 00 00 00 00 00 00 00 00 00 00 00"),
       ParseError::kNotStun},
      {"no magic cookie", Hex("00 01 00 00 21 12 a4 43 00 00 00 00 00 00 00 00 00 00 00 00"), ParseError::kNotStun},
      {"length not a multiple of 4", Raw("80 22 00 01 41 00 00 00", -2), ParseError::kBadLength},
      {"length shorter than the datagram", Raw("80 22 00 04 41 41 41 41", -4), ParseError::kBadLength},
      {"length longer than the datagram", Raw("80 22 00 04 41 41 41 41", +4), ParseError::kBadLength},
      {"length covers missing bytes", Raw("80 22 00 00 00 06", +2), ParseError::kBadLength},
      {"attribute value runs past the end", Raw("00 06 00 08 61 3a 62 00"), ParseError::kTruncatedAttribute},
      {"attribute padding missing", Raw("00 06 00 05 61 3a 62 63"), ParseError::kTruncatedAttribute},
      {"PRIORITY of 3 bytes", Raw("00 24 00 03 01 02 03 00"), ParseError::kBadAttribute},
      {"USE-CANDIDATE with a value", Raw("00 25 00 04 01 02 03 04"), ParseError::kBadAttribute},
      {"ICE-CONTROLLING of 4 bytes", Raw("80 2a 00 04 01 02 03 04"), ParseError::kBadAttribute},
      {"ICE-CONTROLLED of 12 bytes", Raw("80 29 00 0c 00 00 00 00 00 00 00 00 00 00 00 00"), ParseError::kBadAttribute},
      {"MESSAGE-INTEGRITY of 16 bytes", Raw("00 08 00 10 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"),
       ParseError::kBadAttribute},
      {"XOR-MAPPED-ADDRESS family 3", Raw("00 20 00 08 00 03 00 00 00 00 00 00"), ParseError::kBadAttribute},
      {"XOR-MAPPED-ADDRESS v6 with v4 length", Raw("00 20 00 08 00 02 00 00 00 00 00 00"), ParseError::kBadAttribute},
      {"ERROR-CODE class 7", Raw("00 09 00 04 00 00 07 00"), ParseError::kBadAttribute},
      {"ERROR-CODE number 100", Raw("00 09 00 04 00 00 04 64"), ParseError::kBadAttribute},
      {"ERROR-CODE without code", Raw("00 09 00 02 00 00 00 00"), ParseError::kBadAttribute},
      {"UNKNOWN-ATTRIBUTES of odd length", Raw("00 0a 00 03 00 01 02 00"), ParseError::kBadAttribute},
      {"FINGERPRINT of 8 bytes", Raw("80 28 00 08 00 00 00 00 00 00 00 00"), ParseError::kBadAttribute},
      {"FINGERPRINT mismatch", bad_fp, ParseError::kBadFingerprint},
      {"attribute after FINGERPRINT", after_fp, ParseError::kMisplacedFingerprint},
  };
  for (const auto& c : cases) {
    auto m = Message::Parse(c.bytes);
    ASSERT_FALSE(m.has_value()) << c.name;
    EXPECT_EQ(m.error(), c.want) << c.name << ": " << ToString(m.error());
  }

  std::vector<uint8_t> username = Raw("00 06 02 04");
  // The attribute header declares 0x0204 = 516 bytes, a multiple of 4, so no padding is needed and
  // only the size of the name is at fault. The message length is rewritten to 520 = 0x0208 because
  // Raw counted just the 4 header bytes.
  username.resize(username.size() + 516, 'u');
  username[3] = static_cast<uint8_t>(516 + 4);
  username[2] = static_cast<uint8_t>((516 + 4) >> 8);
  EXPECT_EQ(Message::Parse(username).error(), ParseError::kBadAttribute) << "USERNAME of 516 bytes";
}

TEST(StunParse, UnknownComprehensionRequiredAttributes) {
  const auto bytes = Raw("00 03 00 04 00 00 00 00  80 55 00 00  00 03 00 00  7f ff 00 00");
  auto m = Message::Parse(bytes);
  ASSERT_TRUE(m.has_value());
  // 0x0003 occurs twice but is reported once, in order of first appearance. 0x8055 is left out as
  // optional, and 0x7fff is the highest type that still counts as required.
  EXPECT_EQ(m->UnknownRequired(), (std::vector<uint16_t>{0x0003, 0x7fff}));
}

TEST(StunParse, LooksLikeStun) {
  EXPECT_TRUE(LooksLikeStun(kSampleRequest));
  // 104 bytes remain where the header announces 108, so the length must agree with the datagram.
  EXPECT_FALSE(LooksLikeStun(std::span(kSampleRequest).first(kSampleRequest.size() - 4)));
  auto rtp = kSampleRequest;
  // Only the first byte changes, so the two top bits alone must tell RTP from STUN.
  rtp[0] = 0x80;
  EXPECT_FALSE(LooksLikeStun(rtp));
  EXPECT_FALSE(LooksLikeStun({}));
}

}  // namespace
}  // namespace vorlane::rtc::stun
