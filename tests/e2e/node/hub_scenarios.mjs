// End-to-end scenarios against a hub served on loopback. Usage:
//   node hub_scenarios.mjs <port> <scenario>
// Exits 0 when the scenario held, 1 with a message otherwise.
import assert from 'node:assert/strict';
import { Client, get } from './client.mjs';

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

const run = scenarios[scenario];
if (!run) {
  console.error(`unknown scenario ${scenario}`);
  process.exit(2);
}
run().then(
  () => { console.log(`ok ${scenario}`); process.exit(0); },
  (err) => { console.error(`FAIL ${scenario}: ${err.stack || err}`); process.exit(1); },
);
