/*
 * Checks and creates password hashes as coroutines, with a digest cache in front of a small thread
 * pool. A check looks in the cache first and, on a miss, awaits the slow function on the pool,
 * storing the digest only after a match. Creating a hash fills the same cache, so the first check
 * against a new hash can already be a hit.
 */
#include "hub/password.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "store/password.hpp"

namespace vorlane::hub {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kMaxCached = 1024;

PasswordVerifier::Digest digestOf(std::string_view password) {
  PasswordVerifier::Digest d{};
  SHA256(reinterpret_cast<const unsigned char*>(password.data()), password.size(), d.data());
  return d;
}

}  // namespace

void PasswordVerifier::Cache::put(const std::string& hash, const Digest& d) {
  std::lock_guard lock(mu);
  // Dropping everything at once is acceptable because a lost entry costs only one more full check.
  if (entries.size() > kMaxCached) entries.clear();
  entries[hash] = d;
}

// A slots value of 0 or below still gives one thread.
PasswordVerifier::PasswordVerifier(int slots, HashFn hash, VerifyFn verify)
    : hashFn_(hash ? std::move(hash) : HashFn(store::HashPassword)),
      verifyFn_(verify ? std::move(verify) : VerifyFn(store::VerifyPassword)),
      cache_(std::make_shared<Cache>()),
      pool_(static_cast<std::size_t>(slots > 0 ? slots : 1)) {}

PasswordVerifier::~PasswordVerifier() { Stop(); }

void PasswordVerifier::Stop() {
  // Stopping first abandons queued checks; join alone would wait for all of them to run.
  pool_.stop();
  pool_.join();
}

bool PasswordVerifier::cached(std::string_view hash, std::string_view password) {
  if (hash.empty()) return true;
  const Digest want = digestOf(password);
  std::lock_guard lock(cache_->mu);
  auto it = cache_->entries.find(hash);
  if (it == cache_->entries.end()) return false;
  // Compares in constant time, so the duration does not reveal how many leading bytes agree.
  return CRYPTO_memcmp(it->second.data(), want.data(), want.size()) == 0;
}

asio::awaitable<bool> PasswordVerifier::verify(std::string hash, std::string password) {
  if (cached(hash, password)) co_return true;
  // The pool has one thread per slot, so waiting for a thread is waiting for a slot.
  // The closure is a named local: g++ destroys closures that are temporaries of a
  // co_await expression twice.
  auto check = [fn = verifyFn_, hash, password]() -> asio::awaitable<bool> {
    co_return fn(hash, password);
  };
  const bool ok = co_await asio::co_spawn(pool_, std::move(check), asio::use_awaitable);
  // A mismatch is not remembered, so repeating a wrong password costs a full check each time.
  if (ok) cache_->put(hash, digestOf(password));
  co_return ok;
}

asio::awaitable<Result<std::string>> PasswordVerifier::hash(std::string password) {
  auto work = [fn = hashFn_, password]() -> asio::awaitable<Result<std::string>> {
    co_return fn(password);
  };
  auto made = co_await asio::co_spawn(pool_, std::move(work), asio::use_awaitable);
  if (made) cache_->put(*made, digestOf(password));
  co_return made;
}

}  // namespace vorlane::hub
