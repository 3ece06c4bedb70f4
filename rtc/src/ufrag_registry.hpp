// The table of registered local ufrags that both muxes consult when a STUN
// binding request arrives on a path nobody owns yet.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "vorlane/core/error.hpp"
#include "vorlane/core/quote.hpp"
#include "vorlane/rtc/link.hpp"

namespace vorlane::rtc::detail {

// Maps each registered ufrag to the sink for its packets, with one mutex held around every use of
// the map. Find returns its own shared_ptr, so a sink looked up just before Unregister or Clear
// stays alive until the caller lets go of it.
class UfragRegistry {
 public:
  Result<void> Register(std::string_view ufrag, std::shared_ptr<PacketSink> sink) {
    if (ufrag.empty() || !sink) return fail("ufrag and sink must be given");
    std::lock_guard lock(mu_);
    // On a duplicate try_emplace leaves the stored entry as it is, so the first registration wins.
    auto [it, inserted] = sinks_.try_emplace(std::string(ufrag), std::move(sink));
    if (!inserted) return fail("ufrag {} is already registered", quote(ufrag));
    return {};
  }

  void Unregister(std::string_view ufrag) {
    std::lock_guard lock(mu_);
    if (auto it = sinks_.find(ufrag); it != sinks_.end()) sinks_.erase(it);
  }

  std::shared_ptr<PacketSink> Find(std::string_view ufrag) const {
    if (ufrag.empty()) return nullptr;
    std::lock_guard lock(mu_);
    auto it = sinks_.find(ufrag);
    return it == sinks_.end() ? nullptr : it->second;
  }

  void Clear() {
    std::lock_guard lock(mu_);
    sinks_.clear();
  }

 private:
  // With std::equal_to<> this lets find search by string_view without building a std::string.
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>()(s); }
  };
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<PacketSink>, Hash, std::equal_to<>> sinks_;
};

}  // namespace vorlane::rtc::detail
