// Screen video sessions: the engine's side of VideoAPI.
//
// A session that publishes or watches shares gets a VideoSession with two
// peer connections of its own, apart from voice: the up connection, on which
// the client offers its shares as H.264 tracks and the server answers within
// the request, and the down connection, which the server offers ("video.down.
// offer" with a generation number) whenever the watched shares change and the
// client answers. One controller task per session reconciles the down
// connection with what the session watches, rebuilds a lost one within a
// budget (3 per minute, then nothing until the next watch change), rebuilds
// one whose offer went unanswered while the wish changed or that carries too
// many inactive sections, and asks for a keyframe for each new viewer once
// its connection is answered and connected.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "log/log.hpp"
#include "sfu/api.hpp"
#include "sfu/core.hpp"
#include "sfu/nack_guard.hpp"
#include "sfu/screen.hpp"

namespace vorlane::sfu {

inline constexpr std::size_t MaxUpOfferSections = 64;
inline constexpr std::size_t MaxDeadFingerprints = 8;
inline constexpr std::size_t MaxInactiveSections = 16;
inline constexpr std::size_t MaxRebuilds = 3;
inline constexpr std::chrono::seconds RebuildWindow{60};
inline constexpr std::chrono::seconds OfferAnswerTimeout{10};
inline constexpr std::chrono::milliseconds OfferTimer{10100};

// The share ids a watch list names: sorted, without duplicates and without 0.
std::vector<ShareID> sortedIDs(std::vector<ShareID> ids);
// The generation after `gen`; never 0.
std::uint32_t nextGen(std::uint32_t gen);

// What an up offer says about itself: its DTLS fingerprint, lower-cased,
// which names the client's peer connection.
Result<std::string> inspectUpOffer(std::string_view sdp);

class VideoEngine;

class VideoSession : public std::enable_shared_from_this<VideoSession> {
 public:
  VideoSession(std::shared_ptr<VideoEngine> e, SessionID id);
  ~VideoSession();

  SessionID id() const { return id_; }
  // Starts the controller on the engine's executor.
  void start();
  // Asks the controller to reconcile; never waits.
  void kick();
  // Drops both connections; the controller ends on its own.
  void close();

  void setWatch(std::vector<ShareID> want, Signal signal);
  Result<std::string> upOffer(std::string_view sdp, const std::string& fingerprint);
  Result<void> downAnswer(std::uint32_t gen, std::string_view sdp);

  struct Offer {
    std::uint32_t gen = 0;
    std::string sdp;
  };
  // One reconcile at `now`: the offer to send, if any.
  std::optional<Offer> step(Clock::time_point now);
  void sendOffer(const Offer& offer);

  // What tests look at.
  struct DownView {
    bool exists = false;
    std::size_t senders = 0;
    std::size_t dead = 0;
    bool offered = false;
    std::uint32_t offerGen = 0;
    bool answered = false;
  };
  DownView downView();
  // Adds the states of this session's upload and download connections.
  void countPeers(MediaMetrics::StateCounts& byState);
  bool held() const { return hold_.load(); }
  bool hasUp();
  // Makes the current down connection (or up connection) lose its transport.
  void failDownForTest();
  void failUpForTest();
  void setGenForTest(std::uint32_t gen);

  struct UpConn;
  struct DownConn;

 private:
  void run();
  std::shared_ptr<const std::vector<ShareID>> want();
  void dropUpLocked();
  void dropDownLocked();
  bool allowRebuildLocked(Clock::time_point now);
  Result<std::shared_ptr<UpConn>> newUpConn(const std::string& fingerprint);
  Result<std::shared_ptr<DownConn>> newDownConn();
  bool syncLocked(DownConn& d, const std::vector<ShareID>& want);
  void checkTransportLocked(DownConn& d);
  void onUpTrack(const std::shared_ptr<UpConn>& u, const std::shared_ptr<rtc::RemoteTrack>& track);

  const std::shared_ptr<VideoEngine> e_;
  const SessionID id_;
  const log::Logger log_;

  std::mutex cfgMu_;  // guards signal_ and want_ (swapped by SetWatch, read by the controller)
  Signal signal_;
  std::shared_ptr<const std::vector<ShareID>> want_;
  std::atomic<bool> hold_{false};
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> kick_;
  std::atomic<bool> done_{false};

  std::mutex sigMu_;  // orders the offers handed to signal_
  std::atomic<std::uint32_t> curGen_{0};

  std::mutex mu_;  // guards everything below
  bool closed_ = false;
  std::shared_ptr<UpConn> up_;
  std::deque<std::string> deadUp_;
  std::shared_ptr<DownConn> down_;
  std::uint32_t gen_ = 0;
  std::vector<Clock::time_point> rebuilds_;
  std::uint64_t mids_ = 0;  // down sections made so far, for their mids
};

// The engine's video state: shares and video sessions.
class VideoEngine : public std::enable_shared_from_this<VideoEngine> {
 public:
  VideoEngine(std::shared_ptr<detail::EngineCore> core, std::shared_ptr<Scheduler> scheduler,
              Clock::duration upstreamGrace = std::chrono::seconds(3));

  Result<void> addScreen(SessionID owner, ShareID id, std::int64_t kbps);
  void removeScreen(ShareID id);
  void setVideoEvents(std::shared_ptr<VideoEvents> events);
  void setWatch(SessionID id, std::vector<ShareID> shares, Signal signal);
  Result<std::string> upOffer(SessionID id, std::string_view sdp);
  Result<void> downAnswer(SessionID id, std::uint32_t gen, std::string_view sdp);
  // The session leaves: its video session and its shares go.
  void removeVideo(SessionID owner);
  // Every video session's connections by state (indexed by PeerState).
  void countPeers(MediaMetrics::StateCounts& byState);
  void closeVideo();

  Result<std::shared_ptr<VideoSession>> session(SessionID id, bool create);
  std::shared_ptr<Screen> screenByID(ShareID id);
  std::shared_ptr<VideoEvents> events();

  const std::shared_ptr<detail::EngineCore>& core() const { return core_; }
  // Sessions made from now on get no controller task: a test drives step itself.
  void driveByHandForTest() { byHand_ = true; }
  const std::shared_ptr<Scheduler>& scheduler() const { return scheduler_; }

 private:
  const std::shared_ptr<detail::EngineCore> core_;
  const std::shared_ptr<Scheduler> scheduler_;
  const Clock::duration grace_;

  std::mutex vmu_;
  std::map<SessionID, std::shared_ptr<VideoSession>> vsess_;
  std::map<ShareID, std::shared_ptr<Screen>> screens_;
  bool vclosed_ = false;
  std::atomic<bool> byHand_{false};
  std::mutex eventsMu_;
  std::shared_ptr<VideoEvents> vevents_;
};

// The scheduler of the engine: its executor and the steady clock.
std::shared_ptr<Scheduler> executorScheduler(boost::asio::any_io_executor executor);

}  // namespace vorlane::sfu
