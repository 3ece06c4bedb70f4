// Screen shares as the hub keeps them: the announced shares with their viewers,
// the id counter, and the rules of a share's size, rate and count. The handlers in
// screens.cpp apply them to the hub's state under the hub lock; here they take
// plain data, so they need neither the hub nor Asio.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hub/timers.hpp"
#include "vorlane/proto/proto.hpp"
#include "vorlane/proto/records.hpp"

namespace vorlane::hub {

class Session;

inline constexpr std::int64_t MaxScreenSide = 8192;    // pixels
inline constexpr std::int64_t MaxScreenFPS = 360;
inline constexpr std::int64_t MaxScreenKbps = 1000000;
inline constexpr std::int64_t MaxScreenSources = 16;   // per user, whatever is configured
inline constexpr std::size_t MaxScreenNameChars = 128;
inline constexpr std::size_t MaxWatchSent = 128;       // ids in one request
inline constexpr std::size_t MaxWatched = 32;          // distinct ids
inline constexpr std::size_t MaxVideoSDPBytes = 262144;

// One announced share. `src` is exactly what clients are sent.
struct Share {
  proto::ScreenSource src;
  std::weak_ptr<Session> owner;  // the publishing session
  std::string ownerUID;
  bool live = false;        // the engine has forwarded its first video
  std::int64_t kbps = 0;    // as announced (informational)
  std::vector<std::uint32_t> viewers;  // session ids, ascending, no duplicates
  std::shared_ptr<Timer> pending;      // removes the share if no video arrives in time

  // Adds or removes a viewer; false when that changes nothing. Keeps src.Viewers
  // in step.
  bool setViewer(std::uint32_t sid, bool on);
};

struct ScreenState {
  // By share id. A share is replaced by nothing: removal is final, so a callback
  // that finds another record (or none) under its id knows its share is gone.
  std::map<std::uint32_t, std::shared_ptr<Share>> shares;
  std::uint32_t last = 0;  // the last id handed out

  // The id after `last` that is neither 0 nor in use, wrapping around.
  std::uint32_t nextID();
  // The share stored under id, or null.
  std::shared_ptr<Share> find(std::uint32_t id) const;
  // How many shares sessions of uid have announced, pending or live.
  std::size_t countOf(std::string_view uid) const;
  // The records of the live shares, ascending by id.
  std::vector<proto::ScreenSource> live() const;
};

// The per-user limit: the configured value when it is 1..16, otherwise 16.
std::int64_t maxScreenSources(std::int64_t configured);
// Width and height 2..8192, then frame rate 1..360.
std::optional<proto::Error> validScreenSize(std::int64_t w, std::int64_t h, std::int64_t fps);
// The ids of a watch request sorted ascending without duplicates, or the refusal
// when it names too many.
std::expected<std::vector<std::uint32_t>, proto::Error> watchList(std::vector<std::uint32_t> ids);

}  // namespace vorlane::hub
