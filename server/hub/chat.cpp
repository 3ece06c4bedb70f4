// The chat requests "chat.send", "chat.edit", "chat.delete", "chat.react",
// "chat.history" and "chat.typing", and the live delivery of messages and their
// changes to every session that can see the conversation. The rules themselves
// are in chat.hpp; here they meet the sessions, the store and the hub lock.
#include <algorithm>

#include <fmt/format.h>

#include "hub/core.hpp"

namespace vorlane::hub {
namespace {

// Either the value or an error that is ready to be sent to the client, so a handler can pass it on
// unchanged.
template <typename T>
using Checked = std::expected<T, proto::Error>;

// Queues each view of a delivery, encoded once, for its receivers. view(uid) makes
// the payload of the view for that uid.
template <typename MakeView>
void fanOut(const ChatDelivery& plan, std::string_view event,
            const std::map<std::uint32_t, std::shared_ptr<Session>>& sessions, const log::Logger& log,
            MakeView view) {
  // Runs parallel to plan.viewers, which is why r.view can index it below. A view that fails to
  // encode leaves a nullptr in its place: skipping it would shift the later ones and hand
  // receivers somebody else's view.
  std::vector<std::shared_ptr<const std::string>> encoded;
  encoded.reserve(plan.viewers.size());
  for (std::string_view viewer : plan.viewers) {
    auto enc = proto::Encode(event, 0, view(viewer));
    if (!enc) log.error("encode envelope", {{"type", event}, {"err", enc.error()}});
    // The text is shared, not copied: ten sessions with the same view queue the same string.
    encoded.push_back(enc ? std::make_shared<const std::string>(std::move(*enc)) : nullptr);
  }
  for (const auto& r : plan.receivers) {
    auto it = sessions.find(r.sid);
    if (it != sessions.end() && encoded[r.view]) it->second->send(encoded[r.view]);
  }
}

}  // namespace

// --- conversations and delivery ---

std::optional<proto::Error> Core::canAccessLocked(const Session& s,
                                                 const store::Conversation& conv) const {
  // An empty result means access is granted. A channel that no longer exists is reported before
  // the role is looked at, so even a high rank gets "not found" for it.
  if (conv.Kind == "channel") {
    if (!channels_.contains(conv.ChannelID)) return errNotFound("channel");
    // From rank 2 on, a session may use a channel's chat without being in it.
    if (s.user.Channel != conv.ChannelID && proto::Rank(s.user.Role) < 2) {
      return errForbidden("you are not in this channel");
    }
  } else if (conv.Kind == "dm") {
    // No role helps here: a direct conversation is open to its two parties only.
    if (s.uid != conv.A && s.uid != conv.B) return proto::ErrInsufficientPermissions();
  }
  return std::nullopt;
}

std::vector<ChatMember> Core::chatMembersLocked() const {
  // One entry per session, not per user: somebody connected twice appears twice, possibly in
  // different channels.
  std::vector<ChatMember> out;
  out.reserve(sessions_.size());
  for (const auto& [sid, s] : sessions_) out.push_back({sid, s->uid, s->user.Channel});
  return out;
}

std::vector<MentionUser> Core::mentionUsersLocked() const {
  // Built from the sessions, so a nickname can be resolved only while its user is connected.
  std::vector<MentionUser> out;
  out.reserve(sessions_.size());
  for (const auto& [sid, s] : sessions_) out.push_back({s->user.Nick, s->uid});
  return out;
}

proto::ChatMessage Core::deliverLocked(std::string_view event, const store::Message& m,
                                       std::uint32_t fromSid, Session& sender,
                                       std::string_view nonce) {
  // The sender's own view doubles as the return value, so it is made even if nothing is delivered.
  // When the hub is closed the message is already stored, and its sender still gets a proper
  // answer.
  proto::ChatMessage own = chatProto(m, sender.uid);
  own.FromSession = fromSid;
  own.Nonce = std::string(nonce);
  if (closed_) return own;
  const auto members = chatMembersLocked();
  // Stays empty for a sender whose session is no longer registered and must not be sent anything.
  std::optional<std::uint32_t> self;
  if (sender.registered) self = sender.id;
  // The sender's copy differs from its view only by the nonce: without one, the
  // shared view serves the sender too.
  const bool ownCopy = self && !nonce.empty();
  // With a copy of its own the sender is named as the session to leave out, or it would get the
  // message twice. Changes pass no nonce, so there the sender shares the common view.
  const ChatDelivery plan = planDelivery(m.Conv, members, self, ownCopy ? self : std::nullopt);
  fanOut(plan, event, sessions_, log_, [&](std::string_view viewer) {
    proto::ChatMessage view = chatProto(m, viewer);
    view.FromSession = fromSid;
    return view;
  });
  // Only this copy carries the nonce; the shared views never do, so other sessions do not see it.
  if (ownCopy) sender.sendEnv(event, 0, own);
  return own;
}

Checked<store::Message> Core::loadMessage(std::uint64_t id) {
  // A missing message is the client's mistake and is named as such. Any other failure is logged
  // with its cause and reaches the client only as an internal error.
  auto m = st_->Message(dbctx(), id);
  if (m) return std::move(*m);
  if (m.error().is(store::ErrNotFound)) return std::unexpected(errNotFound("message"));
  log_.error("load message", {{"err", m.error()}});
  return std::unexpected(proto::ErrInternal());
}

Reply Core::saveAndDeliverLocked(Session& s, const store::Message& m) {
  // Edits, deletions and reactions all end here, with the lock held. The store comes first: if it
  // refuses, nobody is told, so no session shows a change that is not stored. The lock also makes
  // the events go out in the order of the writes.
  if (auto r = st_->UpdateMessage(dbctx(), m); !r) {
    log_.error("update message", {{"err", r.error()}});
    return std::unexpected(proto::ErrInternal());
  }
  deliverLocked("chat.updated", m, 0, s, {});
  return okEmpty();
}

// --- sending ---

Core::Resent Core::resentChatLocked(const Session& s, std::string_view nonce) {
  // Finds out whether this sender has already used the nonce, so a repeated "chat.send" is
  // answered with the stored message instead of storing it again. The index in memory is asked
  // first; the store is searched only when the index cannot vouch for the whole window, which
  // spares new messages a query.
  const TimePoint now = mono_();
  std::optional<Result<store::Message>> stored;
  std::string_view what;
  if (auto id = chatState_.nonces.lookup(s.uid, nonce, now)) {
    what = "load message";
    stored = st_->Message(dbctx(), *id);
  } else if (!chatState_.nonces.complete(now)) {
    // The index may have dropped it: the store knows.
    what = "load message by nonce";
    // Stored messages carry wall clock time while the index runs on the monotonic clock, so the
    // start of the window is worked out anew here. A nonce used before it counts as new.
    const std::int64_t since =
        nowMs() - std::chrono::duration_cast<std::chrono::milliseconds>(ChatNonces::Window).count();
    stored = st_->MessageByNonce(dbctx(), s.uid, nonce, since);
  }
  // Not stored (or gone since): the nonce is new.
  if (!stored || (!*stored && (*stored).error().is(store::ErrNotFound))) return {};
  // An unknown outcome counts as used. Treating it as new could store the message a second time,
  // while an error lets the client try again.
  if (!*stored) {
    log_.error(what, {{"err", (*stored).error()}});
    return {true, std::unexpected(proto::ErrInternal())};
  }
  // The answer is made for the asking session, which may be another connection than the one that
  // sent the message first. Nothing is delivered to others again.
  proto::ChatMessage p = chatProto(**stored, s.uid);
  p.FromSession = s.id;
  p.Nonce = std::string(nonce);
  return {true, okWith(p)};
}

Checked<std::vector<store::Attachment>> Core::chatSendLookups(const store::Conversation& conv,
                                                              const proto::ChatSend& req,
                                                              const std::string& uid) {
  // Runs through blocking() without the hub lock, so it must keep to the store and its arguments
  // and not touch sessions or channels.
  const store::Ctx ctx = dbctx();
  if (conv.Kind == "dm") {
    // The party that is not the sender: with A = u1 and B = u2, a message from u1 looks up u2.
    const std::string& other = conv.A == uid ? conv.B : conv.A;
    if (auto id = st_->Identity(ctx, other); !id) {
      if (id.error().is(store::ErrNotFound)) return std::unexpected(errNotFound("user"));
      log_.error("load identity", {{"err", id.error()}});
      return std::unexpected(proto::ErrInternal());
    }
  }
  std::vector<std::string> ids = req.Attachments;
  // unique removes only neighbouring duplicates, hence the sort: b, a, b becomes a, b, b and then
  // a, b. The attachments therefore end up in the order of their IDs and not in that of the
  // request.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::vector<store::Attachment> atts;
  atts.reserve(ids.size());
  for (const auto& id : ids) {
    // A malformed ID gets the same answer as an unknown one and costs no query.
    if (!isFileID(id)) return std::unexpected(errNotFound("attachment"));
    auto f = st_->File(ctx, id);
    if (!f) {
      if (f.error().is(store::ErrNotFound)) return std::unexpected(errNotFound("attachment"));
      log_.error("load file", {{"err", f.error()}});
      return std::unexpected(proto::ErrInternal());
    }
    // Somebody else's file is reported as missing, so the answer does not give away that it
    // exists.
    if (f->UploaderUID != uid) return std::unexpected(errNotFound("attachment"));
    atts.push_back(f->Attachment());
  }
  if (req.ReplyTo != 0) {
    auto target = st_->Message(ctx, req.ReplyTo);
    // Only a real store failure ends here. A target that does not exist falls through to the check
    // below and shares its message with one from another conversation.
    if (!target && !target.error().is(store::ErrNotFound)) {
      log_.error("load message", {{"err", target.error()}});
      return std::unexpected(proto::ErrInternal());
    }
    if (!target || target->Conv != conv) {
      return std::unexpected(errInvalid("reply target not found in this conversation"));
    }
  }
  return atts;
}

asio::awaitable<Reply> Core::handleChatSend(Session& s, const proto::Envelope& env) {
  // The steps go from cheap to expensive: checks of the request, rate limits, the search for a
  // resend, then the lookups in the store without the lock. After that the lock is taken and
  // whatever may have changed in the meantime is checked again before the message is stored.
  proto::ChatSend req;
  if (auto d = proto::Decode(env, req); !d) co_return std::unexpected(badRequest(d.error().text()));
  auto conv = convFor(s.uid, req.Target);
  if (!conv) co_return std::unexpected(conv.error());
  // Counted before duplicates are removed, so a list that repeats one ID too often is refused too.
  if (req.Attachments.size() > MaxAttachments) {
    co_return std::unexpected(errInvalid(fmt::format("at most {} attachments", MaxAttachments)));
  }
  if (auto e = checkChatText(req.Text, !req.Attachments.empty())) co_return std::unexpected(*e);
  if (!req.Nonce.empty() && !proto::ValidChatNonce(req.Nonce)) {
    co_return std::unexpected(errInvalid(proto::ChatNonceRule));
  }
  // Each limiter is charged on its own: a sender refused by the address bucket
  // has still used a token of its own.
  if (const Allowance a = allow(s, chat_); !a.allowed) co_return std::unexpected(rateLimited(a.wait));
  {
    const TimePoint now = mono_();
    // This bucket belongs to s.ipKey, so sessions with the same key draw from it together.
    if (const Allowance a = allowAt(*chatAddr_.Get(s.ipKey, now), now); !a.allowed) {
      noteLimited(chatAddr_);
      co_return std::unexpected(rateLimited(a.wait));
    }
  }
  // Comes before the disk check and the lookups: a message that is already stored gets its answer
  // even if space has run out since or its reply target is gone.
  if (!req.Nonce.empty()) {
    std::lock_guard lock(mu_);
    Resent r = resentChatLocked(s, req.Nonce);
    if (r.used) co_return r.answer;
  }
  if (opts_.DiskLow && opts_.DiskLow()) co_return std::unexpected(proto::ErrOutOfStorage());

  // The lock is not held while the coroutine is suspended. The lambda may capture by reference
  // because conv and req live in the coroutine's frame, which stays alive until the result is
  // back.
  auto atts = co_await blocking([&] { return chatSendLookups(*conv, req, s.uid); });
  if (!atts) co_return std::unexpected(atts.error());

  std::lock_guard lock(mu_);
  // The session may have ended during the lookups.
  if (!s.registered) co_return std::unexpected(proto::ErrSessionEnded());
  if (!req.Nonce.empty()) {
    // A resend on another connection may have stored the message meanwhile.
    Resent r = resentChatLocked(s, req.Nonce);
    if (r.used) co_return r.answer;
  }
  // Checked only now, under the same lock as the insert, so a sender who left the channel during
  // the lookups is refused.
  if (auto e = canAccessLocked(s, *conv)) co_return std::unexpected(*e);

  store::Message m;
  m.Conv = *conv;
  m.FromUID = s.uid;
  // The nickname is saved with the message as it is at this moment.
  m.FromNick = s.user.Nick;
  m.Text = req.Text;
  m.TS = nowMs();
  m.ReplyTo = req.ReplyTo;
  m.Attachments = std::move(*atts);
  m.Mentions = resolveMentions(req.Text, mentionUsersLocked());
  m.Nonce = req.Nonce;
  // On failure the nonce is not recorded, so the client can send again with the same one.
  if (auto r = st_->InsertMessage(dbctx(), m); !r) {
    log_.error("store message", {{"err", r.error()}});
    co_return std::unexpected(proto::ErrInternal());
  }
  // Needs m.ID, which is known only after the insert. The lock has been held since the second
  // search, so no other send can slip in between with the same nonce.
  if (!req.Nonce.empty()) chatState_.nonces.add(s.uid, req.Nonce, m.ID, mono_());
  s.lastActive = now_();
  co_return okWith(deliverLocked("chat.msg", m, s.id, s, req.Nonce));
}

// --- changes of a stored message ---

asio::awaitable<Reply> Core::handleChatEdit(Session& s, const proto::Envelope& env) {
  proto::ChatEdit req;
  if (auto d = proto::Decode(env, req); !d) co_return std::unexpected(badRequest(d.error().text()));
  // Held from loading to saving, so two changes to the same message cannot overwrite each other.
  std::lock_guard lock(mu_);
  if (!s.registered) co_return std::unexpected(proto::ErrSessionEnded());
  auto m = loadMessage(req.ID);
  if (!m) co_return std::unexpected(m.error());
  // Only the author may edit, whatever the role; deleting is more generous to those with the right
  // to it.
  if (m->FromUID != s.uid) co_return std::unexpected(errForbidden("you can only edit your own messages"));
  if (m->Deleted) co_return std::unexpected(errInvalid("message was deleted"));
  // An edit cannot change the attachments, so the text is judged against the stored ones.
  if (auto e = checkChatText(req.Text, !m->Attachments.empty())) co_return std::unexpected(*e);
  // Saving the same text again leaves the edit time alone and sends no event.
  if (req.Text == m->Text) co_return okEmpty();
  m->Text = req.Text;
  m->EditedTS = nowMs();
  // Mentions follow the new text and are resolved against the users connected now, not those at
  // the time of sending.
  m->Mentions = resolveMentions(req.Text, mentionUsersLocked());
  co_return saveAndDeliverLocked(s, *m);
}

asio::awaitable<Reply> Core::handleChatDelete(Session& s, const proto::Envelope& env) {
  proto::MsgRef req;
  if (auto d = proto::Decode(env, req); !d) co_return std::unexpected(badRequest(d.error().text()));
  std::lock_guard lock(mu_);
  if (!s.registered) co_return std::unexpected(proto::ErrSessionEnded());
  auto m = loadMessage(req.ID);
  if (!m) co_return std::unexpected(m.error());
  // Authors may delete their own messages. Others need DeleteAnyMessage, and in a direct
  // conversation they must also be one of its parties, so an admin outside it is refused.
  if (m->FromUID != s.uid) {
    const bool party = m->Conv.Kind != "dm" || s.uid == m->Conv.A || s.uid == m->Conv.B;
    if (!permsOf(s.user.Role).DeleteAnyMessage || !party) {
      co_return std::unexpected(proto::ErrInsufficientPermissions());
    }
  }
  // Repeating a deletion succeeds without a write or an event. It comes after the check of rights,
  // so those without them get the refusal either way.
  if (m->Deleted) co_return okEmpty();
  // The message is changed and saved rather than removed from the store, so clients hear of it as
  // "chat.updated".
  tombstone(*m);
  co_return saveAndDeliverLocked(s, *m);
}

asio::awaitable<Reply> Core::handleChatReact(Session& s, const proto::Envelope& env) {
  proto::ChatReact req;
  if (auto d = proto::Decode(env, req); !d) co_return std::unexpected(badRequest(d.error().text()));
  if (!validEmoji(req.Emoji)) {
    co_return std::unexpected(
        errInvalid(fmt::format("emoji must be 1..{} bytes without spaces", MaxEmojiBytes)));
  }
  std::lock_guard lock(mu_);
  if (!s.registered) co_return std::unexpected(proto::ErrSessionEnded());
  auto m = loadMessage(req.ID);
  if (!m) co_return std::unexpected(m.error());
  // Editing and deleting look at authorship, but a reaction usually goes to somebody else's
  // message, so here access to the conversation decides.
  if (auto e = canAccessLocked(s, m->Conv)) co_return std::unexpected(*e);
  if (m->Deleted) co_return std::unexpected(errInvalid("message was deleted"));
  // Only Changed goes on to the store; the other two results return with nothing written or sent.
  switch (react(*m, s.uid, req.Emoji, req.On)) {
    case Reacted::Unchanged:
      co_return okEmpty();
    case Reacted::TooManyKinds:
      co_return std::unexpected(errInvalid(
          fmt::format("at most {} different reactions per message", MaxReactionKinds)));
    case Reacted::Changed:
      break;
  }
  co_return saveAndDeliverLocked(s, *m);
}

// --- reading ---

asio::awaitable<Reply> Core::handleChatHistory(Session& s, const proto::Envelope& env) {
  proto::ChatHistoryReq req;
  if (auto d = proto::Decode(env, req); !d) co_return std::unexpected(badRequest(d.error().text()));
  auto conv = convFor(s.uid, req.Target);
  if (!conv) co_return std::unexpected(conv.error());
  // Zero or a negative limit means the default page, and anything above the maximum is cut down to
  // it without an error.
  const std::int64_t limit =
      req.Limit <= 0 ? DefaultHistoryPage : std::min(req.Limit, MaxHistoryPage);
  {
    // The lock covers only the look at sessions and channels. It must be released before the
    // co_await below, or the hub would stand still while the page is read.
    std::lock_guard lock(mu_);
    if (auto e = canAccessLocked(s, *conv)) co_return std::unexpected(*e);
  }
  auto page = co_await blocking([&] { return st_->History(dbctx(), *conv, req.Before, limit); });
  if (!page) {
    log_.error("chat history", {{"err", page.error()}});
    co_return std::unexpected(proto::ErrInternal());
  }
  proto::ChatHistory out;
  // The target and each message are put in terms of the asking user, as the two sides of a direct
  // conversation see it differently.
  out.Target = targetFor(*conv, s.uid);
  out.More = page->More;
  out.Messages.reserve(page->Messages.size());
  for (const auto& m : page->Messages) out.Messages.push_back(chatProto(m, s.uid));
  co_return okWith(out);
}

// Typing notices are best effort: whatever keeps one from being delivered drops it
// without an answer of its own (dispatch answers "ok").
void Core::handleTyping(Session& s, const proto::Envelope& env) {
  proto::ChatTyping req;
  if (!proto::Decode(env, req)) return;
  auto conv = convFor(s.uid, req.Target);
  // The order matters: a notice with an invalid target returns before the limiter is asked and
  // uses up no token.
  if (!conv || !allow(s, typing_).allowed) return;
  std::lock_guard lock(mu_);
  // canAccessLocked returns an error or nothing, so a result here means that access is refused.
  if (!s.registered || canAccessLocked(s, *conv) || closed_) return;
  const auto members = chatMembersLocked();
  // The typing session is left out, as it needs no notice of itself.
  const ChatDelivery plan = planDelivery(*conv, members, std::nullopt, s.id);
  fanOut(plan, "chat.typing", sessions_, log_, [&](std::string_view viewer) {
    return proto::ChatTyping{targetFor(*conv, viewer), s.id};
  });
}

}  // namespace vorlane::hub
