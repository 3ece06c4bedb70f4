// Voice load on the real server binary, everything on loopback. For each
// shape a fresh server is started; voice clients log in over wss (Ed25519,
// the served certificate's fingerprint) into their channel, and their offers
// are answered by voice_load_media, one C++ process that runs every client's
// ICE, DTLS and SRTP. Talkers then send 50 packets/s each; the generator
// checks what every listener hears. Prints per shape: forwarded packets/s,
// loss, latency from send to receive, the server's CPU per forwarded packet
// (its utime+stime over the window, and the same with talkers paused taken
// off), the generator's own CPU, and the server's memory, threads and
// descriptors. Figures only; nothing passes or fails.
//
//   node bench/voice_load.mjs --server build/release/vorlane-server \
//        --media build/release/bench/voice_load_media \
//        [--shapes 1x1x50,1x1x200,1x1x500,1x5x100,20x1x9] [--seconds 10] [--idle-seconds 5]
//   node bench/voice_load.mjs --server ... --idle 1000 [--login-concurrency 16]
//                                                          (memory of idle sessions, CPU per login)
//
// A shape CxTxL is C channels, each with T talkers and L listeners (talkers
// hear each other too). Logins come from many 127.x addresses so that the
// per-address limits of the server do not pace them.
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { procStatus, startServer } from './loopback_server.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const { default: WebSocket } = await import(pathToFileURL(path.join(here, '../tests/e2e/node/node_modules/ws/index.js')));

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function flags(argv) {
  const out = {};
  for (let i = 0; i < argv.length; i++) {
    const m = argv[i].match(/^--([a-z-]+)$/);
    if (!m || i + 1 >= argv.length) throw new Error(`unexpected argument ${argv[i]}`);
    out[m[1]] = argv[++i];
  }
  return out;
}

const PKCS8_ED25519_PREFIX = Buffer.from('302e020100300506032b657004220420', 'hex');

// A lean signalling session: logs in, hands every offer to onOffer, answers
// requests by id; other events are ignored unparsed.
class Session {
  constructor(port, nick, localAddress, onOffer = null) {
    Object.assign(this, { port, nick, localAddress, onOffer });
    // From 32 random bytes as PKCS#8, not generateKeyPairSync: in Node 20 a
    // garbage collection during a key export can finalize a key-generation job
    // that waits for the lock the export holds, and the run hangs for good.
    this.privateKey = crypto.createPrivateKey({
      key: Buffer.concat([PKCS8_ED25519_PREFIX, crypto.randomBytes(32)]), format: 'der', type: 'pkcs8',
    });
    this.pubKey = crypto.createPublicKey(this.privateKey).export({ format: 'der', type: 'spki' })
      .subarray(-32).toString('base64');
    this.pending = new Map();
    this.nextId = 1;
  }

  login(extra = {}) {
    return new Promise((resolve, reject) => {
      const ws = new WebSocket(`wss://127.0.0.1:${this.port}/ws`,
        { rejectUnauthorized: false, perMessageDeflate: false, localAddress: this.localAddress });
      this.ws = ws;
      ws.on('error', reject);
      ws.on('close', (code) => reject(new Error(`${this.nick}: closed ${code}`)));
      ws.on('message', (data) => {
        const text = data.toString();
        if (text.startsWith('{"t":"rtc.offer"')) {
          if (this.onOffer) this.onOffer(JSON.parse(text).d.sdp);
          return;
        }
        if (!text.startsWith('{"t":"ok"') && !text.startsWith('{"t":"err"') && !text.startsWith('{"t":"server.hello"')) return;
        const env = JSON.parse(text);
        if (env.t === 'server.hello') {
          const fp = crypto.createHash('sha256').update(ws._socket.getPeerCertificate().raw).digest('hex');
          const sig = crypto.sign(null, Buffer.from(`vorlane-auth-v1|${env.d.nonce}|${fp}`), this.privateKey);
          ws.send(JSON.stringify({ t: 'hello', id: 1, d: { version: 1, client: 'vorlane-voice-load', platform: 'linux',
            nick: this.nick, pubKey: this.pubKey, sig: sig.toString('base64'), certFp: fp, ...extra } }));
        } else if (env.id === 1) {
          if (env.t === 'ok') {
            this.welcome = env.d;
            resolve();
          } else {
            reject(new Error(`${this.nick}: login refused: ${JSON.stringify(env.d)}`));
          }
        } else if (this.pending.has(env.id)) {
          this.pending.get(env.id)(env);
          this.pending.delete(env.id);
        }
      });
    });
  }

  request(t, d) {
    const id = ++this.nextId;
    return new Promise((resolve) => {
      this.pending.set(id, resolve);
      this.ws.send(JSON.stringify({ t, id, d }));
    });
  }

  close() {
    this.ws?.terminate();
  }
}

// 127.0.<1..>.<1..250>: one source address per client.
const addressOf = (i) => `127.0.${1 + Math.floor(i / 250)}.${1 + (i % 250)}`;

async function loginAll(count, port, make, concurrency = 16) {
  const sessions = new Array(count);
  let next = 0;
  const started = Date.now();
  await Promise.all(Array.from({ length: concurrency }, async () => {
    while (next < count) {
      const i = next++;
      sessions[i] = await make(i);
    }
  }));
  return { sessions, seconds: (Date.now() - started) / 1000 };
}

async function adminChannels(server, count) {
  const token = fs.readFileSync(path.join(server.dir, 'data', 'admin-token.txt'), 'utf8').split('\n')[1].trim();
  const admin = new Session(server.tcp, 'load-admin', '127.0.0.1');
  await admin.login();
  const used = await admin.request('token.use', { token });
  if (used.t !== 'ok') throw new Error(`token.use: ${JSON.stringify(used.d)}`);
  const ids = [];
  for (let i = 0; i < count; i++) {
    const r = await admin.request('ch.create', { name: `Room ${i + 1}`, parent: 0, sort: i, maxUsers: 0, permanent: true,
      noVoice: false, codec: { bitrate: 0, music: false }, join: false });
    if (r.t !== 'ok') throw new Error(`ch.create: ${JSON.stringify(r.d)}`);
    ids.push(r.d.id);
  }
  admin.close();
  return ids;
}

// The media process, with a line reader for its replies.
function startMedia(binary, onAnswer) {
  const proc = spawn(binary, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const waiting = [];
  readline.createInterface({ input: proc.stdout }).on('line', (line) => {
    if (line.startsWith('ANSWER ')) {
      const [, index, b64] = line.split(' ');
      onAnswer(Number(index), Buffer.from(b64, 'base64').toString());
    } else if (line.startsWith('STATS ')) {
      const stats = Object.fromEntries(line.slice(6).split(' ').map((kv) => kv.split('=')).map(([k, v]) => [k, Number(v)]));
      waiting.shift()?.(stats);
    } else {
      console.error(`media: ${line}`);
    }
  });
  return {
    proc,
    send: (line) => proc.stdin.write(line + '\n'),
    stats() {
      return new Promise((resolve) => {
        waiting.push(resolve);
        proc.stdin.write('STATS\n');
      });
    },
  };
}

async function runShape(opt, shape) {
  const [channels, talkers, listeners] = shape.split('x').map(Number);
  const perChannel = talkers + listeners;
  const clients = channels * perChannel;
  const server = await startServer(opt.server, { name: 'voice-load', maxUsers: clients + 16 });
  let sessions = [];
  const media = startMedia(opt.media, (index, sdp) => {
    sessions[index].request('rtc.answer', { type: 'answer', sdp }).then((r) => {
      if (r.t !== 'ok') console.error(`rtc.answer ${index}: ${JSON.stringify(r.d)}`);
    });
  });
  try {
    const channelIds = await adminChannels(server, channels);
    const before = procStatus(server.proc.pid);
    const { sessions: made, seconds } = await loginAll(clients, server.tcp, async (i) => {
      const s = new Session(server.tcp, `load-${i}`, addressOf(i),
        (sdp) => media.send(`OFFER ${i} ${Buffer.from(sdp).toString('base64')}`));
      sessions[i] = s;
      await s.login({ channel: channelIds[Math.floor(i / perChannel)] });
      return s;
    });
    sessions = made;
    for (let i = 0; i < clients; i++) if (i % perChannel < talkers) media.send(`TALK ${i}`);

    let st;
    for (let waited = 0; ; waited += 500) {
      st = await media.stats();
      if (st.connected === clients) break;
      if (waited > 60000) throw new Error(`only ${st.connected} of ${clients} clients connected`);
      await sleep(500);
    }
    const connected = procStatus(server.proc.pid);

    media.send('START');
    await sleep(Number(opt.warmup || 3) * 1000);
    await media.stats();
    const seconds0 = Number(opt.seconds || 10);
    const s0 = procStatus(server.proc.pid), g0 = procStatus(media.proc.pid), t0 = Date.now();
    await sleep(seconds0 * 1000);
    const s1 = procStatus(server.proc.pid), g1 = procStatus(media.proc.pid), t1 = Date.now();
    const w = await media.stats();
    media.send('PAUSE');
    await sleep(1000);
    const idleSeconds = Number(opt['idle-seconds'] || 5);
    const i0 = procStatus(server.proc.pid), it0 = Date.now();
    await sleep(idleSeconds * 1000);
    const i1 = procStatus(server.proc.pid), it1 = Date.now();

    const window = (t1 - t0) / 1000;
    const idleRate = (i1.cpuSeconds - i0.cpuSeconds) / ((it1 - it0) / 1000);  // CPU seconds per second with talkers paused
    const busy = s1.cpuSeconds - s0.cpuSeconds;
    const expected = w.sent * (perChannel - 1);
    const row = {
      shape, clients, loginsPerSec: clients / seconds,
      fwdPerSec: w.received / window, expectedLoss: expected ? 1 - w.received / expected : 0,
      gapLoss: w.received + w.lost ? w.lost / (w.received + w.lost) : 0, dup: w.dup, bad: w.bad,
      usPerPkt: (busy * 1e6) / w.received, userUsPerPkt: ((s1.userSeconds - s0.userSeconds) * 1e6) / w.received,
      usPerPktAboveIdle: ((busy - idleRate * window) * 1e6) / w.received,
      serverCpuPct: (100 * busy) / window, idleCpuPct: 100 * idleRate, genUsPerPkt: ((g1.cpuSeconds - g0.cpuSeconds) * 1e6) / w.received,
      p50: w.p50, p99: w.p99, max: w.max, rssMiB: s1.rssMiB, rssBeforeMiB: before.rssMiB, rssConnectedMiB: connected.rssMiB,
      threads: s1.threads, fds: s1.fds,
    };
    return row;
  } finally {
    media.send('QUIT');
    for (const s of sessions) s?.close();
    server.proc.kill('SIGTERM');
    await server.exited;
    fs.rmSync(server.dir, { recursive: true, force: true });
  }
}

// Memory of idle logged-in sessions: RSS before and after `count` logins
// that never answer their offer.
async function runIdle(opt, count) {
  const server = await startServer(opt.server, { name: 'voice-load', maxUsers: count + 16 });
  let sessions = [];
  try {
    await sleep(1000);
    const before = procStatus(server.proc.pid);
    const concurrency = Number(opt['login-concurrency'] || 16);
    const ownBefore = process.cpuUsage();
    const result = await loginAll(count, server.tcp, async (i) => {
      const s = new Session(server.tcp, `idle-${i}`, addressOf(i));
      await s.login();
      return s;
    }, concurrency);
    const own = process.cpuUsage(ownBefore);
    const loggedIn = procStatus(server.proc.pid);
    sessions = result.sessions;
    await sleep(3000);
    const after = procStatus(server.proc.pid);
    console.log(`idle sessions   ${count} logged in at ${(count / result.seconds).toFixed(0)}/s (${concurrency} at a time, many source addresses)`);
    // Where the time of a login goes: the server's CPU and this client's (key
    // generation, TLS, signing, JSON), per login and as a share of one core.
    const serverMs = ((loggedIn.cpuSeconds - before.cpuSeconds) * 1000) / count;
    const clientMs = (own.user + own.system) / 1000 / count;
    console.log(`login CPU       server ${serverMs.toFixed(2)} ms per login (${((100 * (loggedIn.cpuSeconds - before.cpuSeconds)) / result.seconds).toFixed(0)}% of a core), ` +
                `client ${clientMs.toFixed(2)} ms per login (${((100 * (own.user + own.system)) / 1e6 / result.seconds).toFixed(0)}% of a core)`);
    console.log(`server memory   ${before.rssMiB.toFixed(1)} MiB before, ${after.rssMiB.toFixed(1)} MiB with all: ` +
                `${(((after.rssMiB - before.rssMiB) * 1024) / count).toFixed(1)} KiB per session; ` +
                `threads ${after.threads}, descriptors ${after.fds}`);
  } finally {
    for (const s of sessions) s?.close();
    server.proc.kill('SIGTERM');
    await server.exited;
    fs.rmSync(server.dir, { recursive: true, force: true });
  }
}

const opt = flags(process.argv.slice(2));
if (!opt.server) throw new Error('--server <vorlane-server binary> is required');
// Several binaries (comma-separated) run each shape one after the other, so
// that builds are compared under the same conditions of a shared machine.
const servers = opt.server.split(',').map((s) => path.resolve(s));
if (opt.media) opt.media = path.resolve(opt.media);
console.log(`machine: ${os.cpus().length} cores, load average ${os.loadavg().map((x) => x.toFixed(2)).join(' ')}`);
if (opt.idle) {
  for (const server of servers) {
    console.log(`server ${server}`);
    await runIdle({ ...opt, server }, Number(opt.idle));
  }
} else {
  if (!opt.media) throw new Error('--media <voice_load_media binary> is required');
  const shapes = (opt.shapes || '1x1x50,1x1x200,1x1x500,1x5x100,20x1x9').split(',');
  servers.forEach((s, i) => console.log(`server ${i}: ${s}`));
  console.log('shape   srv clients  fwd/s   loss    gaps  us/pkt  user-us  above-idle  srv-cpu idle  gen-us/pkt  p50us  p99us   rss(MiB) thr  fds');
  for (const shape of shapes) {
    for (const [i, server] of servers.entries()) {
      const r = await runShape({ ...opt, server }, shape);
      console.log(`${r.shape.padEnd(9)} ${i} ${String(r.clients).padStart(6)} ${r.fwdPerSec.toFixed(0).padStart(7)} ` +
        `${(100 * r.expectedLoss).toFixed(2).padStart(6)}% ${(100 * r.gapLoss).toFixed(2).padStart(5)}% ` +
        `${r.usPerPkt.toFixed(2).padStart(6)} ${r.userUsPerPkt.toFixed(2).padStart(8)} ${r.usPerPktAboveIdle.toFixed(2).padStart(10)}  ` +
        `${r.serverCpuPct.toFixed(0).padStart(5)}% ${r.idleCpuPct.toFixed(1).padStart(4)}% ${r.genUsPerPkt.toFixed(2).padStart(10)} ` +
        `${String(r.p50).padStart(6)} ${String(r.p99).padStart(6)} ${r.rssMiB.toFixed(1).padStart(9)} ${String(r.threads).padStart(4)} ${String(r.fds).padStart(4)}` +
        (r.dup || r.bad ? `  dup ${r.dup} bad ${r.bad}` : ''));
    }
  }
}
process.exit(0);
