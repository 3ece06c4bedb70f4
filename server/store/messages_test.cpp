// Chat messages: JSON columns, attachment links, nonce lookup, history paging,
// direct-message summaries, pruning, and durability across a killed process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "store/store.hpp"
#include "store/testutil.hpp"

namespace vorlane::store {
namespace {

using testutil::RawDB;
using testutil::bg;
using testutil::TempDir;
constexpr int64_t kMinute = 60'000;

// Each test gets its own database file. Tests go through store for the behaviour under test and
// open the same file with RawDB to inspect columns or to create states that Store's methods do not
// produce.
class Messages : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Store::Open(path());
    ASSERT_TRUE(s) << s.error().text();
    store = std::move(*s);
  }
  std::filesystem::path path() const { return tmp / "vorlane.db"; }

  // Returns the new id, or 0 if the insert failed, since a failure here is recorded without ending
  // the test.
  uint64_t send(Conversation conv, std::string from, std::string text, int64_t ts = 1000) {
    Message m;
    m.Conv = std::move(conv);
    m.FromUID = std::move(from);
    // Built from m.FromUID because from has already been moved out of.
    m.FromNick = "nick-" + m.FromUID;
    m.Text = std::move(text);
    m.TS = ts;
    auto r = store->InsertMessage(bg, m);
    EXPECT_TRUE(r) << r.error().text();
    return m.ID;
  }
  std::vector<uint64_t> ids(const HistoryPage& page) {
    std::vector<uint64_t> out;
    for (const auto& m : page.Messages) out.push_back(m.ID);
    return out;
  }

  // Members are destroyed in reverse order, so the store goes before the directory that holds its
  // file.
  TempDir tmp;
  std::unique_ptr<Store> store;
};

TEST_F(Messages, RoundTripWithJSONColumnsAndLinks) {
  Message m;
  m.Conv = ChannelConv(4);
  m.FromUID = "u1";
  m.FromNick = "ann";
  m.Text = "look";
  m.TS = 500;
  m.ReplyTo = 9;
  // The repeated f1 must stay twice in the JSON but give one link, and the zero sizes of f2 must
  // leave out "w" and "h".
  m.Attachments = {{"f1", "a.png", 10, "image/png", 64, 32}, {"f1", "a.png", 10, "image/png", 64, 32},
                   {"f2", "b.txt", 3, "text/plain", 0, 0}};
  m.Reactions = {{"\xF0\x9F\x91\x8D", {"u2", "u1"}}};
  m.Mentions = {"u2"};
  m.Nonce = "n-1";
  ASSERT_TRUE(store->InsertMessage(bg, m));
  EXPECT_EQ(m.ID, 1u);

  RawDB db(path());
  EXPECT_EQ(db.scalar("SELECT attachments_json FROM messages"),
            R"([{"id":"f1","name":"a.png","size":10,"mime":"image/png","w":64,"h":32},)"
            R"({"id":"f1","name":"a.png","size":10,"mime":"image/png","w":64,"h":32},)"
            R"({"id":"f2","name":"b.txt","size":3,"mime":"text/plain"}])");
  EXPECT_EQ(db.scalar("SELECT reactions_json || mentions_json || nonce FROM messages"),
            "{\"\xF0\x9F\x91\x8D\":[\"u2\",\"u1\"]}[\"u2\"]n-1");
  EXPECT_EQ(db.rows("SELECT file_id FROM message_files ORDER BY file_id"), (std::vector<std::string>{"f1", "f2"}));

  auto back = store->Message(bg, m.ID);
  ASSERT_TRUE(back);
  Message want = m;
  want.Nonce = "";  // written, never read back
  EXPECT_EQ(*back, want);

  // An edit rewrites the changeable columns and the links; the rest stays.
  Message edit = *back;
  edit.Text = "edited";
  edit.EditedTS = 600;
  edit.Attachments = {{"f2", "b.txt", 3, "text/plain", 0, 0}};
  edit.Reactions.clear();
  edit.Mentions.clear();
  // The nick, time and reply target set here must not reach the table; the checks after the update
  // expect the values from the insert.
  edit.FromNick = "impostor";
  edit.TS = 1;
  edit.ReplyTo = 0;
  ASSERT_TRUE(store->UpdateMessage(bg, edit));
  EXPECT_EQ(db.rows("SELECT file_id FROM message_files"), std::vector<std::string>{"f2"});
  // Cleared fields are stored as '' and not as {} or [], so only the separator is left.
  EXPECT_EQ(db.scalar("SELECT reactions_json || '|' || mentions_json FROM messages"), "|");
  back = store->Message(bg, m.ID);
  EXPECT_EQ(back->Text, "edited");
  EXPECT_EQ(back->EditedTS, 600);
  EXPECT_EQ(back->FromNick, "ann");
  EXPECT_EQ(back->TS, 500);
  EXPECT_EQ(back->ReplyTo, 9u);

  // Deleting the message removes its links.
  db.exec("PRAGMA foreign_keys = ON; DELETE FROM messages");
  // SQLite enforces foreign keys per connection, which is why this raw connection turns them on
  // before deleting.
  EXPECT_EQ(db.scalar("SELECT count(*) FROM message_files"), "0");
}

TEST_F(Messages, LookupsOfAbsentMessagesGiveNotFound) {
  auto read = store->Message(bg, 77);
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().is(ErrNotFound));
  Message ghost;
  ghost.ID = 77;
  auto update = store->UpdateMessage(bg, ghost);
  ASSERT_FALSE(update);
  EXPECT_TRUE(update.error().is(ErrNotFound));
  // The text carries no "store: update message" label, unlike the error of a failed insert in
  // FailedInsertLeavesNoMessageAndNoID.
  EXPECT_EQ(update.error().text(), "store: not found");
}

TEST_F(Messages, UnreadableJSONNeverFailsARead) {
  const uint64_t id = send(ServerConv(), "u1", "hi");
  // Covers three kinds of damage: a member and an array element of the wrong type, text that does
  // not parse, and a number among the mentions. Only the damaged pieces may be lost, so f9 and u2
  // survive.
  RawDB(path()).exec(
      "UPDATE messages SET attachments_json = '[{\"id\":\"f9\",\"size\":\"big\"}, 5]', "
      "reactions_json = '{broken', mentions_json = '[\"u2\", 7]'");
  auto m = store->Message(bg, id);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Attachments, (std::vector<Attachment>{{"f9", "", 0, "", 0, 0}}));
  EXPECT_TRUE(m->Reactions.empty());
  EXPECT_EQ(m->Mentions, std::vector<std::string>{"u2"});
}

TEST_F(Messages, FailedInsertLeavesNoMessageAndNoID) {
  // The trigger fails the link insert, which runs after the message row is written, so the test
  // reaches the rollback. The message needs an attachment for the trigger to fire at all.
  RawDB(path()).exec("CREATE TRIGGER boom BEFORE INSERT ON message_files BEGIN SELECT RAISE(ABORT, 'boom'); END");
  Message m;
  m.Conv = ServerConv();
  m.FromUID = "u1";
  m.FromNick = "n";
  m.Attachments = {{"f1", "a", 1, "m", 0, 0}};
  auto r = store->InsertMessage(bg, m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "store: insert message: boom");
  // InsertMessage sets the id only after its transaction succeeds, so the caller's message still
  // has its initial 0.
  EXPECT_EQ(m.ID, 0u);
  EXPECT_EQ(RawDB(path()).scalar("SELECT count(*) FROM messages"), "0");
}

TEST_F(Messages, NonceFindsTheSendersNewestRecentMessage) {
  const int64_t now = 100 * kMinute;
  Message old;
  old.Conv = ServerConv();
  old.FromUID = "u1";
  old.FromNick = "n";
  old.Text = "eleven minutes ago";
  old.TS = now - 11 * kMinute;
  old.Nonce = "abc";
  ASSERT_TRUE(store->InsertMessage(bg, old));
  // The message is at minute 89 and the cutoff at minute 90, so it falls outside the window.
  auto tooOld = store->MessageByNonce(bg, "u1", "abc", now - 10 * kMinute);
  ASSERT_FALSE(tooOld);
  EXPECT_TRUE(tooOld.error().is(ErrNotFound));

  // The copy still carries the old id until InsertMessage replaces it. Using the nonce again is
  // accepted, so the lookup has to choose the newest match.
  Message fresh = old;
  fresh.Text = "just now";
  fresh.TS = now;
  ASSERT_TRUE(store->InsertMessage(bg, fresh));
  Message other = fresh;
  other.FromUID = "u2";
  other.Text = "same nonce, other sender";
  ASSERT_TRUE(store->InsertMessage(bg, other));

  auto found = store->MessageByNonce(bg, "u1", "abc", now - 10 * kMinute);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->ID, fresh.ID);
  EXPECT_EQ(found->Text, "just now");

  // This row is stored with an empty nonce, so the lookup below has something it could wrongly
  // match.
  send(ServerConv(), "u1", "no nonce", now);
  auto empty = store->MessageByNonce(bg, "u1", "", 0);
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().is(ErrNotFound));
}

TEST_F(Messages, HistoryPagesOneConversationOldestFirst) {
  const auto dm = DMConv("xavier", "yves");
  std::vector<uint64_t> mine;
  for (int i = 0; i < 5; ++i) {
    // Three inserts per round give mine the ids 1, 4, 7, 10 and 13, so paging must cope with gaps
    // between the ids of a conversation.
    mine.push_back(send(dm, i % 2 == 0 ? "xavier" : "yves", "m" + std::to_string(i)));
    send(DMConv("xavier", "zoe"), "zoe", "elsewhere");  // interleaved, never shown
    send(ChannelConv(1), "xavier", "elsewhere");
  }
  // The second message is only marked as deleted, and the expected pages below still contain it.
  RawDB(path()).exec("UPDATE messages SET deleted = 1 WHERE id = " + std::to_string(mine[1]));

  struct Case {
    uint64_t before;
    int64_t limit;
    std::vector<uint64_t> want;
    bool more;
  };
  // The before bound is exclusive, so mine[1] leaves only mine[0]. A limit of 5 matches the number
  // of messages exactly: the query asks for six rows, gets five, and More stays false.
  const Case cases[] = {
      {0, 2, {mine[3], mine[4]}, true},
      {mine[1], 2, {mine[0]}, false},
      {0, 0, {mine[4]}, true},  // a limit of 0 counts as 1
      {0, 5, mine, false},
      {0, 50, mine, false},
      {mine[0], 3, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "before " << c.before << " limit " << c.limit);
    auto page = store->History(bg, dm, c.before, c.limit);
    ASSERT_TRUE(page);
    EXPECT_EQ(ids(*page), c.want);
    EXPECT_EQ(page->More, c.more);
  }

  // Paging back from either participant's side walks the same messages, deleted
  // ones included, each exactly once.
  for (const auto& conv : {DMConv("xavier", "yves"), DMConv("yves", "xavier")}) {
    std::vector<uint64_t> walked;
    uint64_t before = 0;
    for (bool more = true; more;) {
      auto page = store->History(bg, conv, before, 2);
      ASSERT_TRUE(page);
      // An empty page would make front() below undefined, so the walk stops here.
      ASSERT_FALSE(page->Messages.empty());
      const auto got = ids(*page);
      // Pages run from new to old but are oldest first inside, so each goes in front of what was
      // collected: m3 m4, then m1 m2, then m0.
      walked.insert(walked.begin(), got.begin(), got.end());
      before = page->Messages.front().ID;
      more = page->More;
    }
    EXPECT_EQ(walked, mine);
  }
}

TEST_F(Messages, ConversationTargetsAsEachViewerSeesThem) {
  // The names are given in reverse on purpose: DMConv puts them in order, so both participants
  // reach the same stored conversation.
  const auto dm = DMConv("yves", "xavier");
  EXPECT_EQ(dm.A, "xavier");
  EXPECT_EQ(dm.B, "yves");
  EXPECT_EQ(dm.TargetFor("xavier"), (ChatTarget{"dm", 0, "yves"}));
  EXPECT_EQ(dm.TargetFor("yves"), (ChatTarget{"dm", 0, "xavier"}));
  EXPECT_EQ(ChannelConv(7).TargetFor("anyone"), (ChatTarget{"channel", 7, ""}));
  EXPECT_EQ(ServerConv().TargetFor("anyone"), (ChatTarget{"server", 0, ""}));
}

TEST_F(Messages, DMSummariesCountWhatPeersSentAfterAPoint) {
  // Only yves has an identity, so his summaries show its nick, while zoe's fall back to the
  // "nick-zoe" that send stored with her message.
  ASSERT_TRUE(store->TouchIdentity(bg, "yves", "k", "Yves Known", "ip", 1));
  const uint64_t y1 = send(DMConv("xavier", "yves"), "yves", "y1", 100);
  const uint64_t mineToY = send(DMConv("xavier", "yves"), "xavier", "mine", 110);
  const uint64_t z1 = send(DMConv("xavier", "zoe"), "zoe", "z1", 120);
  const uint64_t y2 = send(DMConv("xavier", "yves"), "yves", "y2", 130);
  const uint64_t y3 = send(DMConv("xavier", "yves"), "yves", "y3 deleted", 140);
  send(DMConv("adam", "zoe"), "zoe", "not for xavier", 150);
  RawDB(path()).exec("UPDATE messages SET deleted = 1 WHERE id = " + std::to_string(y3));
  (void)mineToY;

  auto all = store->DMSummaries(bg, "xavier", 0, 0, 0, 50);
  ASSERT_TRUE(all);
  // Yves counts 2 for y1 and y2, as the deleted y3 and xavier's own message are left out. He comes
  // first because y2 is newer than z1.
  EXPECT_EQ(*all, (std::vector<DMSummary>{{"yves", "Yves Known", 2, y2, 130, "y2"},
                                          {"zoe", "nick-zoe", 1, z1, 120, "z1"}}));

  // After a message id; by time when the id is 0; up to an id; a limit of peers.
  EXPECT_EQ(*store->DMSummaries(bg, "xavier", z1, 0, 0, 50),
            (std::vector<DMSummary>{{"yves", "Yves Known", 1, y2, 130, "y2"}}));
  // The time 115 lies between y1 at 100 and z1 at 120, so only y1 drops out.
  EXPECT_EQ(*store->DMSummaries(bg, "xavier", 0, 115, 0, 50),
            (std::vector<DMSummary>{{"yves", "Yves Known", 1, y2, 130, "y2"}, {"zoe", "nick-zoe", 1, z1, 120, "z1"}}));
  // The upper id is inclusive, so z1 still counts. It hides y2, which makes y1 the newest from
  // yves and puts zoe first.
  EXPECT_EQ(*store->DMSummaries(bg, "xavier", 0, 0, z1, 50),
            (std::vector<DMSummary>{{"zoe", "nick-zoe", 1, z1, 120, "z1"}, {"yves", "Yves Known", 1, y1, 100, "y1"}}));
  EXPECT_EQ(store->DMSummaries(bg, "xavier", 0, 0, 0, 0)->size(), 1u);  // 0 counts as 1
  EXPECT_TRUE(store->DMSummaries(bg, "nobody", 0, 0, 0, 50)->empty());
}

TEST_F(Messages, PruningWorksInPassesAndKeepsTheSequence) {
  RawDB db(path());
  // The times run from 1 to 2500, all below the cutoff of 5000, and that many rows need three
  // passes.
  db.exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2500) "
      "INSERT INTO messages(kind, from_uid, from_nick, text, ts) SELECT 'server', 'u', 'n', 't', i FROM n;"
      "INSERT INTO message_files(message_id, file_id) VALUES(7, 'f');");
  const uint64_t recent = send(ServerConv(), "u", "recent", 10'000);
  EXPECT_EQ(*store->LastMessageID(bg), recent);

  const Counted pruned = store->PruneMessages(bg, 5000);
  ASSERT_TRUE(pruned.Status) << pruned.Status.error().text();
  EXPECT_EQ(pruned.Count, 2500);
  EXPECT_EQ(db.rows("SELECT id FROM messages"), std::vector<std::string>{std::to_string(recent)});
  // The link of message 7 went with its message, although PruneMessages deletes only from
  // messages.
  EXPECT_EQ(db.scalar("SELECT count(*) FROM message_files"), "0");

  ASSERT_TRUE(store->PruneMessages(bg, 1'000'000).Status);
  EXPECT_EQ(*store->LastMessageID(bg), recent);  // never goes down
  // The table is empty by now, so the next id can only come from the kept sequence.
  EXPECT_EQ(send(ServerConv(), "u", "next"), recent + 1);
}

TEST(MessagesEmpty, LastMessageIDStartsAtZero) {
  TempDir tmp;
  auto s = Store::Open(tmp / "vorlane.db");
  ASSERT_TRUE(s);
  EXPECT_EQ(*(*s)->LastMessageID(bg), 0u);
}

TEST_F(Messages, InterruptedPruningReportsWhatItDeleted) {
  RawDB db(path());
  // Whenever the deadline strikes (during a pass or between two), the count must
  // match what is gone, and each pass is all or nothing.
  for (int ticks : {0, 1, 3, 10, 30, 100, 1000}) {
    SCOPED_TRACE(ticks);
    db.exec("DELETE FROM messages;"
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2500) "
            "INSERT INTO messages(kind, from_uid, from_nick, text, ts) SELECT 'server', 'u', 'n', 't', i FROM n;");
    Ctx ctx;
    ctx.deadline = Ctx::Clock::time_point{} + std::chrono::hours(1);
    // The fake clock stays at the epoch, an hour before the deadline, and then jumps to the
    // largest time. The counter is shared by pointer so that copies of the lambda go on counting
    // together.
    ctx.now = [reads = std::make_shared<int>(0), ticks] {
      return ++*reads > ticks ? Ctx::Clock::time_point::max() : Ctx::Clock::time_point{};
    };
    const Counted r = store->PruneMessages(ctx, 5000);
    const int64_t left = std::stoll(db.scalar("SELECT count(*) FROM messages"));
    EXPECT_EQ(r.Count + left, 2500);
    if (r.Count < 2500) {
      // Only full passes can come before an interruption, since a shorter one ends the loop with
      // success. A partial count must therefore be 0, 1000 or 2000.
      EXPECT_EQ(r.Count % 1000, 0);
      ASSERT_FALSE(r.Status);
      EXPECT_TRUE(r.Status.error().is(ErrDeadlineExceeded)) << r.Status.error().text();
    }
  }
}

// A writer killed at a random moment loses nothing it was told was stored, and
// leaves no message without its attachment links.
TEST(MessagesCrash, EveryAcknowledgedInsertSurvivesSIGKILL) {
  TempDir tmp;
  const auto path = tmp / "vorlane.db";
  // Creates the database and closes it before the fork, because an open SQLite connection must not
  // be carried into a child process.
  Store::Open(path).value()->Close();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    auto s = Store::Open(path);
    // _exit skips the exit handlers and buffered output that the child inherited from the test
    // process.
    if (!s) ::_exit(3);
    for (int i = 0;; ++i) {
      Message m;
      m.Conv = ChannelConv(1);
      m.FromUID = "writer";
      m.FromNick = "w";
      m.Text = "message " + std::to_string(i);
      m.TS = i;
      m.Attachments = {{"file-" + std::to_string(i), "a", 1, "m", 0, 0}};
      if (!(*s)->InsertMessage(bg, m)) continue;
      // The id is sent only after InsertMessage has reported success, so each id in the pipe
      // stands for a promise to be checked. A pipe write this small is not split, so the parent
      // reads whole ids.
      if (::write(fds[1], &m.ID, sizeof m.ID) != sizeof m.ID) ::_exit(4);
    }
  }
  ::close(fds[1]);
  // The parent's write end is closed by now; with it open, the loop after the kill would never see
  // end of file. That second loop matters because ids still in the pipe were acknowledged too.
  std::set<uint64_t> acknowledged;
  uint64_t id = 0;
  while (acknowledged.size() < 300 && ::read(fds[0], &id, sizeof id) == sizeof id) acknowledged.insert(id);
  ::kill(child, SIGKILL);
  while (::read(fds[0], &id, sizeof id) == sizeof id) acknowledged.insert(id);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Tells the intended kill apart from the child leaving by itself with code 3 or 4.
  ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended early with status " << status;
  ASSERT_GE(acknowledged.size(), 300u);

  auto s = Store::Open(path);
  ASSERT_TRUE(s) << s.error().text();
  // Only this direction is checked: the kill may fall between a commit and the pipe write, so the
  // table can hold a message that was not acknowledged.
  for (uint64_t got : acknowledged) EXPECT_TRUE((*s)->Message(bg, got)) << got;
  RawDB db(path);
  EXPECT_EQ(db.scalar("PRAGMA integrity_check"), "ok");
  // The writer gives each message one attachment, so a message without a link would be a
  // half-applied transaction.
  EXPECT_EQ(db.scalar("SELECT count(*) FROM messages m WHERE NOT EXISTS "
                      "(SELECT 1 FROM message_files f WHERE f.message_id = m.id)"),
            "0");
}

}  // namespace
}  // namespace vorlane::store
