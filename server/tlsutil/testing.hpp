// Test helpers: a temporary directory per test, file helpers, and a TLS
// handshake between a client and a server SSL object over an in-memory BIO pair.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include "tlsutil/certificate.hpp"
#include "tlsutil/ossl.hpp"

namespace vorlane::tlsutil::testutil {
namespace fs = std::filesystem;

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = fmt::format("tlsutil-{}-{}-{}", ::getpid(), info->test_suite_name(), info->name());
    for (char& c : name)
      if (c == '/') c = '_';
    root_ = fs::temp_directory_path() / name;
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

inline std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

inline void writeText(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

inline mode_t modeOf(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

inline ossl::X509Ptr parseCert(std::string_view pem) {
  auto in = ossl::memoryReader(pem);
  return ossl::X509Ptr(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
}

inline std::string derFingerprint(X509* cert) {
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert, &der);
  EXPECT_GT(len, 0);
  std::string fp = Fingerprint(std::span<const unsigned char>(der, static_cast<size_t>(len)));
  OPENSSL_free(der);
  return fp;
}

// A fresh self-signed pair for tests that need some certificate.
inline PEMPair makePair(std::vector<std::string> hosts = {}) {
  auto pair = GenerateSelfSigned(hosts, {}, std::chrono::system_clock::now());
  EXPECT_TRUE(pair) << pair.error().text();
  return pair ? *pair : PEMPair{};
}

struct ClientOptions {
  std::vector<std::string> alpn = {"http/1.1"};
  int maxVersion = 0;  // 0: the library's highest
  std::string serverName{};
  SSL_SESSION* resume = nullptr;
};

// One connection: the client and server ends, joined by a BIO pair.
struct Connection {
  ossl::SSLPtr client;
  ossl::SSLPtr server;
  bool ok = false;
  std::string serverError;  // OpenSSL reasons of a failed server side

  std::string clientALPN() const {
    const unsigned char* p = nullptr;
    unsigned int n = 0;
    SSL_get0_alpn_selected(client.get(), &p, &n);
    return p ? std::string(reinterpret_cast<const char*>(p), n) : std::string();
  }
  // The fingerprint of the leaf certificate the client received.
  std::string clientSawFingerprint() const {
    ossl::X509Ptr peer(SSL_get1_peer_certificate(client.get()));
    return peer ? derFingerprint(peer.get()) : std::string();
  }
};

inline ossl::SSLCtxPtr clientContext(const ClientOptions& opt) {
  ossl::SSLCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (opt.maxVersion) {
    // Let the client really offer an old version, so that a refusal is the
    // server's decision and not the client library's.
    SSL_CTX_set_security_level(ctx.get(), 0);
    SSL_CTX_set_min_proto_version(ctx.get(), 0);
    SSL_CTX_set_max_proto_version(ctx.get(), opt.maxVersion);
    SSL_CTX_set_cipher_list(ctx.get(), "DEFAULT:@SECLEVEL=0");
  }
  std::string wire;
  for (const auto& p : opt.alpn) {
    wire += static_cast<char>(p.size());
    wire += p;
  }
  if (!wire.empty())
    SSL_CTX_set_alpn_protos(ctx.get(), reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned int>(wire.size()));
  return ctx;
}

// Runs a complete handshake between a new client and a new server SSL made from
// serverCtx, entirely in memory.
inline Connection handshake(SSL_CTX* serverCtx, const ClientOptions& opt = {}) {
  Connection c;
  auto cctx = clientContext(opt);
  c.client.reset(SSL_new(cctx.get()));
  c.server.reset(SSL_new(serverCtx));
  BIO* clientBio = nullptr;
  BIO* serverBio = nullptr;
  BIO_new_bio_pair(&clientBio, 0, &serverBio, 0);
  SSL_set_bio(c.client.get(), clientBio, clientBio);
  SSL_set_bio(c.server.get(), serverBio, serverBio);
  SSL_set_connect_state(c.client.get());
  SSL_set_accept_state(c.server.get());
  if (!opt.serverName.empty()) SSL_set_tlsext_host_name(c.client.get(), opt.serverName.c_str());
  if (opt.resume) SSL_set_session(c.client.get(), opt.resume);

  bool clientDone = false, serverDone = false;
  for (int round = 0; round < 50 && !(clientDone && serverDone); ++round) {
    for (auto [ssl, done, isServer] : {std::tuple{c.client.get(), &clientDone, false},
                                       std::tuple{c.server.get(), &serverDone, true}}) {
      if (*done) continue;
      const int r = SSL_do_handshake(ssl);
      if (r == 1) {
        *done = true;
        continue;
      }
      const int err = SSL_get_error(ssl, r);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) continue;
      if (isServer) c.serverError = ossl::drainErrors();
      ERR_clear_error();
      return c;
    }
  }
  // Let the client read the session tickets a TLS 1.3 server sends after the
  // handshake, so that a test sees every ticket that was issued.
  char byte;
  SSL_read(c.client.get(), &byte, 1);
  ERR_clear_error();
  c.ok = clientDone && serverDone;
  return c;
}

}  // namespace vorlane::tlsutil::testutil
