// Moderation as users do it against the running server: the first admin made
// with the bootstrap key, privilege keys, the rights of each role, kicks, bans by
// session, by identity and by address, moves, server mutes, role changes, server
// settings, pokes and user details. Clients connect from different loopback
// addresses (127.0.0.x) to stand for different machines.
// Usage: node moderation_scenarios.mjs <port> <scenario> <bootstrap key>
// Prints "done" and exits 0 when the scenario held; 1 with the failure otherwise.
import assert from 'node:assert/strict';
import { Client, newIdentity } from './client.mjs';

const port = Number(process.argv[2]);
const scenario = process.argv[3];
const bootstrapKey = process.argv[4];
const clients = [];

function connectAs(nick, { from = '127.0.0.1', identity = newIdentity() } = {}) {
  const c = new Client(port, nick, identity, { localAddress: from });
  clients.push(c);
  return c;
}

async function login(nick, options) {
  const c = connectAs(nick, options);
  const reply = await c.login();
  assert.equal(reply.t, 'ok', `${nick} login: ${JSON.stringify(reply.d)}`);
  c.sid = reply.d.session;
  c.uid = reply.d.uid;
  return c;
}

async function ok(c, type, d) {
  const r = await c.request(type, d);
  assert.equal(r.t, 'ok', `${c.nick} ${type}: ${JSON.stringify(r.d)}`);
  return r.d;
}

async function refused(c, type, d, code, msg) {
  const r = await c.request(type, d);
  assert.equal(r.t, 'err', `${c.nick} ${type} should be refused`);
  assert.deepEqual([r.d.code, r.d.msg], [code, msg], `${c.nick} ${type}`);
}

// Alice becomes the first admin with the key the server printed.
async function firstAdmin() {
  const a = await login('Alice');
  assert.equal(await ok(a, 'token.use', { token: bootstrapKey }), 'admin');
  return a;
}

// A user who redeems a key for role made by the admin.
async function loginWithRole(admin, nick, role, options) {
  const key = await ok(admin, 'token.create', { role });
  assert.deepEqual(Object.keys(key).sort(), ['role', 'token']);
  const c = await login(nick, options);
  assert.equal(await ok(c, 'token.use', { token: key.token }), role);
  return c;
}

// Nothing of this type arrives within a short while.
async function quiet(c, type, ms = 300) {
  const before = c.messages.filter((e) => e.t === type).length;
  await new Promise((r) => setTimeout(r, ms));
  assert.equal(c.messages.filter((e) => e.t === type).length, before, `${c.nick}: unexpected ${type}`);
}

const forbidden = ['forbidden', 'insufficient permissions'];

const scenarios = {
  // The bootstrap key makes the first admin once; privilege keys grant their
  // role once and never demote; a plain user has none of the moderation rights.
  async bootstrap() {
    const alice = await login('Alice');
    const carol = await login('Carol');
    const lobby = carol.welcome.server.defaultChannel;
    const modRequests = [
      ['mod.kick', { sid: alice.sid, fromServer: true }],
      ['mod.ban', { sid: alice.sid, durationSec: 60 }],
      ['mod.unban', { id: 1 }],
      ['mod.bans', undefined],
      ['mod.move', { sid: alice.sid, channel: lobby }],
      ['mod.mute', { sid: alice.sid, muted: true }],
      ['mod.role', { uid: alice.uid, role: 'mod' }],
      ['server.edit', { name: 'Mine now' }],
      ['token.create', { role: 'mod' }],
    ];
    for (const [type, d] of modRequests) await refused(carol, type, d, ...forbidden);

    await refused(alice, 'token.use', { token: 'no-such-key' }, 'not_found', 'invalid or already used token');
    await refused(alice, 'token.use', { token: '' }, 'not_found', 'token not found');
    assert.equal(await ok(alice, 'token.use', { token: bootstrapKey }), 'admin');
    await carol.waitType('user.update', (u) => u.sid === alice.sid && u.role === 'admin');
    await refused(alice, 'token.use', { token: bootstrapKey }, 'not_found', 'invalid or already used token');

    await refused(alice, 'token.create', { role: 'user' }, 'invalid', 'tokens can grant mod or admin');
    const modKey = await ok(alice, 'token.create', { role: 'mod' });
    assert.equal(modKey.role, 'mod');
    assert.equal(await ok(carol, 'token.use', { token: modKey.token }), 'mod');
    await alice.waitType('user.update', (u) => u.sid === carol.sid && u.role === 'mod');
    await refused(carol, 'token.use', { token: modKey.token }, 'not_found', 'invalid or already used token');
    // A mod key redeemed by an admin is used up and leaves the admin an admin.
    const another = await ok(alice, 'token.create', { role: 'mod' });
    assert.equal(await ok(alice, 'token.use', { token: another.token }), 'admin');
    await refused(carol, 'token.use', { token: another.token }, 'not_found', 'invalid or already used token');
    // The new mod may kick and move but not ban or edit the server.
    await refused(carol, 'mod.ban', { sid: alice.sid }, ...forbidden);
    await refused(carol, 'server.edit', { name: 'x' }, ...forbidden);
    await ok(carol, 'mod.move', { sid: carol.sid, channel: lobby });
  },

  // Kicks out of a channel and off the server; bans by session (with an end), by
  // identity (offline, permanent) and by address (sparing a moderator there);
  // the ban list and unbans.
  async kickban() {
    const alice = await firstAdmin();
    const bob = await loginWithRole(alice, 'Bob', 'mod');
    const carolID = newIdentity();
    const carol = await login('Carol', { identity: carolID });
    const daveID = newIdentity();
    const dave = await login('Dave', { identity: daveID });
    const lobby = alice.welcome.server.defaultChannel;

    // Out of a channel: a notice naming the moderator and the reason, then the
    // default channel; a second kick finds the user there already.
    const side = await ok(alice, 'ch.create', { name: 'Side', permanent: true });
    await ok(carol, 'ch.join', { channel: side.id });
    await refused(bob, 'mod.kick', { sid: alice.sid, fromServer: true }, ...forbidden);
    await refused(bob, 'mod.kick', { sid: 999999, fromServer: true }, 'not_found', 'user not found');
    await refused(bob, 'mod.kick', { sid: carol.sid, reason: 'x'.repeat(257) }, 'invalid', 'reason must be at most 256 characters');
    await ok(bob, 'mod.kick', { sid: carol.sid, fromServer: false, reason: 'spam' });
    const notice = await carol.waitType('notice');
    assert.deepEqual(notice.d, { level: 'warn', text: 'You were kicked from the channel by Bob: spam' });
    await alice.waitType('user.move', (m) => m.sid === carol.sid && m.from === side.id && m.to === lobby && m.by === bob.sid);
    await refused(bob, 'mod.kick', { sid: carol.sid }, 'invalid', 'user is already in the default channel');

    // Off the server.
    await ok(bob, 'mod.kick', { sid: dave.sid, fromServer: true, reason: 'bye' });
    const kicked = await dave.waitType('kicked');
    assert.deepEqual(kicked.d, { reason: 'kick', by: 'Bob', msg: 'bye' });
    const closed = await dave.waitClosed();
    assert.deepEqual([closed.code, closed.reason], [1008, 'kick']);
    await alice.waitType('user.leave', (l) => l.sid === dave.sid && l.reason === 'kick' && l.by === bob.sid && l.msg === 'bye');

    // By session for an hour.
    await refused(alice, 'mod.ban', { sid: carol.sid, durationSec: -1 }, 'invalid', 'invalid duration');
    await refused(alice, 'mod.ban', { sid: alice.sid }, 'invalid', 'you cannot ban yourself');
    await refused(bob, 'mod.ban', { sid: carol.sid }, ...forbidden);
    const before = Date.now();
    await ok(alice, 'mod.ban', { sid: carol.sid, durationSec: 3600, reason: 'flood' });
    const banned = await carol.waitType('kicked');
    assert.equal(banned.d.reason, 'ban');
    assert.equal(banned.d.by, 'Alice');
    assert.equal(banned.d.msg, 'flood');
    assert.ok(banned.d.expires >= before + 3600000 && banned.d.expires <= Date.now() + 3600000, `expires ${banned.d.expires}`);
    assert.equal((await carol.waitClosed()).code, 1008);
    await bob.waitType('user.leave', (l) => l.sid === carol.sid && l.reason === 'ban' && l.by === alice.sid);
    const again = await connectAs('Carol', { identity: carolID }).login();
    assert.equal(again.t, 'err');
    assert.equal(again.d.code, 'banned');
    assert.match(again.d.msg, /^you are banned: flood \(until \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\)$/);

    // By identity while offline, for good; unknown identities cannot be banned.
    await refused(alice, 'mod.ban', { uid: 'short' }, 'invalid', 'ban needs a session or a uid');
    await refused(alice, 'mod.ban', { uid: 'A'.repeat(22) }, 'not_found', 'user not found');
    const daveUID = dave.uid;
    await ok(alice, 'mod.ban', { uid: daveUID, durationSec: 0 });
    const daveAgain = await connectAs('Dave', { identity: daveID }).login();
    assert.deepEqual([daveAgain.t, daveAgain.d.code, daveAgain.d.msg], ['err', 'banned', 'you are banned']);

    // The list, newest rules first as the store keeps them; unban lets Carol in.
    const list = (await ok(alice, 'mod.bans')).bans;
    assert.equal(list.length, 2, JSON.stringify(list));
    const carolBan = list.find((b) => b.uid === carol.uid);
    assert.ok(carolBan, JSON.stringify(list));
    assert.deepEqual([carolBan.nick, carolBan.by, carolBan.reason], ['Carol', 'Alice', 'flood']);
    const daveBan = list.find((b) => b.uid === daveUID);
    assert.deepEqual([daveBan.nick, daveBan.expires], ['Dave', 0]);
    await ok(alice, 'mod.unban', { id: carolBan.id });
    await refused(alice, 'mod.unban', { id: carolBan.id }, 'not_found', 'ban not found');
    await login('Carol', { identity: carolID });

    // By address: the plain users there go, the moderator there stays; a new
    // identity from that address is refused, the moderator is not.
    const eve = await login('Eve', { from: '127.0.0.3' });
    const frank = await login('Frank', { from: '127.0.0.3' });
    const gregID = newIdentity();
    const greg = await loginWithRole(alice, 'Greg', 'mod', { from: '127.0.0.3', identity: gregID });
    await refused(alice, 'mod.ban', { sid: bob.sid, ip: true }, 'invalid', 'you cannot ban your own IP address');
    await ok(alice, 'mod.ban', { sid: eve.sid, ip: true, reason: 'one address' });
    for (const gone of [eve, frank]) {
      assert.equal((await gone.waitType('kicked')).d.reason, 'ban');
      await gone.waitClosed();
    }
    await ok(greg, 'ping', { ts: 1 });
    const stranger = await connectAs('Stranger', { from: '127.0.0.3' }).login();
    assert.deepEqual([stranger.t, stranger.d.code], ['err', 'banned']);
    const list2 = (await ok(alice, 'mod.bans')).bans;
    assert.ok(list2.some((b) => b.ip === '127.0.0.3' && b.uid === eve.uid), JSON.stringify(list2));
    greg.close();
    await alice.waitType('user.leave', (l) => l.sid === greg.sid);
    await login('Greg', { from: '127.0.0.3', identity: gregID });
  },

  // Role changes, moves, server mutes, server settings, pokes and user details.
  async manage() {
    const alice = await firstAdmin();
    const bob = await login('Bob');
    const carol = await login('Carol', { from: '127.0.0.4' });
    const lobby = alice.welcome.server.defaultChannel;

    // Roles: promote, the own role is off limits, an admin may demote another.
    await refused(alice, 'mod.role', { uid: 'nope', role: 'mod' }, 'invalid', 'invalid uid or role');
    await refused(alice, 'mod.role', { uid: bob.uid, role: 'owner' }, 'invalid', 'invalid uid or role');
    await refused(alice, 'mod.role', { uid: alice.uid, role: 'user' }, 'forbidden', 'you cannot change your own role');
    await refused(alice, 'mod.role', { uid: 'B'.repeat(22), role: 'mod' }, 'not_found', 'user not found');
    await ok(alice, 'mod.role', { uid: bob.uid, role: 'admin' });
    await carol.waitType('user.update', (u) => u.sid === bob.sid && u.role === 'admin');
    await ok(alice, 'mod.role', { uid: bob.uid, role: 'admin' });  // unchanged: nothing to do
    await ok(bob, 'mod.role', { uid: alice.uid, role: 'user' });
    await carol.waitType('user.update', (u) => u.sid === alice.sid && u.role === 'user');
    await refused(alice, 'mod.kick', { sid: carol.sid, fromServer: true }, ...forbidden);
    await ok(bob, 'mod.role', { uid: alice.uid, role: 'admin' });

    // Moves, by a moderator, to an existing channel.
    const side = await ok(alice, 'ch.create', { name: 'Side', permanent: true });
    await refused(bob, 'mod.move', { sid: carol.sid, channel: 999999 }, 'not_found', 'channel not found');
    await ok(bob, 'mod.move', { sid: carol.sid, channel: side.id });
    await alice.waitType('user.move', (m) => m.sid === carol.sid && m.to === side.id && m.by === bob.sid);

    // A server mute is seen by everybody.
    await ok(alice, 'mod.mute', { sid: carol.sid, muted: true });
    await bob.waitType('user.update', (u) => u.sid === carol.sid && u.serverMuted === true);

    // Server settings: each field checked in order; unchanged values send nothing.
    await refused(alice, 'server.edit', { name: '', maxUsers: 0 }, 'invalid', 'server name must be 1..64 characters');
    await refused(alice, 'server.edit', { name: 'Fine', maxUsers: 0 }, 'invalid', 'max users must be 1..1024');
    await refused(alice, 'server.edit', { welcome: 'w'.repeat(8193) }, 'invalid', 'welcome message must be at most 8192 characters');
    await refused(alice, 'server.edit', { defaultChannel: 999999 }, 'not_found', 'default channel not found');
    await refused(alice, 'server.edit', { afkChannel: 999999 }, 'not_found', 'AFK channel not found');
    await refused(alice, 'server.edit', { afkAfterSec: 86401 }, 'invalid', 'AFK timeout must be 0..86400 seconds');
    const temp = await ok(alice, 'ch.create', { name: 'Temp', permanent: false });
    await refused(alice, 'server.edit', { defaultChannel: temp.id }, 'invalid', 'the default channel must be permanent');
    await refused(carol, 'server.edit', { name: 'Mine' }, ...forbidden);
    await ok(alice, 'server.edit', { name: 'Renamed', welcome: 'Hello\nthere', maxUsers: 100 });
    const update = await carol.waitType('server.update');
    assert.deepEqual([update.d.name, update.d.welcome, update.d.maxUsers], ['Renamed', 'Hello\nthere', 100]);
    await ok(alice, 'server.edit', { name: 'Renamed', maxUsers: 100 });
    await quiet(carol, 'server.update');
    await ok(alice, 'server.edit', { defaultChannel: side.id });
    await carol.waitType('ch.update', (c) => c.id === lobby && c.default === false);
    await carol.waitType('ch.update', (c) => c.id === side.id && c.default === true);
    await carol.waitType('server.update', (s) => s.defaultChannel === side.id);

    // Pokes reach the poked user only.
    await ok(carol, 'poke', { sid: bob.sid, msg: 'hey' });
    const poke = await bob.waitType('poke');
    assert.deepEqual(poke.d, { from: carol.sid, fromNick: 'Carol', msg: 'hey' });
    await refused(alice, 'poke', { sid: 999999, msg: '' }, 'not_found', 'user not found');
    // Pokes are limited per identity: the next one right away is refused.
    await refused(carol, 'poke', { sid: bob.sid, msg: 'hey' }, 'rate_limited', 'slow down');

    // User details: address, client and platform only for those who may kick or
    // ban; client and platform also for oneself.
    const other = await ok(carol, 'user.info', { sid: bob.sid });
    assert.equal(other.nick, 'Bob');
    assert.deepEqual([other.ip, other.client, other.platform], [undefined, undefined, undefined]);
    assert.ok(other.idleMs >= 0);
    const self = await ok(carol, 'user.info', { sid: carol.sid });
    assert.deepEqual([self.ip, self.client, self.platform], [undefined, 'vorlane-e2e', process.platform]);
    const seen = await ok(alice, 'user.info', { sid: carol.sid });
    assert.deepEqual([seen.ip, seen.client, seen.serverMuted], ['127.0.0.4', 'vorlane-e2e', true]);
    await refused(alice, 'user.info', { sid: 999999 }, 'not_found', 'user not found');
  },
};

try {
  if (!scenarios[scenario]) throw new Error(`no scenario ${scenario}`);
  await scenarios[scenario]();
  console.log('done');
  for (const c of clients) c.close();
  process.exit(0);
} catch (e) {
  console.log(`FAILED: ${e.stack || e}`);
  for (const c of clients) c.close();
  process.exit(1);
}
