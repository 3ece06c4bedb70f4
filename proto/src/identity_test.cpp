/*
 * Tests the signature check, the user ID, the signed text, the strict base64 decoder and the
 * nonces. Fixed RFC 8032 vectors check verification against known answers, while TestKey makes
 * fresh keys and signs hellos, so the whole path through VerifyHello runs without a stored private
 * key. The refusal tests start from a hello built to be accepted, change one part and compare the
 * error text, which shows which step refused it.
 */
#include "vorlane/proto/identity.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>

namespace vorlane::proto {
namespace {

// Reads two digits per byte, so "af82" gives 0xaf, 0x82; an empty string gives no bytes, and an
// odd last digit is dropped.
std::vector<std::uint8_t> hex(std::string_view h) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// A key pair made for the test, signing as a client does.
class TestKey {
 public:
  // The checks are EXPECT because the ASSERT macros return from the function, which a constructor
  // does not allow.
  TestKey() {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY* key = nullptr;
    EXPECT_EQ(EVP_PKEY_keygen_init(ctx.get()), 1);
    EXPECT_EQ(EVP_PKEY_keygen(ctx.get(), &key), 1);
    // Keygen allocates the key through a raw pointer; key_ takes ownership here and frees it with
    // the object.
    key_.reset(key);
    std::size_t len = pub_.size();
    EXPECT_EQ(EVP_PKEY_get_raw_public_key(key_.get(), pub_.data(), &len), 1);
  }

  // Signs the bytes exactly as given, without going through AuthMessage, so a test can also sign a
  // text that a correct client would not produce.
  std::vector<std::uint8_t> sign(std::string_view msg) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EXPECT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()), 1);
    std::vector<std::uint8_t> sig(64);
    // len carries the buffer size in and the signature length out; an Ed25519 signature always
    // fills the 64 bytes.
    std::size_t len = sig.size();
    EXPECT_EQ(EVP_DigestSign(ctx.get(), sig.data(), &len,
                             reinterpret_cast<const unsigned char*>(msg.data()), msg.size()),
              1);
    return sig;
  }

  const std::array<std::uint8_t, 32>& pub() const { return pub_; }

  // The signature covers the lower-cased fingerprint, since AuthMessage folds it, while CertFP
  // keeps the case it was given.
  Hello hello(std::string_view nonce, std::string_view fp) const {
    Hello h;
    h.PubKey = EncodeBase64(pub_);
    h.Sig = EncodeBase64(sign(AuthMessage(nonce, fp)));
    h.CertFP = std::string(fp);
    return h;
  }

 private:
  // The deleter is a plain function pointer, so it must be named even while there is no key yet.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, EVP_PKEY_free};
  std::array<std::uint8_t, 32> pub_{};
};

// The fingerprint is 64 lower-case digits with letters among them, so the tests that upper-case it
// really change it. The nonce has 44 characters, the length NewNonce returns.
const std::string kFP = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kNonce = "q83vEjRWeJq83vEjRWeJq83vEjRWeJq83vEjRWeJq80=";

TEST(Ed25519, RFC8032Vectors) {
  struct Case { std::string pub, msg, sig; };
  const Case cases[] = {
      {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
  };
  for (const auto& c : cases) {
    const auto msgBytes = hex(c.msg);
    // The message may hold bytes that are not text, such as 0xaf, so it is built from the byte
    // range with its length.
    const std::string msg(msgBytes.begin(), msgBytes.end());
    auto sig = hex(c.sig);
    EXPECT_TRUE(VerifyEd25519(hex(c.pub), msg, sig)) << c.pub;
    // One flipped bit must be enough to break the signature. The check after it decodes c.sig
    // again, so that only the changed message can cause the refusal.
    sig[10] ^= 1;
    EXPECT_FALSE(VerifyEd25519(hex(c.pub), msg, sig)) << c.pub;
    EXPECT_FALSE(VerifyEd25519(hex(c.pub), msg + "x", hex(c.sig))) << c.pub;
  }
}

TEST(Identity, UserIDIsUrlSafeHashOfTheKey) {
  // SHA-256 of the RFC 8032 test key 1 starts 21fe31dfa154a261626bf854046fd2271b7bed4b.
  auto uid = UIDFromPubKey(hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"));
  EXPECT_EQ(uid.size(), 22u);
  EXPECT_EQ(uid.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  // Whether "+" or "/" turns up depends on the digest, so a single fixed key could miss the
  // replacement; random keys make that very unlikely.
  for (int i = 0; i < 20; ++i) {
    TestKey k;
    auto u = UIDFromPubKey(k.pub());
    EXPECT_EQ(u.size(), 22u);
    EXPECT_EQ(u.find_first_of("+/="), std::string::npos) << u;
  }
}

TEST(Identity, AuthMessageLowerCasesTheFingerprint) {
  EXPECT_EQ(AuthMessage("N=", "AbCdEf09"), "vorlane-auth-v1|N=|abcdef09");
}

TEST(Identity, VerifyHelloAcceptsAGoodSignature) {
  TestKey k;
  auto uid = VerifyHello(k.hello(kNonce, kFP), kNonce, kFP);
  ASSERT_TRUE(uid) << uid.error().text();
  EXPECT_EQ(*uid, UIDFromPubKey(k.pub()));

  // The server lower-cases the fingerprint it uses, so a certFp reported in upper
  // case matches a signature made over the lower-case form.
  std::string upper = kFP;
  // The cast to unsigned char matters because std::toupper is undefined for negative values other
  // than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(VerifyHello(k.hello(kNonce, kFP), kNonce, upper));
}

TEST(Identity, VerifyHelloRefusals) {
  TestKey k;
  const Hello good = k.hello(kNonce, kFP);
  // Each call changes its own copy, so good stays intact for the other cases.
  auto mutate = [&](auto change) {
    Hello h = good;
    change(h);
    return h;
  };
  std::string unpadded = good.PubKey;
  // 32 bytes encode to 44 characters with one "=", so cutting it leaves 43, which is not a
  // multiple of four. The signature's 88 characters end in "==" and shrink to 86 in the same way.
  unpadded.erase(unpadded.find('='));
  // Three bytes of 0xfb encode to "+/v7", which becomes "-_v7"; the length stays right, so the
  // alphabet check has to refuse it.
  std::string urlSafe = EncodeBase64(std::vector<std::uint8_t>(32, 0xfb));  // "+" and "/" heavy
  for (char& c : urlSafe) c = c == '+' ? '-' : c == '/' ? '_' : c;
  std::string sigUnpadded = good.Sig;
  sigUnpadded.erase(sigUnpadded.find('='));

  struct Case { Hello hello; std::string nonce, fp, want; };
  // The 33-byte key and the 63-byte signature are well-formed base64 and fail only on their
  // decoded size. The last three cases decode properly and fail only in the signature check:
  // another nonce, another fingerprint, or a key that did not sign.
  const Case cases[] = {
      {mutate([&](Hello& h) { h.PubKey = unpadded; }), kNonce, kFP, "invalid public key"},
      {mutate([&](Hello& h) { h.PubKey = urlSafe; }), kNonce, kFP, "invalid public key"},
      {mutate([&](Hello& h) { h.PubKey = EncodeBase64(std::vector<std::uint8_t>(33, 1)); }), kNonce, kFP, "invalid public key"},
      {mutate([&](Hello& h) { h.PubKey = ""; }), kNonce, kFP, "invalid public key"},
      {mutate([&](Hello& h) { h.PubKey = " " + h.PubKey; }), kNonce, kFP, "invalid public key"},
      {mutate([&](Hello& h) { h.Sig = EncodeBase64(std::vector<std::uint8_t>(63, 1)); }), kNonce, kFP, "invalid signature encoding"},
      {mutate([&](Hello& h) { h.Sig = sigUnpadded; }), kNonce, kFP, "invalid signature encoding"},
      {mutate([&](Hello& h) { h.Sig = h.Sig + "\n"; }), kNonce, kFP, "invalid signature encoding"},
      {good, "AAAA" + kNonce.substr(4), kFP, "signature mismatch"},
      {good, kNonce, std::string(64, 'f'), "signature mismatch"},
      {mutate([&](Hello& h) { h.PubKey = EncodeBase64(TestKey().pub()); }), kNonce, kFP, "signature mismatch"},
  };
  for (const auto& c : cases) {
    auto r = VerifyHello(c.hello, c.nonce, c.fp);
    // The error may be read only when there is no value, so an unexpected success has to stop the
    // test here.
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().text(), c.want) << c.hello.PubKey << " " << c.hello.Sig;
  }

  // A client that signed the fingerprint in upper case does not match.
  std::string upper = kFP;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Hello badClient = good;
  // Calling sign directly keeps the upper case that hello would have folded away.
  badClient.Sig = EncodeBase64(k.sign("vorlane-auth-v1|" + kNonce + "|" + upper));
  auto r = VerifyHello(badClient, kNonce, upper);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "signature mismatch");
}

TEST(Base64, StrictStandardForm) {
  struct Case { std::string in; std::optional<std::string> want; };
  // "+/+/" covers both symbols of the standard alphabet: the values 62, 63, 62, 63 pack into fb ff
  // bf. "Zm9v====" has a valid length, but only two "=" are taken as padding, so the body "Zm9v=="
  // is refused.
  const Case cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"+/+/", "\xfb\xff\xbf"},
      {"Zg", std::nullopt},
      {"Zg=", std::nullopt},
      {"Zg===", std::nullopt},
      {"=Zg=", std::nullopt},
      {"Z=g=", std::nullopt},
      {"Zm 9v", std::nullopt},
      {"Zm9v\n", std::nullopt},
      {"-_-_", std::nullopt},
      {"Zm9v====", std::nullopt},
      {"Zg==Zg==", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = DecodeBase64(c.in);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.in;
    if (got) {
      EXPECT_EQ(std::string(got->begin(), got->end()), *c.want) << c.in;
    }
  }
  // Five bytes make one full group and one padded group, "AAEC/v8=", so the round trip covers a
  // zero byte, a "/" and the padding.
  const std::vector<std::uint8_t> bytes = {0, 1, 2, 0xfe, 0xff};
  EXPECT_EQ(DecodeBase64(EncodeBase64(bytes)), bytes);
}

TEST(Identity, NoncesAreFreshAnd44Characters) {
  auto a = NewNonce();
  auto b = NewNonce();
  ASSERT_TRUE(a && b);
  // 32 bytes fill 11 groups of three, the last one padded, and 11 times 4 is 44.
  EXPECT_EQ(a->size(), 44u);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(DecodeBase64(*a)->size(), 32u);
}

}  // namespace
}  // namespace vorlane::proto
