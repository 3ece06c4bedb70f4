// Who hears whom. For every logged-in session the hub computes where its voice goes
// (its channel's listeners, its eight whisper lists, the echo test) and hands the
// engine only what changed. A channel's listeners are one shared list for all its
// speakers, replaced only when they change. The requests "whisper.set" and
// "echo.test".
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "hub/core.hpp"

namespace vorlane::hub {

void Core::recomputeRoutesLocked() {
  if (closed_) return;
  updateListenersLocked();
  // The tree's children: whisper lists with subchannels walk subtrees in it
  // instead of scanning every channel for every node.
  RouteIndex index;
  for (const auto& [cid, ch] : channels_) index.children[ch.rec.Parent].push_back(cid);
  for (const auto& [sid, s] : sessions_) {
    sfu::Routes r = routesForLocked(*s, index);
    auto pub = published_.find(sid);
    if (pub == published_.end() || pub->second != r) {
      eng_->SetRoutes(sid, r);
      published_[sid] = std::move(r);
    }
    auto deaf = deafPublished_.find(sid);
    const bool was = deaf != deafPublished_.end() && deaf->second;
    if (was != s->user.Deaf) {
      deafPublished_[sid] = s->user.Deaf;
      eng_->SetDeaf(sid, s->user.Deaf);
    }
  }
  routeVisits_ = index.visited;
}

void Core::updateListenersLocked() {
  // Ascending by id: the session map is ordered.
  std::map<std::uint64_t, std::vector<std::uint32_t>> now;
  for (const auto& [sid, s] : sessions_) {
    if (!s->user.Deaf) now[s->user.Channel].push_back(sid);
  }
  std::map<std::uint64_t, sfu::ListenerList> next;
  for (auto& [cid, ids] : now) {
    auto old = listeners_.find(cid);
    if (old != listeners_.end() && std::ranges::equal(old->second, ids)) {
      next.emplace_hint(next.end(), cid, std::move(old->second));
    } else {
      next.emplace_hint(next.end(), cid, sfu::ListenerList(std::move(ids)));
    }
  }
  listeners_ = std::move(next);
}

sfu::Routes Core::routesForLocked(const Session& s, const RouteIndex& index) const {
  sfu::Routes r;
  r.Echo = s.echo;
  auto ch = channels_.find(s.user.Channel);
  if (s.user.ServerMuted || s.user.Muted || ch == channels_.end() || ch->second.rec.NoVoice) {
    // A muted speaker with the echo test on still hears itself, nobody else.
    r.Blocked = !s.echo;
    return r;
  }
  auto addListeners = [&](std::uint64_t channel, auto& out) {
    auto l = listeners_.find(channel);
    if (l == listeners_.end()) return;
    for (std::uint32_t id : l->second) {
      if (id != s.id) out.insert(out.end(), id);
    }
  };
  // The channel's shared list, the speaker included: the engine skips it there.
  if (auto l = listeners_.find(s.user.Channel); l != listeners_.end()) r.Channel = l->second;
  for (std::size_t i = 0; i < sfu::WhisperLists; ++i) {
    const proto::WhisperSet& w = s.whisper[i];
    if (w.Sessions.empty() && w.Channels.empty()) continue;
    std::set<std::uint32_t> targets;
    for (std::uint32_t id : w.Sessions) {
      if (id == s.id) continue;
      auto o = sessions_.find(id);
      if (o != sessions_.end() && !o->second->user.Deaf) targets.insert(id);
    }
    for (std::uint64_t cid : w.Channels) {
      if (!channels_.contains(cid)) continue;
      if (!w.Subchannels) {
        addListeners(cid, targets);
        continue;
      }
      // The channel and its subtree; a damaged tree cannot loop (visited set).
      std::vector<std::uint64_t> stack{cid};
      std::set<std::uint64_t> seen{cid};
      while (!stack.empty()) {
        const std::uint64_t at = stack.back();
        stack.pop_back();
        ++index.visited;
        addListeners(at, targets);
        auto kids = index.children.find(at);
        if (kids == index.children.end()) continue;
        for (std::uint64_t kid : kids->second) {
          if (seen.insert(kid).second) stack.push_back(kid);
        }
      }
    }
    r.Whisper[i].assign(targets.begin(), targets.end());
  }
  return r;
}

asio::awaitable<Reply> Core::handleWhisperSet(Session& s, const proto::Envelope& env) {
  proto::WhisperSet w;
  if (auto d = proto::Decode(env, w); !d) co_return std::unexpected(badRequest(d.error().text()));
  if (w.List >= sfu::WhisperLists) {
    co_return std::unexpected(
        errInvalid(fmt::format("whisper list must be 0..{}", sfu::WhisperLists - 1)));
  }
  if (w.Sessions.size() > MaxWhisperTargets || w.Channels.size() > MaxWhisperTargets) {
    co_return std::unexpected(errInvalid(fmt::format(
        "at most {} sessions and {} channels per whisper list", MaxWhisperTargets,
        MaxWhisperTargets)));
  }
  std::sort(w.Sessions.begin(), w.Sessions.end());
  w.Sessions.erase(std::unique(w.Sessions.begin(), w.Sessions.end()), w.Sessions.end());
  std::sort(w.Channels.begin(), w.Channels.end());
  w.Channels.erase(std::unique(w.Channels.begin(), w.Channels.end()), w.Channels.end());
  std::lock_guard lock(mu_);
  if (!s.registered) co_return std::unexpected(proto::ErrSessionEnded());
  s.whisper[w.List] = std::move(w);
  recomputeRoutesLocked();
  co_return okEmpty();
}

asio::awaitable<Reply> Core::handleEchoTest(Session& s, const proto::Envelope& env) {
  proto::EchoTest req;
  if (auto d = proto::Decode(env, req); !d) co_return std::unexpected(badRequest(d.error().text()));
  std::lock_guard lock(mu_);
  if (!s.registered) co_return std::unexpected(proto::ErrSessionEnded());
  if (req.Enabled != s.echo) {
    s.echo = req.Enabled;
    recomputeRoutesLocked();
  }
  co_return okEmpty();
}

}  // namespace vorlane::hub
