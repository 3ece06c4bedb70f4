// Chat messages of every conversation kind in one table, keyed by conversation.
// Attachments, reactions and mentions are kept as JSON text; message_files mirrors
// the attachment ids so that the retention janitor finds unreferenced uploads with
// an index instead of reading JSON.
#include <boost/json.hpp>

#include <algorithm>
#include <limits>

#include "store/op.hpp"

namespace vorlane::store {
namespace json = boost::json;
namespace {

// The nonce is not selected, so a message read back has an empty Nonce.
constexpr std::string_view kColumns =
    "SELECT id, kind, channel_id, dm_a, dm_b, from_uid, from_nick, text, ts, edited_ts, deleted, reply_to, "
    "attachments_json, reactions_json, mentions_json FROM messages";

const std::string kMessage = std::string(kColumns) + " WHERE id = ?";
const std::string kByNonce = std::string(kColumns) +
                             " WHERE from_uid = ? AND nonce = ? AND nonce <> '' AND ts > ? ORDER BY id DESC LIMIT 1";
// Descending order makes the limit keep the messages closest below the given id; History turns
// them round afterwards. Deleted messages are not filtered out.
const std::string kHistory = std::string(kColumns) +
                             " WHERE kind = ? AND channel_id = ? AND dm_a = ? AND dm_b = ? AND id < ?"
                             " ORDER BY id DESC LIMIT ?";

constexpr std::string_view kInsert =
    "INSERT INTO messages(kind, channel_id, dm_a, dm_b, from_uid, from_nick, text, ts, "
    "edited_ts, deleted, reply_to, attachments_json, reactions_json, mentions_json, nonce) "
    "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?) RETURNING id";

// Sender, conversation, time and reply target are absent, so an edit cannot change them.
constexpr std::string_view kUpdate =
    "UPDATE messages SET text=?, edited_ts=?, deleted=?, attachments_json=?, "
    "reactions_json=?, mentions_json=? WHERE id=?";

// The limit sits in a subquery because SQLite accepts LIMIT on DELETE itself only when built with
// that option. The 1000 must equal kPrunePass, since PruneMessages takes a smaller count to mean
// that nothing is left.
constexpr std::string_view kPrune = "DELETE FROM messages WHERE id IN (SELECT id FROM messages WHERE ts < ? LIMIT 1000)";
constexpr int64_t kPrunePass = 1000;

// History never reserves more than this, whatever limit a caller asks for.
constexpr size_t kHistoryReserve = 64;

// Also stands for "no upper bound" when a caller passes 0 as the upper id to History or
// DMSummaries.
constexpr int64_t kMaxID = std::numeric_limits<int64_t>::max();

// SQLite integers are signed: ids beyond the signed range cannot exist.
int64_t clampID(uint64_t id) { return id > static_cast<uint64_t>(kMaxID) ? kMaxID : static_cast<int64_t>(id); }

// --- JSON columns: '' when empty, else the JSON text of the value ---

struct Encoded {
  std::string attachments, reactions, mentions;
};

json::array stringArray(const std::vector<std::string>& list) {
  json::array a;
  a.reserve(list.size());
  for (const auto& s : list) a.emplace_back(s);
  return a;
}

Encoded encodeColumns(const Message& m) {
  Encoded e;
  if (!m.Attachments.empty()) {
    json::array list;
    for (const auto& a : m.Attachments) {
      json::object o;
      o["id"] = a.ID;
      o["name"] = a.Name;
      o["size"] = a.Size;
      o["mime"] = a.Mime;
      // A zero width or height is left out; intMember gives 0 for an absent member, so decoding
      // restores it.
      if (a.Width != 0) o["w"] = a.Width;
      if (a.Height != 0) o["h"] = a.Height;
      list.emplace_back(std::move(o));
    }
    e.attachments = json::serialize(list);
  }
  if (!m.Reactions.empty()) {
    json::object o;
    for (const auto& [reaction, uids] : m.Reactions) o[reaction] = stringArray(uids);
    e.reactions = json::serialize(o);
  }
  if (!m.Mentions.empty()) e.mentions = json::serialize(stringArray(m.Mentions));
  return e;
}

// Decoding is forgiving: text that does not parse leaves the field empty, and
// members of the wrong type are skipped; a read never fails over a JSON column.
std::optional<json::value> parse(const std::string& text) {
  if (text.empty()) return std::nullopt;
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return std::nullopt;
  return v;
}

std::string stringMember(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

// An absent member, a value that is not a number, and a number that int64_t cannot hold exactly
// all give 0.
int64_t intMember(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr) return 0;
  boost::system::error_code ec;
  const auto n = v->to_number<int64_t>(ec);
  return ec ? 0 : n;
}

std::vector<std::string> strings(const json::value& v) {
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const auto& e : v.get_array()) {
    if (e.is_string()) out.emplace_back(e.get_string());
  }
  return out;
}

// Attachments are appended, so m must come in with empty fields. An object with bad members is
// kept with defaults: [{"id":"f9","size":"big"}, 5] gives one attachment, f9 with size 0, and the
// 5 is skipped.
void decodeColumns(Message& m, const std::string& attachments, const std::string& reactions,
                   const std::string& mentions) {
  if (auto v = parse(attachments); v && v->is_array()) {
    for (const auto& e : v->get_array()) {
      if (!e.is_object()) continue;
      const auto& o = e.get_object();
      m.Attachments.push_back({stringMember(o, "id"), stringMember(o, "name"), intMember(o, "size"),
                               stringMember(o, "mime"), intMember(o, "w"), intMember(o, "h")});
    }
  }
  if (auto v = parse(reactions); v && v->is_object()) {
    // A reaction whose value is not an array stays in the map with no uids.
    for (const auto& [reaction, uids] : v->get_object()) m.Reactions[std::string(reaction)] = strings(uids);
  }
  if (auto v = parse(mentions)) m.Mentions = strings(*v);
}

// The indexes follow the order of kColumns, so a column added in the middle there shifts those
// after it here.
Message readMessage(const sql::Row& r) {
  Message m;
  m.ID = r.u64(0);
  m.Conv = {r.text(1), r.u64(2), r.text(3), r.text(4)};
  m.FromUID = r.text(5);
  m.FromNick = r.text(6);
  m.Text = r.text(7);
  m.TS = r.i64(8);
  m.EditedTS = r.i64(9);
  m.Deleted = r.flag(10);
  m.ReplyTo = r.u64(11);
  decodeColumns(m, r.text(12), r.text(13), r.text(14));
  return m;
}

// One link row per distinct attachment id, replacing the message's earlier links.
Result<> linkAttachments(sql::Conn& c, uint64_t id, const std::vector<Attachment>& attachments) {
  // Clearing first lets inserts and edits share this function. It must run inside the caller's
  // transaction, or a failure halfway would leave the message with only part of its links.
  if (auto r = c.run("DELETE FROM message_files WHERE message_id = ?", id); !r) return errorOf(std::move(r));
  for (const auto& a : attachments) {
    // A file attached twice is linked once: ids f1, f1, f2 leave two rows.
    auto r = c.run("INSERT OR IGNORE INTO message_files(message_id, file_id) VALUES(?, ?)", id, a.ID);
    if (!r) return errorOf(std::move(r));
  }
  return {};
}

Result<Message> oneMessage(sql::Conn& c, sql::Sql query, auto&&... args) {
  Message m;
  auto found = c.one(query, [&](const sql::Row& r) { m = readMessage(r); }, args...);
  if (!found) return errorOf(std::move(found));
  if (!*found) return std::unexpected(Error(ErrNotFound));
  return m;
}

// Numbered parameters let the filter appear in both halves while each value is bound once: ?1 the
// viewer, ?2 the starting id or time, ?3 the number of peers, ?4 the highest id. The viewer may be
// stored as dm_a or dm_b, hence the two halves, and the sender who is not the viewer is the peer.
// Grouping gives each peer a count and newest id, and the join fetches that newest message. The
// outer ORDER BY is needed because a join does not promise to keep the inner order.
std::string dmSummaryQuery(bool bySinceID) {
  const std::string start = bySinceID ? "id > ?2" : "ts > ?2";
  const std::string filter = " AND deleted = 0 AND from_uid <> ?1 AND " + start + " AND id <= ?4";
  return "SELECT g.peer, g.n, g.last, m.ts, m.text, m.from_nick, COALESCE(i.last_nick, '')\n"
         "FROM (\n"
         "SELECT peer, COUNT(*) AS n, MAX(id) AS last FROM (\n"
         "SELECT from_uid AS peer, id FROM messages WHERE kind = 'dm' AND dm_a = ?1" + filter + "\n"
         "UNION ALL\n"
         "SELECT from_uid AS peer, id FROM messages WHERE kind = 'dm' AND dm_b = ?1" + filter + "\n"
         ")\n"
         "GROUP BY peer ORDER BY last DESC LIMIT ?3\n"
         ") g\n"
         "JOIN messages m ON m.id = g.last\n"
         "LEFT JOIN identities i ON i.uid = g.peer\n"
         "ORDER BY g.last DESC";
}

}  // namespace

Result<> Store::InsertMessage(const Ctx& ctx, store::Message& msg) {
  // The JSON is built before withConn is called, so no connection is held during that work.
  const Encoded e = encodeColumns(msg);
  return withConn<void>(*db_, ctx, "store: insert message", [&](sql::Conn& c) -> Result<> {
    uint64_t id = 0;
    // The message and its links commit together; if linking fails, the inserted row is rolled back
    // as well.
    auto r = c.tx([&]() -> Result<> {
      auto found = c.one(kInsert, [&](const sql::Row& row) { id = row.u64(0); }, msg.Conv.Kind, msg.Conv.ChannelID,
                         msg.Conv.A, msg.Conv.B, msg.FromUID, msg.FromNick, msg.Text, msg.TS, msg.EditedTS,
                         msg.Deleted, msg.ReplyTo, e.attachments, e.reactions, e.mentions, msg.Nonce);
      if (!found) return errorOf(std::move(found));
      if (!*found) return fail("no rows in result set");
      return linkAttachments(c, id, msg.Attachments);
    });
    if (!r) return r;
    msg.ID = id;  // only once the message is committed
    return {};
  });
}

Result<Message> Store::Message(const Ctx& ctx, uint64_t id) {
  return withConn<store::Message>(*db_, ctx, "store: message",
                                  [&](sql::Conn& c) { return oneMessage(c, kMessage, clampID(id)); });
}

Result<Message> Store::MessageByNonce(const Ctx& ctx, std::string_view uid, std::string_view nonce,
                                      int64_t sinceMs) {
  // Messages sent without a nonce are stored with '', so an empty nonce identifies none of them
  // and is turned away before a connection is taken.
  if (nonce.empty()) return std::unexpected(Error(ErrNotFound));
  return withConn<store::Message>(*db_, ctx, "store: message by nonce",
                                  [&](sql::Conn& c) { return oneMessage(c, kByNonce, uid, nonce, sinceMs); });
}

Result<> Store::UpdateMessage(const Ctx& ctx, const store::Message& msg) {
  const Encoded e = encodeColumns(msg);
  return withConn<void>(*db_, ctx, "store: update message", [&](sql::Conn& c) {
    return c.tx([&]() -> Result<> {
      auto n = c.run(kUpdate, msg.Text, msg.EditedTS, msg.Deleted, e.attachments, e.reactions, e.mentions,
                     clampID(msg.ID));
      if (!n) return errorOf(std::move(n));
      // SQLite counts matched rows even when their values do not change, so 0 means the id is
      // absent. Returning here keeps links from being written for a message that does not exist.
      if (*n == 0) return std::unexpected(Error(ErrNotFound));
      return linkAttachments(c, msg.ID, msg.Attachments);
    });
  });
}

Result<HistoryPage> Store::History(const Ctx& ctx, const Conversation& conv, uint64_t before, int64_t limit) {
  // Zero and negative limits become 1. The upper bound leaves room for the limit + 1 below, which
  // would overflow at kMaxID.
  limit = std::clamp<int64_t>(limit, 1, kMaxID - 1);
  const int64_t from = before == 0 ? kMaxID : clampID(before);
  return withConn<HistoryPage>(*db_, ctx, "store: history", [&](sql::Conn& c) -> Result<HistoryPage> {
    HistoryPage page;
    page.Messages.reserve(std::min<size_t>(static_cast<size_t>(limit) + 1, kHistoryReserve));
    // One row more than asked for shows whether older messages exist. With m0 to m4 stored and a
    // limit of 2, the query gives m4, m3, m2; m2 is dropped, More is set, and the page is m3, m4.
    auto r = c.each(kHistory, [&](const sql::Row& row) { page.Messages.push_back(readMessage(row)); }, conv.Kind,
                    conv.ChannelID, conv.A, conv.B, from, limit + 1);
    if (!r) return errorOf(std::move(r));
    if (static_cast<int64_t>(page.Messages.size()) > limit) {
      page.More = true;
      page.Messages.resize(static_cast<size_t>(limit));
    }
    // This must come after the cut: in descending order the extra row is the oldest and sits last,
    // whereas after reversing it would be first.
    std::reverse(page.Messages.begin(), page.Messages.end());
    return page;
  });
}

Result<uint64_t> Store::LastMessageID(const Ctx& ctx) {
  return withConn<uint64_t>(*db_, ctx, "store: last message id", [&](sql::Conn& c) -> Result<uint64_t> {
    uint64_t seq = 0;
    // SQLite keeps the highest id an AUTOINCREMENT table has used here, so pruning does not lower
    // it. Before the first insert there is no row, and seq stays 0 without an error.
    auto r = c.one("SELECT seq FROM sqlite_sequence WHERE name = 'messages'",
                   [&](const sql::Row& row) { seq = row.u64(0); });
    if (!r) return errorOf(std::move(r));
    return seq;
  });
}

Result<std::vector<DMSummary>> Store::DMSummaries(const Ctx& ctx, std::string_view uid, uint64_t sinceID,
                                                  int64_t sinceMs, uint64_t upToID, int64_t limit) {
  static const std::string bySinceID = dmSummaryQuery(true);
  static const std::string bySinceTime = dmSummaryQuery(false);
  // A non-zero sinceID wins over sinceMs. The same flag picks both the value and the query below;
  // mixing them would compare ids with times.
  const bool byID = sinceID != 0;
  const int64_t since = byID ? clampID(sinceID) : sinceMs;
  const int64_t upTo = upToID == 0 ? kMaxID : clampID(upToID);
  limit = std::max<int64_t>(limit, 1);
  using Summaries = std::vector<DMSummary>;
  return withConn<Summaries>(*db_, ctx, "store: dm summaries", [&](sql::Conn& c) -> Result<Summaries> {
    Summaries out;
    auto r = c.each(
        byID ? bySinceID : bySinceTime,
        [&](const sql::Row& row) {
          std::string nick = row.text(6);
          // The nick in identities comes first; the one stored with the message serves when the
          // identity is gone or has no nick.
          if (nick.empty()) nick = row.text(5);
          out.push_back({row.text(0), std::move(nick), row.i64(1), row.u64(2), row.i64(3), row.text(4)});
        },
        uid, since, limit, upTo);
    if (!r) return errorOf(std::move(r));
    return out;
  });
}

// Returns Counted and not a Result, so that the number of rows already deleted survives an error
// partway. One lease is held for all the passes.
Counted Store::PruneMessages(const Ctx& ctx, int64_t beforeMs) {
  constexpr std::string_view what = "store: prune messages";
  Counted out;
  auto lease = db_->acquire(ctx);
  if (!lease) {
    out.Status = std::unexpected(std::move(lease).error().wrap(what));
    return out;
  }
  // Each pass is its own short write transaction, so other writers get the
  // database in between.
  for (;;) {
    auto n = (*lease)->run(kPrune, beforeMs);
    if (!n) {
      out.Status = std::unexpected(std::move(n).error().wrap(what));
      return out;
    }
    out.Count += *n;
    // A pass that is not full means no old rows remain: 2500 take passes of 1000, 1000 and 500,
    // while exactly 2000 need a third pass that deletes 0. Testing this before the context lets
    // finished work report success even if the deadline has just passed.
    if (*n < kPrunePass) return out;
    if (const Sentinel* done = ctx.Done()) {
      out.Status = std::unexpected(Error(*done));
      return out;
    }
  }
}

}  // namespace vorlane::store
