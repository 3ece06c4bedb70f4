// The channel tree: permanent channels (also stored) and temporary channels (in
// memory only, owned by their creator, removed a while after they become empty),
// and the requests "ch.create", "ch.edit", "ch.delete" and "ch.join".
#include <algorithm>
#include <deque>
#include <set>

#include <fmt/format.h>

#include "hub/core.hpp"

namespace vorlane::hub {

namespace {

constexpr std::size_t kMaxNameChars = 64;
constexpr std::size_t kMaxTopicChars = 256;
constexpr std::size_t kMaxDescriptionChars = 8192;
constexpr std::size_t kMaxPasswordBytes = 128;
constexpr std::int64_t kMaxChannelUsers = 10000;
constexpr std::int64_t kMinBitrate = 6000;
constexpr std::int64_t kMaxBitrate = 510000;
constexpr int kMaxAncestors = 9;  // a channel and its ancestors

using Checked = std::expected<std::string, proto::Error>;

std::string nestingMessage() {
  return fmt::format("channels can be nested at most {} levels", MaxDepth);
}

Checked cleanChannelName(std::string_view name) {
  auto n = cleanLine(name, kMaxNameChars);
  if (!n || n->empty()) {
    // An empty result is refused here, whereas cleanTopic lets an empty topic through.
    return std::unexpected(
        errInvalid(fmt::format("channel name must be 1..{} characters", kMaxNameChars)));
  }
  return *n;
}

std::expected<proto::Codec, proto::Error> validCodec(proto::Codec c) {
  // Zero stands for "choose for me" and is replaced before the range check. Otherwise the bounds
  // are inclusive: 6000 passes and 5999 is refused. The caller must use the returned copy, not its
  // own codec.
  if (c.Bitrate == 0) c.Bitrate = c.Music ? MusicBitrate : DefaultBitrate;
  if (c.Bitrate < kMinBitrate || c.Bitrate > kMaxBitrate) {
    return std::unexpected(errInvalid("codec bitrate must be 6000..510000"));
  }
  return c;
}

Checked cleanTopic(std::string_view t) {
  auto v = cleanLine(t, kMaxTopicChars);
  if (!v) return std::unexpected(errInvalid("topic too long or contains control characters"));
  return *v;
}

Checked cleanDescription(std::string_view d) {
  auto v = cleanMultiline(d, kMaxDescriptionChars);
  if (!v) return std::unexpected(errInvalid("description too long"));
  return *v;
}

std::optional<proto::Error> checkMaxUsers(std::int64_t n) {
  // Zero is allowed and means no limit, as handleJoin tests only values above zero.
  if (n < 0 || n > kMaxChannelUsers) return errInvalid("maxUsers must be 0..10000");
  return std::nullopt;
}

std::optional<proto::Error> checkPassword(std::string_view p) {
  // An empty password passes; the callers take it to mean that the channel has none.
  if (p.size() > kMaxPasswordBytes) return errInvalid("password too long");
  return std::nullopt;
}

}  // namespace

// --- the tree ---

int Core::heightLocked(std::uint64_t id) const {
  // Breadth-first by levels; a visited set keeps a damaged tree from looping.
  std::set<std::uint64_t> seen{id};
  std::vector<std::uint64_t> level{id};
  // Counts levels including the channel itself: a channel with one child and one grandchild gives
  // the levels {a}, {b}, {c} and so 3. A channel without children gives 1.
  int height = 0;
  while (!level.empty()) {
    ++height;
    std::vector<std::uint64_t> next;
    for (const auto& [cid, ch] : channels_) {
      if (std::find(level.begin(), level.end(), ch.rec.Parent) != level.end() &&
          seen.insert(cid).second) {
        next.push_back(cid);
      }
    }
    level = std::move(next);
  }
  return height;
}

int Core::depthLocked(std::uint64_t id) const {
  // Counts the channel and its ancestors: 1 for a top-level channel, 0 for id 0 or an unknown id.
  // The bound of 10 ends the walk if the parents form a loop.
  int depth = 0;
  while (id != 0 && depth < 10) {
    auto it = channels_.find(id);
    if (it == channels_.end()) break;
    ++depth;
    id = it->second.rec.Parent;
  }
  return depth;
}

std::vector<std::uint64_t> Core::descendantsLocked(std::uint64_t id) const {
  // The result leaves out id itself, so callers that want the whole subtree add it. Seeding seen
  // with id keeps it out even if the parents form a loop.
  std::vector<std::uint64_t> out;
  std::set<std::uint64_t> seen{id};
  std::deque<std::uint64_t> queue{id};
  while (!queue.empty()) {
    const std::uint64_t p = queue.front();
    queue.pop_front();
    for (const auto& [cid, ch] : channels_) {
      if (ch.rec.Parent == p && seen.insert(cid).second) {
        out.push_back(cid);
        queue.push_back(cid);
      }
    }
  }
  return out;
}

bool Core::occupiedLocked(std::uint64_t id) const {
  // Users anywhere below count too, so a temporary channel is not removed while one of its
  // subchannels is in use.
  auto ids = descendantsLocked(id);
  ids.push_back(id);
  const std::set<std::uint64_t> set(ids.begin(), ids.end());
  return std::any_of(sessions_.begin(), sessions_.end(),
                     [&](const auto& kv) { return set.contains(kv.second->user.Channel); });
}

std::size_t Core::usersInLocked(std::uint64_t id) const {
  // Counts this channel alone, without its subchannels, because the user limit applies per
  // channel.
  return static_cast<std::size_t>(std::count_if(
      sessions_.begin(), sessions_.end(),
      [&](const auto& kv) { return kv.second->user.Channel == id; }));
}

bool Core::siblingNameTakenLocked(std::uint64_t parent, std::string_view name,
                                  std::uint64_t except) const {
  return std::any_of(channels_.begin(), channels_.end(), [&](const auto& kv) {
    // The except id lets an edit ignore the channel being edited, so changing only the case of its
    // name does not collide with itself. A create passes 0, having nothing to leave out.
    return kv.first != except && kv.second.rec.Parent == parent &&
           equalFold(kv.second.rec.Name, name);
  });
}

void Core::channelEnteredLocked(std::uint64_t id) {
  // Walks from the channel up through its ancestors, since a user in a subchannel keeps all of
  // them occupied. The bound stops the walk if the parents form a loop.
  for (int i = 0; i < kMaxAncestors && id != 0; ++i) {
    auto it = channels_.find(id);
    if (it == channels_.end()) return;
    Channel& ch = it->second;
    if (ch.emptyTimer) ch.emptyTimer->Stop();
    ch.emptyTimer = nullptr;
    // Stopping the timer is not enough when its callback has already started and is waiting for
    // mu_; the new generation makes that callback give up.
    ++ch.emptyGen;
    id = ch.rec.Parent;
  }
}

void Core::channelLeftLocked(std::uint64_t id) {
  // Call this only after the session's channel has been changed, because occupancy is worked out
  // from the sessions. Ancestors are visited as well: they may have been kept alive only by this
  // user.
  for (int i = 0; i < kMaxAncestors && id != 0; ++i) {
    auto it = channels_.find(id);
    if (it == channels_.end()) return;
    scheduleTempCleanupLocked(it->second);
    id = it->second.rec.Parent;
  }
}

void Core::scheduleTempCleanupLocked(Channel& ch) {
  // A timer that is already running keeps its deadline, so repeated calls do not postpone the
  // removal.
  if (ch.rec.Permanent || ch.emptyTimer || closed_ || occupiedLocked(ch.rec.ID)) return;
  // The callback carries the generation it was armed with. If that is 5 and someone enters,
  // emptyGen becomes 6 and the late callback does nothing.
  const std::uint64_t gen = ++ch.emptyGen;
  // A weak pointer, so that a pending timer does not keep the Core alive.
  std::weak_ptr<Core> self = weak_from_this();
  ch.emptyTimer = timers_->After(opts_.TempChannelTTL, [self, id = ch.rec.ID, gen] {
    if (auto h = self.lock()) h->expireTempChannel(id, gen);
  });
}

void Core::expireTempChannel(std::uint64_t id, std::uint64_t gen) {
  // Runs from the timer without the lock, so unlike the Locked methods it takes mu_ itself.
  std::lock_guard lock(mu_);
  auto it = channels_.find(id);
  if (it == channels_.end() || it->second.emptyGen != gen || it->second.rec.Permanent || closed_) {
    return;
  }
  Channel& ch = it->second;
  // The fired timer must be cleared first, or scheduleTempCleanupLocked would take it for a
  // running one and not arm the retry below.
  ch.emptyTimer = nullptr;
  if (occupiedLocked(id)) return;
  log_.debug("temporary channel expired", {{"channel", id}, {"name", ch.rec.Name}});
  // The 0 says that no user caused the removal. On success ch refers to an erased entry, so from
  // here on the channel is looked up again by id.
  if (!deleteChannelLocked(id, 0)) {
    // The store refused: keep the channel and try again after another while.
    if (auto again = channels_.find(id); again != channels_.end()) {
      scheduleTempCleanupLocked(again->second);
    }
  }
}

store::Channel Core::storeChannel(const Channel& ch) const {
  // Owner and Permanent have no place in the row: only permanent channels are stored, and those
  // have no owner. HasPassword is left out too, as it follows from the hash.
  store::Channel out;
  out.ID = ch.rec.ID;
  out.Parent = ch.rec.Parent;
  out.Name = ch.rec.Name;
  out.Topic = ch.rec.Topic;
  out.Description = ch.rec.Description;
  out.Sort = ch.rec.Sort;
  out.PasswordHash = ch.pwHash;
  out.MaxUsers = ch.rec.MaxUsers;
  out.IsDefault = ch.rec.Default;
  out.NoVoice = ch.rec.NoVoice;
  out.CodecBitrate = ch.rec.Codec.Bitrate;
  out.CodecMusic = ch.rec.Codec.Music;
  out.CreatedAt = ch.createdAt;
  return out;
}

bool Core::deleteChannelLocked(std::uint64_t id, std::uint32_t by) {
  auto root = channels_.find(id);
  // A channel that is already gone counts as deleted; false is returned only when the store fails.
  // The default channel must not be in the subtree, since the users found there are moved to it:
  // handleChannelDelete checks this, and an expiring channel is temporary while the default one is
  // permanent.
  if (root == channels_.end()) return true;
  // Read now, because root is no longer valid once the channel is erased.
  const std::uint64_t parent = root->second.rec.Parent;
  std::vector<std::uint64_t> ids = descendantsLocked(id);
  ids.push_back(id);

  // The rows and the channels' messages go first: when the store fails, the tree
  // stays as it was rather than showing a deletion that a restart would undo.
  if (auto r = st_->DeleteChannels(dbctx(), ids); !r) {
    log_.error("delete channels", {{"err", r.error()}});
    return false;
  }

  const std::set<std::uint64_t> gone(ids.begin(), ids.end());
  const std::uint64_t def = settings_.DefaultChannel;
  bool moved = false;
  // Users are moved out before any channel is erased, so clients hear user.move before the
  // ch.remove of the channel the user was in.
  for (const auto& s : sortedSessionsLocked()) {
    if (!gone.contains(s->user.Channel)) continue;
    const std::uint64_t from = s->user.Channel;
    s->user.Channel = def;
    broadcastLocked("user.move", proto::UserMove{s->id, from, def, by});
    moved = true;
  }
  if (moved) channelEnteredLocked(def);

  std::vector<std::pair<int, std::uint64_t>> byDepth;
  // All depths are taken before the first erase, as depthLocked stops at a missing parent and
  // would then give smaller numbers.
  for (std::uint64_t cid : ids) byDepth.emplace_back(depthLocked(cid), cid);
  // Deepest first: channels at depths 2, 3 and 4 go in the order 4, 3, 2, so a client is told of a
  // child's removal before its parent's.
  std::stable_sort(byDepth.begin(), byDepth.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  bool afkGone = false;
  for (const auto& [depth, cid] : byDepth) {
    auto it = channels_.find(cid);
    if (it == channels_.end()) continue;
    if (it->second.emptyTimer) it->second.emptyTimer->Stop();
    channels_.erase(it);
    broadcastLocked("ch.remove", proto::IDRef{cid});
    afkGone = afkGone || cid == settings_.AFKChannel;
  }
  // The settings must not go on naming a channel that no longer exists. A failed save is only
  // logged, because the channels are already gone by now.
  if (afkGone) {
    settings_.AFKChannel = 0;
    if (auto r = st_->SaveServerSettings(dbctx(), settings_); !r) {
      log_.error("save settings", {{"err", r.error()}});
    }
    broadcastLocked("server.update", serverInfoLocked());
  }
  // The parent may have been occupied only through the deleted subtree, so its own cleanup may be
  // due now.
  channelLeftLocked(parent);
  recomputeRoutesLocked();
  return true;
}

void Core::moveLocked(Session& s, std::uint64_t to, std::uint32_t by) {
  if (s.user.Channel == to || !s.registered) return;
  const std::uint64_t from = s.user.Channel;
  // Set before the calls below, because channelLeftLocked judges by the sessions' current channels
  // whether the old one is empty.
  s.user.Channel = to;
  broadcastLocked("user.move", proto::UserMove{s.id, from, to, by});
  channelEnteredLocked(to);
  channelLeftLocked(from);
  recomputeRoutesLocked();
}

// --- requests ---

asio::awaitable<Reply> Core::handleChannelCreate(Session& s, const proto::Envelope& env) {
  proto::ChannelSpec request;
  // Everything that depends on the request alone is checked before the lock is taken or a hash is
  // paid for.
  if (auto d = proto::Decode(env, request); !d) co_return std::unexpected(badRequest(d.error().text()));
  auto name = cleanChannelName(request.Name);
  if (!name) co_return std::unexpected(name.error());
  auto topic = cleanTopic(request.Topic);
  if (!topic) co_return std::unexpected(topic.error());
  auto desc = cleanDescription(request.Description);
  if (!desc) co_return std::unexpected(desc.error());
  if (auto e = checkPassword(request.Password)) co_return std::unexpected(*e);
  if (auto e = checkMaxUsers(request.MaxUsers)) co_return std::unexpected(*e);
  auto codec = validCodec(request.Codec);
  if (!codec) co_return std::unexpected(codec.error());

  std::string pwHash;
  if (!request.Password.empty()) {
    // Hashing costs tens of milliseconds of a shared pool: only for a requester
    // who may create this channel (checked again below, after the hash).
    {
      // The inner block releases mu_ before the co_await: a mutex held across it would block every
      // other user of the lock, and the coroutine might resume on another thread.
      std::lock_guard lock(mu_);
      if (!s.registered) co_return std::unexpected(proto::ErrSessionEnded());
      const proto::Permissions perms = permsOf(s.user.Role);
      // Two different rights are tested: permanent channels need ManageChannels, temporary ones
      // CreateTempChannel.
      if (request.Permanent ? !perms.ManageChannels : !perms.CreateTempChannel) {
        co_return std::unexpected(proto::ErrInsufficientPermissions());
      }
    }
    if (const Allowance a = allow(s, passHash_); !a.allowed) {
      co_return std::unexpected(rateLimited(a.wait));
    }
    auto h = co_await pw_->hash(request.Password);
    if (!h) {
      log_.error("hash channel password", {{"err", h.error()}});
      co_return std::unexpected(proto::ErrInternal());
    }
    pwHash = std::move(*h);
  }

  // Held to the end with no co_await in between, so the checks and the insertion are one step to
  // others taking the lock. The session, its role and the tree may have changed during the hash,
  // so nothing learned earlier is relied on.
  std::lock_guard lock(mu_);
  if (!s.registered) co_return std::unexpected(proto::ErrSessionEnded());
  const proto::Permissions perms = permsOf(s.user.Role);
  if (request.Permanent ? !perms.ManageChannels : !perms.CreateTempChannel) {
    co_return std::unexpected(proto::ErrInsufficientPermissions());
  }
  if (request.Parent != 0) {
    auto p = channels_.find(request.Parent);
    if (p == channels_.end()) co_return std::unexpected(errNotFound("parent channel"));
    // A temporary parent has no stored row and takes its whole subtree along when it expires, so a
    // permanent channel cannot live under one.
    if (request.Permanent && !p->second.rec.Permanent) {
      co_return std::unexpected(errInvalid("permanent channels need a permanent parent"));
    }
  }
  // Parent 0 has depth 0, so a new top-level channel counts as level 1.
  if (depthLocked(request.Parent) + 1 > MaxDepth) co_return std::unexpected(errInvalid(nestingMessage()));
  const bool manager = perms.ManageChannels;
  // Ordinary users meet a separate limit on the total, MaxChannelsForUsers, while managers are
  // held only to MaxChannels.
  if (channels_.size() >= MaxChannels || (!manager && channels_.size() >= MaxChannelsForUsers)) {
    co_return std::unexpected(errInvalid("too many channels"));
  }
  // Managers are exempt from both limits on temporary channels, the one per owner and the one for
  // the server.
  if (!request.Permanent && !manager) {
    std::size_t owned = 0, temps = 0;
    for (const auto& [id, ch] : channels_) {
      if (ch.rec.Permanent) continue;
      ++temps;
      if (ch.rec.Owner == s.uid) ++owned;
    }
    if (owned >= MaxTempChannelsPerOwner) {
      co_return std::unexpected(errInvalid(
          fmt::format("you already own {} temporary channels", MaxTempChannelsPerOwner)));
    }
    if (temps >= MaxTempChannels) {
      co_return std::unexpected(errInvalid("too many temporary channels on this server"));
    }
  }
  if (siblingNameTakenLocked(request.Parent, *name, 0)) {
    co_return std::unexpected(errInvalid("a channel with this name already exists here"));
  }
  // Temporary channels take their id from the store as well, which lets handleChannelEdit store
  // one under the same id when it becomes permanent.
  auto id = st_->NextChannelID(dbctx());
  if (!id) {
    log_.error("allocate channel id", {{"err", id.error()}});
    co_return std::unexpected(proto::ErrInternal());
  }
  Channel ch;
  ch.rec.ID = *id;
  ch.rec.Parent = request.Parent;
  ch.rec.Name = *name;
  ch.rec.Topic = *topic;
  ch.rec.Description = *desc;
  ch.rec.Sort = request.Sort;
  ch.rec.HasPassword = !pwHash.empty();
  ch.rec.MaxUsers = request.MaxUsers;
  ch.rec.Permanent = request.Permanent;
  ch.rec.NoVoice = request.NoVoice;
  ch.rec.Codec = *codec;
  // A permanent channel has no owner; rights over it come from ManageChannels alone.
  if (!request.Permanent) ch.rec.Owner = s.uid;
  ch.pwHash = pwHash;
  ch.createdAt = nowMs();
  // The row is written before the tree changes, so a failed insert leaves nothing to undo in
  // memory and nothing announced to clients.
  if (request.Permanent) {
    if (auto r = st_->InsertChannel(dbctx(), storeChannel(ch)); !r) {
      log_.error("insert channel", {{"err", r.error()}});
      co_return std::unexpected(proto::ErrInternal());
    }
  }
  // Copied because ch is moved into the map on the next line while its data is still needed below.
  const proto::Channel rec = ch.rec;
  channels_.emplace(rec.ID, std::move(ch));
  broadcastLocked("ch.add", rec);
  log_.info("channel created", {{"channel", rec.ID},
                                {"name", rec.Name},
                                {"permanent", rec.Permanent},
                                {"by", s.user.Nick}});
  if (request.Join) {
    // The creator enters without the password and user limit checks of handleJoin.
    moveLocked(s, rec.ID, 0);
  } else {
    // Nobody has ever been in the channel, so no leave will start its timer; it has to be started
    // here. For a permanent channel the call does nothing.
    scheduleTempCleanupLocked(channels_.at(rec.ID));
  }
  co_return okWith(rec);
}

asio::awaitable<Reply> Core::handleChannelEdit(Session& s, const proto::Envelope& env) {
  proto::ChannelEdit e;
  if (auto d = proto::Decode(env, e); !d) co_return std::unexpected(badRequest(d.error().text()));
  std::optional<std::string> name, topic, desc;
  std::optional<proto::Codec> codec;
  // A field missing from the request leaves the channel's value as it is, so only the fields
  // present are checked.
  if (e.Name) {
    auto v = cleanChannelName(*e.Name);
    if (!v) co_return std::unexpected(v.error());
    name = *v;
  }
  if (e.Topic) {
    auto v = cleanTopic(*e.Topic);
    if (!v) co_return std::unexpected(v.error());
    topic = *v;
  }
  if (e.Description) {
    auto v = cleanDescription(*e.Description);
    if (!v) co_return std::unexpected(v.error());
    desc = *v;
  }
  if (e.MaxUsers) {
    if (auto err = checkMaxUsers(*e.MaxUsers)) co_return std::unexpected(*err);
  }
  if (e.Codec) {
    auto v = validCodec(*e.Codec);
    if (!v) co_return std::unexpected(v.error());
    codec = *v;
  }
  std::optional<std::string> newHash;  // set when the password changes ("" = removed)
  if (e.Password) {
    if (auto err = checkPassword(*e.Password)) co_return std::unexpected(*err);
    if (e.Password->empty()) {
      newHash = std::string();
    } else {
      // Only a manager or the owner of an existing channel costs a hash (checked
      // again below, after it).
      {
        // The lock covers this early look only and is gone before the co_await. The iterator is
        // not kept either, since the channel may be deleted during the hash.
        std::lock_guard lock(mu_);
        if (!s.registered) co_return std::unexpected(proto::ErrSessionEnded());
        auto it = channels_.find(e.ID);
        if (it == channels_.end()) co_return std::unexpected(errNotFound("channel"));
        const bool owner = !it->second.rec.Permanent && it->second.rec.Owner == s.uid;
        if (!permsOf(s.user.Role).ManageChannels && !owner) {
          co_return std::unexpected(proto::ErrInsufficientPermissions());
        }
      }
      if (const Allowance a = allow(s, passHash_); !a.allowed) {
        co_return std::unexpected(rateLimited(a.wait));
      }
      auto h = co_await pw_->hash(*e.Password);
      if (!h) {
        log_.error("hash channel password", {{"err", h.error()}});
        co_return std::unexpected(proto::ErrInternal());
      }
      newHash = std::move(*h);
    }
  }

  std::lock_guard lock(mu_);
  if (!s.registered) co_return std::unexpected(proto::ErrSessionEnded());
  auto it = channels_.find(e.ID);
  if (it == channels_.end()) co_return std::unexpected(errNotFound("channel"));
  Channel& ch = it->second;
  const bool manager = permsOf(s.user.Role).ManageChannels;
  // Ownership counts only while the channel is temporary.
  const bool owner = !ch.rec.Permanent && ch.rec.Owner == s.uid;
  if (!manager && !owner) co_return std::unexpected(proto::ErrInsufficientPermissions());
  // An owner may send these fields back unchanged: Permanent = false on a temporary channel
  // passes, and only a real change needs a manager.
  if (!manager && ((e.Permanent && *e.Permanent != ch.rec.Permanent) ||
                   (e.Default && *e.Default != ch.rec.Default))) {
    co_return std::unexpected(proto::ErrInsufficientPermissions());
  }

  // All changes are collected in this copy, so any refusal below and a store failure leave the
  // live channel untouched.
  proto::Channel next = ch.rec;
  const std::uint64_t oldParent = ch.rec.Parent;
  const bool parentChanged = e.Parent && *e.Parent != ch.rec.Parent;
  if (parentChanged) {
    const std::uint64_t np = *e.Parent;
    const auto below = descendantsLocked(ch.rec.ID);
    // Such a move would cut the subtree off from the root and make a loop of parents.
    if (np == ch.rec.ID || std::find(below.begin(), below.end(), np) != below.end()) {
      co_return std::unexpected(errInvalid("a channel cannot be moved below itself"));
    }
    if (np != 0 && !channels_.contains(np)) co_return std::unexpected(errNotFound("parent channel"));
    // The whole subtree moves along: one of height 2 placed under a channel at depth 3 reaches
    // down to level 5, and that is what must fit.
    if (depthLocked(np) + heightLocked(ch.rec.ID) > MaxDepth) {
      co_return std::unexpected(errInvalid(nestingMessage()));
    }
    next.Parent = np;
  }
  if (e.Permanent) next.Permanent = *e.Permanent;
  // Tested after both the parent and the kind have been applied, so it catches a permanent channel
  // moved below a temporary one as well as a temporary channel made permanent there.
  if (next.Permanent && next.Parent != 0 && !channels_.at(next.Parent).rec.Permanent) {
    co_return std::unexpected(errInvalid("permanent channels need a permanent parent"));
  }
  const bool wasPermanent = ch.rec.Permanent;
  if (wasPermanent && !next.Permanent) {
    if (ch.rec.ID == settings_.DefaultChannel || ch.rec.ID == settings_.AFKChannel) {
      co_return std::unexpected(errInvalid("the default and AFK channels must stay permanent"));
    }
    // This channel's row is about to be deleted, so a stored subchannel would be left with a
    // parent that is not in the store.
    for (std::uint64_t d : descendantsLocked(ch.rec.ID)) {
      if (channels_.at(d).rec.Permanent) {
        co_return std::unexpected(errInvalid("channel has permanent subchannels"));
      }
    }
    // Only a manager gets this far with a changed kind, and that manager becomes the owner of the
    // now temporary channel.
    next.Owner = s.uid;
  } else if (!wasPermanent && next.Permanent) {
    next.Owner.clear();
  }
  // A move alone can also cause a clash, because the unchanged name meets new siblings.
  if (name || parentChanged) {
    const std::string wanted = name ? *name : ch.rec.Name;
    if (siblingNameTakenLocked(next.Parent, wanted, ch.rec.ID)) {
      co_return std::unexpected(errInvalid("a channel with this name already exists here"));
    }
    next.Name = wanted;
  }
  if (topic) next.Topic = *topic;
  if (desc) next.Description = *desc;
  if (e.Sort) next.Sort = *e.Sort;
  std::string pwHash = ch.pwHash;
  if (newHash) pwHash = *newHash;
  // Derived from the final hash, so it is right whether the password was kept, replaced or
  // removed.
  next.HasPassword = !pwHash.empty();
  if (e.MaxUsers) next.MaxUsers = *e.MaxUsers;
  if (e.NoVoice) next.NoVoice = *e.NoVoice;
  if (codec) next.Codec = *codec;

  bool defaultMoves = false;
  if (e.Default) {
    if (*e.Default && !ch.rec.Default) {
      if (!next.Permanent) {
        co_return std::unexpected(errInvalid("only permanent channels can be the default channel"));
      }
      defaultMoves = true;
      next.Default = true;
    } else if (!*e.Default && ch.rec.Default) {
      // The default can only be passed on by naming another channel, so the server is never left
      // without one by an edit.
      co_return std::unexpected(errInvalid("set another channel as default instead"));
    }
  }

  // Exists only so that storeChannel can build the row from the new values before the live channel
  // is changed.
  Channel candidate;
  candidate.rec = next;
  candidate.pwHash = pwHash;
  candidate.createdAt = ch.createdAt;
  const store::Channel row = storeChannel(candidate);
  const auto ctx = dbctx();
  store::ServerSettings newSettings = settings_;
  // Starts out as success, which is what remains for a channel that was temporary and stays so:
  // none of the branches below touches the store then.
  Result<void> saved;
  std::string_view what;
  if (defaultMoves) {
    // The row and the settings naming it default change together or not at all.
    newSettings.DefaultChannel = next.ID;
    what = wasPermanent ? "update channel" : "insert channel";
    saved = wasPermanent ? st_->UpdateChannelAndSettings(ctx, row, newSettings)
                         : st_->InsertChannelAndSettings(ctx, row, newSettings);
  } else if (wasPermanent && next.Permanent) {
    what = "update channel";
    saved = st_->UpdateChannel(ctx, row);
  } else if (wasPermanent) {
    what = "delete channel row";
    // Turning temporary removes just this row, since the channel itself lives on in memory.
    saved = st_->DeleteChannelRow(ctx, next.ID);
  } else if (next.Permanent) {
    what = "insert channel";
    saved = st_->InsertChannel(ctx, row);
  }
  if (!saved) {
    log_.error(what, {{"err", saved.error()}});
    co_return std::unexpected(proto::ErrInternal());
  }

  // Memory follows only after the store has accepted. The former default loses its flag here and
  // is announced, so that two channels do not both show as default.
  if (defaultMoves) {
    const std::uint64_t former = settings_.DefaultChannel;
    settings_ = newSettings;
    if (auto f = channels_.find(former); f != channels_.end()) {
      f->second.rec.Default = false;
      broadcastLocked("ch.update", f->second.rec);
    }
    broadcastLocked("server.update", serverInfoLocked());
  }
  // Compared now, because the next line overwrites the old value.
  const bool voiceChanged = next.NoVoice != ch.rec.NoVoice;
  ch.rec = next;
  ch.pwHash = pwHash;
  // The channel may have been empty and waiting for removal. Its timer is stopped, and the new
  // generation turns away a callback that has already fired.
  if (ch.rec.Permanent && ch.emptyTimer) {
    ch.emptyTimer->Stop();
    ch.emptyTimer = nullptr;
    ++ch.emptyGen;
  }
  broadcastLocked("ch.update", ch.rec);
  if (parentChanged) {
    // An empty subtree must not cancel the cleanup of its new ancestors, so they count as entered
    // only if someone is inside. The old ancestors may have become empty through the move.
    if (occupiedLocked(ch.rec.ID)) channelEnteredLocked(ch.rec.Parent);
    channelLeftLocked(oldParent);
  }
  // Needed for a channel that has just turned temporary while empty, as nobody will leave it to
  // start the timer.
  if (!ch.rec.Permanent) scheduleTempCleanupLocked(ch);
  if (voiceChanged || parentChanged) recomputeRoutesLocked();
  co_return okWith(ch.rec);
}

asio::awaitable<Reply> Core::handleChannelDelete(Session& s, const proto::Envelope& env) {
  proto::IDRef ref;
  if (auto d = proto::Decode(env, ref); !d) co_return std::unexpected(badRequest(d.error().text()));
  std::lock_guard lock(mu_);
  if (!s.registered) co_return std::unexpected(proto::ErrSessionEnded());
  auto it = channels_.find(ref.ID);
  if (it == channels_.end()) co_return std::unexpected(errNotFound("channel"));
  const Channel& ch = it->second;
  const bool manager = permsOf(s.user.Role).ManageChannels;
  const bool owner = !ch.rec.Permanent && ch.rec.Owner == s.uid;
  if (!manager && !owner) co_return std::unexpected(proto::ErrInsufficientPermissions());
  const auto below = descendantsLocked(ref.ID);
  // deleteChannelLocked moves the users to the default channel, so that channel must survive. The
  // AFK channel is not refused; the deletion clears that setting itself.
  if (ref.ID == settings_.DefaultChannel ||
      std::find(below.begin(), below.end(), settings_.DefaultChannel) != below.end()) {
    co_return std::unexpected(errInvalid("the default channel cannot be deleted"));
  }
  // Logged before the deletion because ch refers to the map entry that it erases.
  log_.info("channel deleted", {{"channel", ref.ID}, {"name", ch.rec.Name}, {"by", s.user.Nick}});
  if (!deleteChannelLocked(ref.ID, s.id)) co_return std::unexpected(proto::ErrInternal());
  co_return okEmpty();
}

asio::awaitable<Reply> Core::handleJoin(Session& s, const proto::Envelope& env) {
  proto::JoinChannel req;
  if (auto d = proto::Decode(env, req); !d) co_return std::unexpected(badRequest(d.error().text()));
  bool bypass = false;
  std::string hash;
  {
    std::lock_guard lock(mu_);
    if (!s.registered) co_return std::unexpected(proto::ErrSessionEnded());
    auto it = channels_.find(req.Channel);
    if (it == channels_.end()) co_return std::unexpected(errNotFound("channel"));
    // Joining the channel one is already in succeeds at once, before any password is asked for.
    if (s.user.Channel == req.Channel) co_return okEmpty();
    const Channel& ch = it->second;
    // Bypass skips both the password and the user limit. It is decided here once and kept for the
    // second half.
    bypass = proto::Rank(s.user.Role) >= 2 || (!ch.rec.Permanent && ch.rec.Owner == s.uid);
    // A copy, because the check below runs without the lock and the channel may change or vanish
    // meanwhile.
    hash = ch.pwHash;
  }
  bool verified = false;
  // Without a password in the request no check is started; the test under the second lock then
  // refuses the join.
  if (!bypass && !hash.empty() && !req.Password.empty()) {
    auto check = co_await checkChannelPassword(s.ipKey, req.Channel, hash, req.Password);
    if (check.retryAfter > Duration{0}) co_return std::unexpected(rateLimited(check.retryAfter));
    verified = check.matched;
  }
  std::lock_guard lock(mu_);
  if (!s.registered) co_return std::unexpected(proto::ErrSessionEnded());
  auto it = channels_.find(req.Channel);
  if (it == channels_.end()) co_return std::unexpected(errNotFound("channel"));
  if (s.user.Channel == req.Channel) co_return okEmpty();
  const Channel& ch = it->second;
  if (!bypass) {
    // A match counts only for the hash it was made against: if the password was changed during the
    // check, the join is refused. If it was removed meanwhile, no password is needed.
    if (!ch.pwHash.empty() && !(verified && ch.pwHash == hash)) {
      co_return std::unexpected(
          proto::Error{std::string(proto::CodeChannelPassword), "wrong channel password", 0});
    }
    // With MaxUsers 5, the join is refused when 5 users are inside and allowed when there are 4.
    // Count and move happen under one lock, so two joins cannot both take the last place.
    if (ch.rec.MaxUsers > 0 && usersInLocked(ch.rec.ID) >= static_cast<std::size_t>(ch.rec.MaxUsers)) {
      co_return std::unexpected(
          proto::Error{std::string(proto::CodeChannelFull), "channel is full", 0});
    }
  }
  moveLocked(s, req.Channel, 0);
  co_return okEmpty();
}

}  // namespace vorlane::hub
