// The bounded, caching password checker of channel passwords. Argon2id costs tens
// of milliseconds and about 19 MiB per call, so at most two hash computations run
// at once server-wide, on a pool of their own, never on a network thread. A
// password that matched a stored hash once is remembered by its SHA-256 digest, so
// that confirming it again costs no hashing.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "vorlane/core/error.hpp"

namespace vorlane::hub {

class PasswordVerifier {
 public:
  using Digest = std::array<std::uint8_t, 32>;
  using HashFn = std::function<Result<std::string>(std::string_view password)>;
  using VerifyFn = std::function<bool(std::string_view hash, std::string_view password)>;

  // At most `slots` hash computations at once. The functions default to the
  // store's Argon2id; tests put cheap ones here.
  explicit PasswordVerifier(int slots = 2, HashFn hash = {}, VerifyFn verify = {});
  ~PasswordVerifier();
  PasswordVerifier(const PasswordVerifier&) = delete;
  PasswordVerifier& operator=(const PasswordVerifier&) = delete;

  // An empty stored hash matches any password; otherwise a match needs a cached
  // digest of this password for this hash.
  bool cached(std::string_view hash, std::string_view password);

  // cached, else a full check on the pool; a match is cached.
  boost::asio::awaitable<bool> verify(std::string hash, std::string password);

  // A new hash of the password (on the pool), cached as matching it.
  boost::asio::awaitable<Result<std::string>> hash(std::string password);

  // Joins the pool; later calls fail. For orderly shutdown.
  void Stop();

 private:
  struct Cache {
    std::mutex mu;
    std::map<std::string, Digest, std::less<>> entries;
    void put(const std::string& hash, const Digest& d);
  };

  HashFn hashFn_;
  VerifyFn verifyFn_;
  std::shared_ptr<Cache> cache_;
  boost::asio::thread_pool pool_;
};

}  // namespace vorlane::hub
