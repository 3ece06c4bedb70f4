// End-to-end scenarios against a hub served on loopback. Usage:
//   node hub_scenarios.mjs <port> <scenario>
// Exits 0 when the scenario held, 1 with a message otherwise.
import assert from 'node:assert/strict';
import https from 'node:https';
import { Client, HOST, get } from './client.mjs';

const port = Number(process.argv[2]);
const scenario = process.argv[3];

const scenarios = {
  // Two clients see each other join, create, join and leave channels.
  async channels() {
    const a = new Client(port, 'Alice');
    const b = new Client(port, 'Bob');
    assert.equal((await a.login()).t, 'ok');
    assert.equal((await b.login()).t, 'ok');
    const join = await a.waitType('user.join', (u) => u.nick === 'Bob');
    assert.equal(join.d.sid, b.welcome.session);
    assert.equal(b.welcome.users.length, 2);
    await a.waitType('rtc.offer');

    const made = await a.request('ch.create', { name: 'Room', parent: 0, sort: 0, maxUsers: 0,
      permanent: false, noVoice: false, codec: { bitrate: 0, music: false }, join: true });
    assert.equal(made.t, 'ok', JSON.stringify(made));
    const room = made.d.id;
    await b.waitType('ch.add', (c) => c.id === room && c.owner === a.welcome.uid);
    await b.waitType('user.move', (m) => m.sid === a.welcome.session && m.to === room);

    assert.equal((await b.request('ch.join', { channel: room })).t, 'ok');
    await a.waitType('user.move', (m) => m.sid === b.welcome.session && m.to === room);
    const lobby = a.welcome.server.defaultChannel;
    assert.equal((await a.request('ch.join', { channel: lobby })).t, 'ok');
    assert.equal((await b.request('ch.join', { channel: lobby })).t, 'ok');
    // The empty temporary channel expires.
    await a.waitType('ch.remove', (r) => r.id === room);
    await b.waitType('ch.remove', (r) => r.id === room);

    b.close();
    await a.waitType('user.leave', (l) => l.sid === b.welcome.session);
    const pong = await a.request('ping', { ts: 42 });
    assert.equal(pong.d.ts, 42);
    a.close();
  },

  // A second login of the same identity takes over: the older connection is told
  // why and closed with 1008 "replaced"; the others see it leave and the new one join.
  async replaced() {
    const watcher = new Client(port, 'Watcher');
    const first = new Client(port, 'Twin');
    const second = new Client(port, 'Twin', first.identity);
    assert.equal((await watcher.login()).t, 'ok');
    assert.equal((await first.login()).t, 'ok');
    assert.equal((await second.login()).t, 'ok');
    const kicked = await first.waitType('kicked');
    assert.deepEqual(kicked.d, { reason: 'replaced', msg: 'this identity logged in again' });
    assert.deepEqual(await first.waitClosed(), { code: 1008, reason: 'replaced' });
    const leave = await watcher.waitType('user.leave', (l) => l.sid === first.welcome.session);
    assert.equal(leave.d.reason, 'replaced');
    const join = await watcher.waitType('user.join', (u) => u.sid === second.welcome.session);
    assert.equal(join.d.uid, first.welcome.uid);
    assert.equal(join.d.nick, 'Twin');  // the name is free again, no suffix
    assert.notEqual(second.welcome.session, first.welcome.session);
    assert.equal(second.welcome.users.filter((u) => u.uid === first.welcome.uid).length, 1);
    watcher.close();
    second.close();
  },

  async origin() {
    const r = await get(port, '/ws', { Origin: 'https://example.invalid' });
    assert.equal(r.status, 403);
    assert.equal(r.body, 'this endpoint is for the vorlane client only\n');
  },

  async binary() {
    const c = new Client(port, 'Binary');
    assert.equal((await c.login()).t, 'ok');
    c.ws.send(Buffer.from([1, 2, 3]));
    const closed = await c.waitClosed();
    assert.deepEqual(closed, { code: 1003, reason: 'text frames only' });
  },

  async malformed() {
    const c = new Client(port, 'Malformed');
    assert.equal((await c.login()).t, 'ok');
    c.ws.send(JSON.stringify({ id: 5, d: {} }));
    const closed = await c.waitClosed();
    assert.deepEqual(closed, { code: 1003, reason: 'malformed envelope' });
  },

  async deepPayload() {
    const c = new Client(port, 'Deep');
    assert.equal((await c.login()).t, 'ok');
    // Just too deep, and as deep as a frame may nest.
    for (const [id, levels] of [[50, 40], [51, 1020]]) {
      const nested = `${'['.repeat(levels)}${']'.repeat(levels)}`;
      c.ws.send(`{"t":"ping","id":${id},"d":{"ts":1,"x":${nested}}}`);
      const reply = await c.waitFor((e) => e.id === id);
      assert.equal(reply.t, 'err');
      assert.equal(reply.d.code, 'bad_request');
      assert.match(reply.d.msg, /^proto: decode ping: invalid JSON: /);
    }
    const pong = await c.request('ping', { ts: 2 });
    assert.equal(pong.t, 'ok');
    assert.equal(pong.d.ts, 2);
    c.close();
  },

  async refused() {
    const c = new Client(port, 'Old');
    const reply = await c.login({ version: 2 });
    assert.equal(reply.t, 'err');
    assert.equal(reply.d.code, 'unsupported_version');
    const closed = await c.waitClosed();
    assert.deepEqual(closed, { code: 1008, reason: 'unsupported_version' });
  },

  // A hello beyond the login message limit (16384 bytes) ends the connection
  // without an answer.
  async oversizedHello() {
    const c = new Client(port, 'Huge');
    await c.connect();
    c.send('hello', { version: 1, nick: 'Huge', pubKey: 'x'.repeat(20000) }, 1);
    const closed = await c.waitClosed();
    assert.ok([1006, 1009].includes(closed.code), `closed with ${closed.code}`);
    assert.ok(!c.messages.some((e) => e.id === 1), 'the oversized hello was answered');
  },

  // Without a file service there are no file tokens and no uploads.
  async noFileService() {
    const c = new Client(port, 'NoFiles');
    assert.equal((await c.login()).t, 'ok');
    assert.equal(c.welcome.limits.maxUploadBytes, 0);
    const reply = await c.request('file.token');
    assert.equal(reply.t, 'err');
    assert.deepEqual(reply.d, { code: 'forbidden', msg: 'file transfer is not available' });
    c.close();
  },

  // A client that never answers "server.hello" is dropped without a close frame.
  async helloTimeout() {
    const c = new Client(port, 'Silent');
    await c.connect();
    const started = Date.now();
    const closed = await c.waitClosed(10000);
    assert.equal(closed.code, 1006); // no close frame
    assert.ok(Date.now() - started < 8000);
  },

  // A client that stops reading is disconnected once its queue is full; the
  // server's side is flooded by the test (see hub_test.cpp), others stay served.
  async slowReader() {
    const watcher = new Client(port, 'Watcher');
    const slow = new Client(port, 'Slow');
    assert.equal((await watcher.login()).t, 'ok');
    assert.equal((await slow.login()).t, 'ok');
    slow.ws._socket.pause();
    // Tell the test which session to flood.
    process.stdout.write(`FLOOD ${slow.welcome.session}\n`);
    const leave = await watcher.waitFor((e) => e.t === 'user.leave' && e.d.sid === slow.welcome.session, 30000);
    assert.equal(leave.d.reason, 'timeout');
    assert.equal((await watcher.request('ping', { ts: 7 })).t, 'ok');
    watcher.close();
    slow.close();
  },
};

// --- chat ---

const server = { kind: 'server' };
const channel = (id) => ({ kind: 'channel', id });
const dm = (uid) => ({ kind: 'dm', uid });

async function loggedIn(...nicks) {
  const clients = nicks.map((n) => new Client(port, n));
  for (const c of clients) assert.equal((await c.login()).t, 'ok');
  return clients;
}

// Once each client's ping is answered, every event queued for it before was read.
async function settled(...clients) {
  for (const c of clients) assert.equal((await c.request('ping', { ts: 1 })).t, 'ok');
}

const events = (c, type, pred = () => true) => c.messages.filter((e) => e.t === type && pred(e.d));

async function say(c, target, text, extra = {}) {
  const r = await c.request('chat.send', { target, text, ...extra });
  assert.equal(r.t, 'ok', `${c.nick}: ${JSON.stringify(r)}`);
  return r.d;
}

async function refused(c, type, d, code, msg) {
  const r = await c.request(type, d);
  assert.equal(r.t, 'err', `${c.nick} ${type} was not refused: ${JSON.stringify(r)}`);
  assert.deepEqual({ code: r.d.code, msg: r.d.msg }, { code, msg }, `${type} ${JSON.stringify(d)}`);
}

function request(method, path, headers, body) {
  return new Promise((resolve, reject) => {
    const req = https.request({ host: HOST, port, path, method, headers, rejectUnauthorized: false }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(chunks) }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

async function upload(c, name, data) {
  const token = (await c.request('file.token')).d.token;
  const r = await request('POST', '/api/files', {
    Authorization: `Bearer ${token}`, 'Content-Type': 'application/octet-stream', 'X-Filename': name,
  }, data);
  assert.equal(r.status, 201, r.body.toString());
  return JSON.parse(r.body.toString());
}

Object.assign(scenarios, {
  // Server, channel and direct messages reach exactly their audience, each with the
  // target as that receiver sees it.
  async chatDelivery() {
    const [a, b, c] = await loggedIn('Alice', 'Bob', 'Carol');
    const lobby = a.welcome.server.defaultChannel;
    const made = await c.request('ch.create', { name: 'Side', parent: 0, permanent: false, join: true });
    assert.equal(made.t, 'ok', JSON.stringify(made));
    const side = made.d.id;
    await a.waitType('user.move', (m) => m.sid === c.welcome.session && m.to === side);

    const everybody = await say(a, server, 'hello all', { nonce: 'n-server' });
    assert.equal(everybody.fromSid, a.welcome.session);
    assert.equal(everybody.nonce, 'n-server');
    assert.deepEqual(everybody.target, server);
    for (const x of [a, b, c]) {
      const got = await x.waitType('chat.msg', (m) => m.id === everybody.id);
      assert.equal(got.d.text, 'hello all');
      assert.equal(got.d.fromSid, a.welcome.session);
      assert.equal(got.d.fromUid, a.welcome.uid);
      assert.equal(got.d.nonce, x === a ? 'n-server' : undefined);
    }

    const inLobby = await say(a, channel(lobby), 'lobby only');
    await b.waitType('chat.msg', (m) => m.id === inLobby.id);
    await refused(c, 'chat.send', { target: channel(lobby), text: 'x' }, 'forbidden', 'you are not in this channel');
    await refused(c, 'chat.history', { target: channel(lobby) }, 'forbidden', 'you are not in this channel');
    await refused(c, 'chat.send', { target: channel(999999), text: 'x' }, 'not_found', 'channel not found');

    const direct = await say(c, dm(a.welcome.uid), 'psst');
    assert.deepEqual(direct.target, dm(a.welcome.uid));
    const got = await a.waitType('chat.msg', (m) => m.id === direct.id);
    assert.deepEqual(got.d.target, dm(c.welcome.uid));
    await refused(a, 'chat.send', { target: dm(a.welcome.uid), text: 'me' }, 'invalid', 'you cannot message yourself');
    await refused(a, 'chat.send', { target: dm('A'.repeat(22)), text: 'x' }, 'not_found', 'user not found');
    await refused(a, 'chat.send', { target: dm('nope'), text: 'x' }, 'invalid', 'dm target needs a valid uid');
    await refused(a, 'chat.send', { target: { kind: 'group' }, text: 'x' }, 'invalid', 'unknown target kind');
    await refused(a, 'chat.send', { target: server, text: ' \n ' }, 'invalid', 'message is empty');
    await refused(a, 'chat.send', { target: server, text: 'x'.repeat(4001) }, 'invalid',
      'message must be at most 4000 characters');
    await refused(a, 'chat.send', { target: server, text: 'x', nonce: 'not ok' }, 'invalid',
      'nonce must be 1..32 characters of A-Z, a-z, 0-9, _ and -');

    await settled(a, b, c);
    assert.deepEqual(events(c, 'chat.msg', (m) => m.id === inLobby.id), []);
    assert.deepEqual(events(b, 'chat.msg', (m) => m.id === direct.id), []);
    assert.equal(events(a, 'chat.msg', (m) => m.id === everybody.id).length, 1);
    // The sender's session gets the event as well as the reply.
    assert.equal(events(c, 'chat.msg', (m) => m.id === direct.id).length, 1);
    for (const x of [a, b, c]) x.close();
  },

  // A resend with a used nonce answers the stored message, also from a new
  // connection of the same identity, and nobody sees it twice.
  async chatResend() {
    const [a, b] = await loggedIn('Sender', 'Reader');
    const first = await say(a, server, 'once', { nonce: 'retry-1' });
    const again = await say(a, server, 'once (resent)', { nonce: 'retry-1' });
    assert.equal(again.id, first.id);
    assert.equal(again.text, 'once');
    assert.equal(again.nonce, 'retry-1');

    await a.request('chat.edit', { id: first.id, text: 'once, edited' });
    a.close();
    const back = new Client(port, 'Sender', a.identity);
    assert.equal((await back.login()).t, 'ok');
    const resent = await say(back, server, 'once', { nonce: 'retry-1' });
    assert.equal(resent.id, first.id);
    assert.equal(resent.fromSid, back.welcome.session);
    assert.equal(resent.text, 'once, edited');  // as it is now
    assert.equal(resent.nonce, 'retry-1');
    const other = await say(back, server, 'twice', { nonce: 'retry-2' });
    assert.notEqual(other.id, first.id);
    // A nonce is the sender's own: another user may use the same one.
    const theirs = await say(b, server, 'mine', { nonce: 'retry-1' });
    assert.notEqual(theirs.id, first.id);

    await settled(b, back);
    assert.equal(events(b, 'chat.msg', (m) => m.id === first.id).length, 1);
    assert.equal(events(back, 'chat.msg', (m) => m.id === first.id).length, 0);
    const history = await b.request('chat.history', { target: server });
    assert.deepEqual(history.d.messages.map((m) => m.text), ['once, edited', 'twice', 'mine']);
    b.close();
    back.close();
  },

  // Edits, deletions and reactions with their refusals; each change is announced
  // once as "chat.updated", and a change that changes nothing is not.
  async chatChanges() {
    const [a, b] = await loggedIn('Author', 'Other');
    const msg = await say(a, server, 'first text');
    await refused(b, 'chat.edit', { id: msg.id, text: 'hijack' }, 'forbidden', 'you can only edit your own messages');
    await refused(a, 'chat.edit', { id: 987654, text: 'x' }, 'not_found', 'message not found');
    assert.equal((await a.request('chat.edit', { id: msg.id, text: 'first text' })).t, 'ok');  // unchanged
    assert.equal((await a.request('chat.edit', { id: msg.id, text: 'second text' })).t, 'ok');
    const edited = await b.waitType('chat.updated', (m) => m.id === msg.id);
    assert.equal(edited.d.text, 'second text');
    assert.ok(edited.d.editedTs >= msg.ts);
    assert.equal(edited.d.fromSid, undefined);

    assert.equal((await b.request('chat.react', { id: msg.id, emoji: '👍', on: true })).t, 'ok');
    assert.equal((await b.request('chat.react', { id: msg.id, emoji: '👍', on: true })).t, 'ok');
    assert.equal((await a.request('chat.react', { id: msg.id, emoji: '👍', on: false })).t, 'ok');
    assert.equal((await a.request('chat.react', { id: msg.id, emoji: '👍', on: true })).t, 'ok');
    await refused(a, 'chat.react', { id: msg.id, emoji: 'a b', on: true }, 'invalid', 'emoji must be 1..32 bytes without spaces');
    for (let i = 2; i <= 20; i++) {
      assert.equal((await b.request('chat.react', { id: msg.id, emoji: `e${i}`, on: true })).t, 'ok');
    }
    await refused(b, 'chat.react', { id: msg.id, emoji: 'e21', on: true }, 'invalid', 'at most 20 different reactions per message');
    assert.equal((await a.request('chat.react', { id: msg.id, emoji: 'e20', on: true })).t, 'ok');  // an existing one
    await settled(a, b);
    const updates = events(a, 'chat.updated', (m) => m.id === msg.id);
    // One edit, then reactions: 👍 by b, 👍 by a, 19 new kinds, e20 by a.
    assert.equal(updates.length, 1 + 2 + 19 + 1);
    assert.deepEqual(updates.at(-1).d.reactions['👍'], [b.welcome.uid, a.welcome.uid]);
    assert.deepEqual(updates.at(-1).d.reactions.e20, [b.welcome.uid, a.welcome.uid]);

    const reply = await say(b, server, 'answer', { replyTo: msg.id });
    assert.equal(reply.replyTo, msg.id);
    await refused(b, 'chat.delete', { id: msg.id }, 'forbidden', 'insufficient permissions');
    assert.equal((await a.request('chat.delete', { id: msg.id })).t, 'ok');
    const gone = await b.waitType('chat.updated', (m) => m.id === msg.id && m.deleted);
    assert.deepEqual([gone.d.text, gone.d.reactions, gone.d.fromUid, gone.d.ts], ['', undefined, a.welcome.uid, msg.ts]);
    assert.equal((await a.request('chat.delete', { id: msg.id })).t, 'ok');  // already deleted: no event
    await refused(a, 'chat.edit', { id: msg.id, text: 'back' }, 'invalid', 'message was deleted');
    await refused(b, 'chat.react', { id: msg.id, emoji: '👍', on: true }, 'invalid', 'message was deleted');
    // A deleted message is still a valid reply target; another conversation's is not.
    await say(b, server, 'late answer', { replyTo: msg.id });
    const elsewhere = await say(a, dm(b.welcome.uid), 'private');
    await refused(b, 'chat.send', { target: server, text: 'x', replyTo: elsewhere.id }, 'invalid',
      'reply target not found in this conversation');
    await settled(a, b);
    assert.equal(events(b, 'chat.updated', (m) => m.id === msg.id && m.deleted).length, 1);

    const history = await b.request('chat.history', { target: server });
    assert.deepEqual(history.d.messages.map((m) => [m.id, m.deleted ?? false, m.text]),
      [[msg.id, true, ''], [reply.id, false, 'answer'], [history.d.messages[2].id, false, 'late answer']]);
    a.close();
    b.close();
  },

  // History pages run oldest first with "more"; a DM history names the other party.
  async chatHistory() {
    const [a, b] = await loggedIn('Pager', 'Peer');
    const ids = [];
    for (let i = 1; i <= 5; i++) ids.push((await say(a, dm(b.welcome.uid), `m${i}`)).id);
    const page1 = await b.request('chat.history', { target: dm(a.welcome.uid), limit: 2 });
    assert.deepEqual(page1.d.target, dm(a.welcome.uid));
    assert.deepEqual(page1.d.messages.map((m) => m.id), ids.slice(3));
    assert.equal(page1.d.more, true);
    const page2 = await b.request('chat.history', { target: dm(a.welcome.uid), limit: 2, before: ids[3] });
    assert.deepEqual(page2.d.messages.map((m) => m.text), ['m2', 'm3']);
    const page3 = await b.request('chat.history', { target: dm(a.welcome.uid), limit: 1000, before: ids[1] });
    assert.deepEqual(page3.d.messages.map((m) => m.text), ['m1']);
    assert.equal(page3.d.more, false);
    assert.deepEqual(page3.d.messages[0].target, dm(a.welcome.uid));
    const all = await a.request('chat.history', { target: dm(b.welcome.uid) });
    assert.equal(all.d.messages.length, 5);
    assert.deepEqual(all.d.messages[0].target, dm(b.welcome.uid));
    const none = await a.request('chat.history', { target: server });
    assert.deepEqual(none.d, { target: server, messages: [], more: false });
    a.close();
    b.close();
  },

  // Mentions name online users by the longest nick spelled, or quoted.
  async chatMentions() {
    const [a, bob, bobby, anna] = await loggedIn('Writer', 'Bob', 'Bobby', 'Anna Lee');
    const m1 = await say(a, server, 'hey @BOBBY, @bob and @"anna lee"!');
    assert.deepEqual(m1.mentions, [bobby.welcome.uid, bob.welcome.uid, anna.welcome.uid]);
    const m2 = await say(a, server, 'mail@bob is @Bob by @Bobbyx');
    assert.deepEqual(m2.mentions, [bob.welcome.uid]);
    const m3 = await say(a, server, 'no one here');
    assert.equal(m3.mentions, undefined);
    // An edit recomputes them.
    assert.equal((await a.request('chat.edit', { id: m3.id, text: 'now @Anna Lee' })).t, 'ok');
    const upd = await bob.waitType('chat.updated', (m) => m.id === m3.id);
    assert.deepEqual(upd.d.mentions, [anna.welcome.uid]);
    for (const c of [a, bob, bobby, anna]) c.close();
  },

  // Typing notices go to the audience except the typist, and failures are silent.
  async chatTyping() {
    const [a, b, c] = await loggedIn('Typist', 'Seer', 'Away');
    const made = await c.request('ch.create', { name: 'Elsewhere', parent: 0, permanent: false, join: true });
    assert.equal(made.t, 'ok');
    const lobby = a.welcome.server.defaultChannel;
    assert.equal((await a.request('chat.typing', { target: channel(lobby) })).t, 'ok');
    const seen = await b.waitType('chat.typing');
    assert.deepEqual(seen.d, { target: channel(lobby), sid: a.welcome.session });
    assert.equal((await a.request('chat.typing', { target: dm(c.welcome.uid) })).t, 'ok');
    const direct = await c.waitType('chat.typing');
    assert.deepEqual(direct.d, { target: dm(a.welcome.uid), sid: a.welcome.session });
    // Silently dropped: not in the channel, a bad target, no payload.
    assert.equal((await c.request('chat.typing', { target: channel(lobby) })).t, 'ok');
    assert.equal((await c.request('chat.typing', { target: dm(c.welcome.uid) })).t, 'ok');
    assert.equal((await c.request('chat.typing')).t, 'ok');
    await settled(a, b, c);
    assert.equal(events(a, 'chat.typing').length, 0);
    assert.equal(events(b, 'chat.typing').length, 1);
    assert.equal(events(c, 'chat.typing').length, 1);
    for (const x of [a, b, c]) x.close();
  },

  // The eleventh message of a burst is refused with a retry hint.
  async chatRateLimit() {
    const [a] = await loggedIn('Chatty');
    for (let i = 1; i <= 10; i++) await say(a, server, `burst ${i}`);
    const r = await a.request('chat.send', { target: server, text: 'one too many' });
    assert.equal(r.t, 'err');
    assert.equal(r.d.code, 'rate_limited');
    assert.equal(r.d.msg, 'slow down');
    assert.ok(r.d.retryAfterMs > 0 && r.d.retryAfterMs <= 1000, JSON.stringify(r.d));
    a.close();
  },

  // An upload sent as an attachment reaches the receiver, who downloads it.
  async chatAttachments() {
    const [a, b] = await loggedIn('Uploader', 'Receiver');
    const data = Buffer.from('attached bytes\n');
    const file = await upload(a, 'notes.txt', data);
    const theirs = await upload(b, 'other.txt', Buffer.from('not yours'));
    const sent = await say(a, dm(b.welcome.uid), '', { attachments: [file.id, file.id] });
    assert.deepEqual(sent.attachments, [{ id: file.id, name: 'notes.txt', size: data.length, mime: file.mime }]);
    await refused(a, 'chat.send', { target: server, text: 'x', attachments: [theirs.id] }, 'not_found', 'attachment not found');
    await refused(a, 'chat.send', { target: server, text: 'x', attachments: ['../../etc/passwd'] }, 'not_found', 'attachment not found');
    await refused(a, 'chat.send', { target: server, text: 'x', attachments: Array(11).fill(file.id) }, 'invalid', 'at most 10 attachments');
    const got = await b.waitType('chat.msg', (m) => m.id === sent.id);
    const token = (await b.request('file.token')).d.token;
    const down = await request('GET', `/api/files/${got.d.attachments[0].id}`, { Authorization: `Bearer ${token}` });
    assert.equal(down.status, 200);
    assert.deepEqual(down.body, data);
    a.close();
    b.close();
  },
});

const run = scenarios[scenario];
if (!run) {
  console.error(`unknown scenario ${scenario}`);
  process.exit(2);
}
run().then(
  () => { console.log(`ok ${scenario}`); process.exit(0); },
  (err) => { console.error(`FAIL ${scenario}: ${err.stack || err}`); process.exit(1); },
);
