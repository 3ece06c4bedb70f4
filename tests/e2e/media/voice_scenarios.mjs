// Voice scenarios with werift clients against the running server. Usage:
//   node voice_scenarios.mjs <port> <scenario> [options as JSON]
// Exits 0 when the scenario held, 1 with the failed check otherwise.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import dgram from 'node:dgram';
import { VoiceClient, sleep, until } from './werift.mjs';

const port = Number(process.argv[2]);
const scenario = process.argv[3];
const options = JSON.parse(process.argv[4] || '{}');

const clients = [];
async function join(nick, clientOptions) {
  const c = new VoiceClient(port, nick, clientOptions);
  clients.push(c);
  const reply = await c.login();
  assert.equal(reply.t, 'ok', `${nick} login: ${JSON.stringify(reply.d)}`);
  return c;
}

async function ok(client, type, d) {
  const reply = await client.request(type, d);
  assert.equal(reply.t, 'ok', `${client.nick} ${type}: ${JSON.stringify(reply.d)}`);
  return reply.d;
}

// Waits for forwarded packets to settle: until `count()` stops growing.
async function settle(count, ms = 400) {
  let last = -1;
  while (count() !== last) {
    last = count();
    await sleep(ms);
  }
}

// The downstream of one receiver is one RTP stream: one SSRC, payload type
// 111, sequence numbers without a gap or a repeat from first to last.
function checkGapless(receiver) {
  const p = receiver.packets;
  for (let i = 1; i < p.length; i++) {
    assert.equal(p[i].seq, (p[i - 1].seq + 1) & 0xffff,
      `${receiver.nick}: downstream sequence jumps from ${p[i - 1].seq} to ${p[i].seq} at packet ${i}`);
  }
  assert.ok(new Set(p.map((x) => x.ssrc)).size <= 1, `${receiver.nick}: more than one downstream SSRC`);
  for (const x of p) {
    assert.equal(x.pt, 111, `${receiver.nick}: payload type ${x.pt}`);
    assert.equal(x.extLength, 11, `${receiver.nick}: extension of ${x.extLength} bytes`);
  }
}

// Every packet of `sent` reached `receiver` exactly once, unchanged, with the
// speaker's session id, original sequence number and timestamp, and `flags`.
function checkHeardAll(receiver, speaker, sent, flags, what) {
  const heard = receiver.heard(speaker, sent);
  const bySeq = new Map();
  for (const p of heard) bySeq.set(p.meta.seq, (bySeq.get(p.meta.seq) || []).concat([p]));
  for (const s of sent) {
    const copies = bySeq.get(s.seq) || [];
    assert.equal(copies.length, 1, `${what}: ${receiver.nick} got ${copies.length} copies of ${speaker.nick}'s packet ${s.seq}`);
    const [p] = copies;
    assert.equal(p.meta.ts, s.ts, `${what}: original timestamp`);
    assert.equal(p.meta.flags, flags, `${what}: flags ${p.meta.flags} instead of ${flags}`);
    assert.ok(p.payload.equals(s.payload), `${what}: payload of packet ${s.seq} changed`);
    // A talk flag (bit 1) marks the packet.
    if (flags & 2) assert.equal(p.marker, true, `${what}: marker not set with talk flag`);
  }
}

function checkHeardNone(receiver, speaker, sent, what) {
  const n = receiver.heard(speaker, sent).length;
  assert.equal(n, 0, `${what}: ${receiver.nick} got ${n} of ${speaker.nick}'s packets`);
}

async function threeTalkers() {
  const users = [await join('Alice'), await join('Bob'), await join('Carol')];
  await Promise.all(users.map((u) => u.connected()));
  await sleep(300);
  return users;
}

// Everybody says something; `expect` names, per speaker, who must hear it
// (everybody else must not).
async function round([a, b, c], name, expect) {
  const users = { a, b, c };
  const sent = { a: await a.talk(8, 0), b: await b.talk(8, 0), c: await c.talk(8, 0) };
  await settle(() => a.packets.length + b.packets.length + c.packets.length);
  for (const [speaker, receivers] of Object.entries(expect)) {
    for (const r of ['a', 'b', 'c']) {
      if (r === speaker) continue;
      const what = `${name}: ${users[speaker].nick} to ${users[r].nick}`;
      if (receivers.includes(r)) checkHeardAll(users[r], users[speaker], sent[speaker], 0, what);
      else checkHeardNone(users[r], users[speaker], sent[speaker], what);
    }
  }
}

// A DTLS 1.2 ClientHello as OpenSSL sends it; forged copies get a fresh random.
const kClientHello = Buffer.from(
  '16feff000000000000000000c0010000b400000000000000b4fefd092204c4feeb47629fb8c3724e1b1c0dc2276276b654175780ecb2ac65' +
  '30db2500000038c02cc030009fcca9cca8ccaac02bc02f009ec024c028006bc023c0270067c00ac0140039c009c0130033009d009c003d00' +
  '3c0035002f00ff01000052000b000403000102000a000c000a001d0017001e00190018002300000016000000170000000d002a0028040305' +
  '030603080708080809080a080b080408050806040105010601030303010302040205020602', 'hex');

// One datagram of junk for a media port: STUN binding requests for users that do
// not exist, STUN-looking garbage, forged ClientHellos, random bytes.
function junkDatagram(i) {
  switch (i % 4) {
    case 0: {  // a binding request with a random USERNAME and no valid integrity
      const user = Buffer.from(`${crypto.randomBytes(4).toString('hex')}:${crypto.randomBytes(4).toString('hex')}`);
      const attr = Buffer.alloc(4 + ((user.length + 3) & ~3));
      attr.writeUInt16BE(0x0006, 0);
      attr.writeUInt16BE(user.length, 2);
      user.copy(attr, 4);
      const head = Buffer.alloc(20);
      head.writeUInt16BE(0x0001, 0);
      head.writeUInt16BE(attr.length, 2);
      head.writeUInt32BE(0x2112a442, 4);
      crypto.randomBytes(12).copy(head, 8);
      return Buffer.concat([head, attr]);
    }
    case 1: {  // a STUN header with random attributes behind it
      const b = crypto.randomBytes(20 + (i % 200));
      b.writeUInt16BE(0x0001, 0);
      b.writeUInt16BE(b.length - 20, 2);
      b.writeUInt32BE(0x2112a442, 4);
      return b;
    }
    case 2: {  // a forged ClientHello
      const b = Buffer.from(kClientHello);
      crypto.randomBytes(32).copy(b, 27);
      return b;
    }
    default: return crypto.randomBytes(1 + (i % 1200));
  }
}

const scenarios = {
  // Two users talk; then, while both are still connected, the operators'
  // metrics page is read and handed back with what the clients saw.
  async metrics() {
    const a = await join('Alice');
    const b = await join('Bob');
    await Promise.all([a.connected(), b.connected()]);
    await sleep(300);
    const fromA = await a.talk(100, 0x02);
    const fromB = await b.talk(50, 0x00);
    await settle(() => a.packets.length + b.packets.length);
    checkHeardAll(b, a, fromA, 0x02, 'Alice to Bob');
    checkHeardAll(a, b, fromB, 0x00, 'Bob to Alice');
    const res = await fetch(`http://127.0.0.1:${options.metricsPort}/metrics`);
    assert.equal(res.status, 200, 'metrics page');
    const page = await res.text();
    console.log(JSON.stringify({
      sent: fromA.length + fromB.length, heard: a.packets.length + b.packets.length, page,
    }));
  },

  // Two users talk while many loopback addresses send junk to the media port;
  // every packet still arrives once and in order.
  async junk() {
    const a = await join('Alice');
    const b = await join('Bob');
    await Promise.all([a.connected(), b.connected()]);
    await sleep(300);
    const sockets = [];
    for (let k = 0; k < 32; ++k) {
      const sock = dgram.createSocket('udp4');
      await new Promise((res) => sock.bind({ address: `127.0.${1 + (k >> 4)}.${2 + (k & 15)}` }, res));
      sock.on('error', () => {});
      sockets.push(sock);
    }
    let sentJunk = 0;
    let flooding = true;
    const flood = (async () => {
      while (flooding) {
        for (let burst = 0; burst < 200; ++burst, ++sentJunk) {
          sockets[sentJunk % sockets.length].send(junkDatagram(sentJunk), options.udpPort, '127.0.0.1');
        }
        await sleep(5);
      }
    })();
    const fromA = await a.talk(300, 0x02);
    const fromB = await b.talk(50, 0x00);
    flooding = false;
    await flood;
    await settle(() => a.packets.length + b.packets.length);
    checkHeardAll(b, a, fromA, 0x02, 'Alice to Bob');
    checkHeardAll(a, b, fromB, 0x00, 'Bob to Alice');
    checkGapless(a);
    checkGapless(b);
    for (const sock of sockets) sock.close();
    console.log(JSON.stringify({ junk: sentJunk, received: b.packets.length }));
  },

  // Two users in the default channel: each packet of one reaches the other
  // once, renumbered into one gapless stream with the 11-byte extension.
  async forward() {
    const a = await join('Alice', { transport: options.transport });
    const b = await join('Bob', { transport: options.transport });
    await Promise.all([a.connected(), b.connected()]);
    await sleep(300);
    const count = options.packets || 100;
    const fromA = await a.talk(count, 0x02);
    const fromB = await b.talk(20, 0x00);
    await settle(() => a.packets.length + b.packets.length);
    checkHeardAll(b, a, fromA, 0x02, 'Alice to Bob');
    checkHeardAll(a, b, fromB, 0x00, 'Bob to Alice');
    checkHeardNone(a, a, fromA, 'no echo');
    assert.equal(b.packets.length, count, 'Bob got exactly what Alice sent');
    checkGapless(a);
    checkGapless(b);
    // The outgoing timestamps run on a 48 kHz clock of the server's own.
    const first = b.packets[0];
    const last = b.packets[b.packets.length - 1];
    const span = (last.ts - first.ts + 2 ** 32) % 2 ** 32;
    assert.ok(span > 48 * 10 * (count - 1) * 0.5 && span < 48 * 10 * (count - 1) * 4,
      `downstream timestamps span ${span} ticks for ${count} packets 10 ms apart`);
    // Both clients use the transport they were asked to.
    for (const c of [a, b]) {
      const pair = c.pc.iceTransports[0].connection.nominated;
      const used = pair && pair.remoteCandidate.transport.toLowerCase();
      assert.equal(used, options.transport || 'udp', `${c.nick} connected over ${used}`);
      if (options.port) assert.equal(pair.remoteCandidate.port, options.port, `${c.nick}: server candidate port`);
    }
    console.log(JSON.stringify({ received: b.packets.length, ssrc: first.ssrc }));
  },

  // Whisper lists, the echo test and the upstream flag bits, with three users
  // in one channel. One receiver stream per user stays gapless throughout.
  async routing() {
    const a = await join('Alice');
    const b = await join('Bob');
    const c = await join('Carol');
    await Promise.all([a.connected(), b.connected(), c.connected()]);
    await sleep(300);
    await ok(a, 'whisper.set', { list: 3, sessions: [c.session] });

    const phases = [
      // what Alice sends, and the flags each user receives (null: nothing)
      { name: 'flag bits 3-7 are not forwarded', flags: 0xfe, list: 0, a: null, b: 0x06, c: 0x06 },
      { name: 'whisper to list 3 reaches only Carol', flags: 0x01, list: 3, a: null, b: null, c: 0x01 },
      { name: 'echo test on', echo: true, flags: 0xfe, list: 0, a: 0x0e, b: 0x06, c: 0x06 },
      { name: 'a whisper is not echoed', flags: 0xff, list: 3, a: null, b: null, c: 0x07 },
      { name: 'whisper list 8 is dropped', flags: 0x01, list: 8, a: null, b: null, c: null },
      { name: 'empty whisper list sends nowhere', flags: 0x01, list: 5, a: null, b: null, c: null },
      { name: 'echo test off', echo: false, flags: 0x00, list: 0, a: null, b: 0x00, c: 0x00 },
    ];
    for (const phase of phases) {
      if (phase.echo !== undefined) await ok(a, 'echo.test', { enabled: phase.echo });
      const sent = await a.talk(10, phase.flags, phase.list);
      await settle(() => a.packets.length + b.packets.length + c.packets.length);
      for (const [receiver, flags] of [[a, phase.a], [b, phase.b], [c, phase.c]]) {
        if (flags === null) checkHeardNone(receiver, a, sent, phase.name);
        else checkHeardAll(receiver, a, sent, flags, phase.name);
      }
    }
    // Carol leaves: the whisper list keeps working for whoever it names, and
    // names nobody now.
    await c.shutdown();
    await a.waitType('user.leave', (l) => l.sid === c.session);
    const late = await a.talk(10, 0x01, 3);
    await settle(() => b.packets.length);
    checkHeardNone(b, a, late, 'whisper after its target left');
    checkGapless(a);
    checkGapless(b);
    checkGapless(c);
  },

  // Deafness and self-mutes: a deaf user hears nobody but is heard; a muted
  // user is heard by nobody but still hears.
  async silence() {
    const [a, b, c] = await threeTalkers();
    await round([a, b, c], 'everybody', { a: ['b', 'c'], b: ['a', 'c'], c: ['a', 'b'] });
    await ok(b, 'self.update', { deaf: true });
    await round([a, b, c], 'Bob deaf', { a: ['c'], b: ['a', 'c'], c: ['a'] });
    await ok(b, 'self.update', { deaf: false });
    await ok(c, 'self.update', { muted: true });
    await round([a, b, c], 'Carol muted', { a: ['b', 'c'], b: ['a', 'c'], c: [] });
    await ok(c, 'self.update', { muted: false });
    await round([a, b, c], 'everybody again', { a: ['b', 'c'], b: ['a', 'c'], c: ['a', 'b'] });
    for (const u of [a, b, c]) checkGapless(u);
  },

  // A server mute: Alice becomes admin with the bootstrap key and mutes Bob,
  // whom nobody hears until she lifts it.
  async servermute() {
    const [a, b, c] = await threeTalkers();
    assert.ok(options.adminToken, 'the test passes the bootstrap admin key');
    const used = await a.request('token.use', { token: options.adminToken });
    assert.equal(used.t, 'ok', `token.use: ${JSON.stringify(used.d)}`);
    assert.equal(used.d, 'admin');
    await ok(a, 'mod.mute', { sid: b.session, muted: true });
    await c.waitType('user.update', (u) => u.sid === b.session && u.serverMuted === true);
    await round([a, b, c], 'Bob server-muted', { a: ['b', 'c'], b: [], c: ['a', 'b'] });
    await ok(a, 'mod.mute', { sid: b.session, muted: false });
    await round([a, b, c], 'Bob unmuted', { a: ['b', 'c'], b: ['a', 'c'], c: ['a', 'b'] });
    for (const u of [a, b, c]) checkGapless(u);
  },

  // A client that answers without the extension gets no audio; its own
  // packets, which carry no extension either, are still heard (flags 0).
  async noextension() {
    const a = await join('Alice');
    const b = await join('Bob', { noMeta: true });
    await Promise.all([a.connected(), b.connected()]);
    await sleep(300);
    const fromA = await a.talk(20, 0x02);
    const fromB = [];
    for (let i = 0; i < 20; i++) {
      fromB.push(await b.sendAudio(1000 + i, null));
      await sleep(10);
    }
    await settle(() => a.packets.length + b.packets.length);
    assert.equal(b.packets.length, 0, 'Bob negotiated no extension and receives nothing');
    checkHeardAll(a, b, fromB, 0, 'Bob without extension to Alice');
    assert.equal(fromA.length, 20);
  },
};

const run = scenarios[scenario];
if (!run) {
  console.error(`unknown scenario ${scenario}`);
  process.exit(2);
}
try {
  await run();
  for (const c of clients) assert.deepEqual(c.answerErrors, [], `${c.nick}: answering offers failed`);
  await Promise.all(clients.map((c) => c.shutdown()));
  process.exit(0);
} catch (err) {
  console.error(err && err.stack ? err.stack : String(err));
  process.exit(1);
}
