// Load client of the hub benchmark (bench/hub_load.cpp starts the server and
// runs this). Usage:
//   node hub_load.mjs <port> <clients> <concurrency> <pings>
// Logs <clients> identities in over wss on loopback, <concurrency> handshakes at a
// time, keeps them connected and idle, then sends <pings> "ping" requests one
// after the other from random sessions and measures each request to its reply.
// Prints machine-readable lines:
//   LOGINS <count> <milliseconds>
//   IDLE                (all sessions logged in and quiet: measure the server now)
//   PINGS <count> <p50 us> <p90 us> <p99 us> <max us>
// Loopback only.
import crypto from 'node:crypto';
import WebSocket from 'ws';
import { HOST, newIdentity } from './client.mjs';

const [port, clients, concurrency, pings] = process.argv.slice(2).map(Number);
const sleep = (ms) => new Promise((r) => { setTimeout(r, ms); });

// A lean session: keeps no history, only what the measurement needs.
class Session {
  constructor(nick) {
    this.nick = nick;
    this.identity = newIdentity();
    this.pending = new Map();
    this.nextId = 1;
  }

  login() {
    return new Promise((resolve, reject) => {
      const ws = new WebSocket(`wss://${HOST}:${port}/ws`, { rejectUnauthorized: false, perMessageDeflate: false });
      this.ws = ws;
      ws.on('error', reject);
      ws.on('close', (code, reason) => {
        for (const p of this.pending.values()) p.reject(new Error(`closed ${code} ${reason}`));
        this.pending.clear();
        reject(new Error(`${this.nick}: closed ${code} ${reason}`));
      });
      ws.on('message', (data) => {
        const env = JSON.parse(data.toString());
        if (env.t === 'server.hello') {
          const cert = ws._socket.getPeerCertificate();
          const fp = crypto.createHash('sha256').update(cert.raw).digest('hex');
          const msg = `vorlane-auth-v1|${env.d.nonce}|${fp}`;
          const sig = crypto.sign(null, Buffer.from(msg), this.identity.privateKey);
          ws.send(JSON.stringify({ t: 'hello', id: 1, d: {
            version: 1, client: 'vorlane-load', platform: process.platform, nick: this.nick,
            pubKey: this.identity.pubKey, sig: sig.toString('base64'), certFp: fp,
          } }));
          return;
        }
        if (env.id === 1 && (env.t === 'ok' || env.t === 'err')) {
          if (env.t === 'ok') resolve();
          else reject(new Error(`${this.nick}: login refused: ${JSON.stringify(env.d)}`));
          return;
        }
        if ((env.t === 'ok' || env.t === 'err') && this.pending.has(env.id)) {
          const p = this.pending.get(env.id);
          this.pending.delete(env.id);
          p.resolve(env);
        }
      });
    });
  }

  request(type, d) {
    const id = ++this.nextId;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      this.ws.send(JSON.stringify({ t: type, id, d }));
    });
  }
}

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

async function main() {
  const sessions = Array.from({ length: clients }, (_, i) => new Session(`load${i}`));
  let next = 0;
  const started = process.hrtime.bigint();
  const worker = async () => {
    while (next < sessions.length) {
      const s = sessions[next++];
      await s.login();
    }
  };
  await Promise.all(Array.from({ length: Math.max(1, concurrency) }, worker));
  const loginMs = Number(process.hrtime.bigint() - started) / 1e6;
  console.log(`LOGINS ${sessions.length} ${loginMs.toFixed(1)}`);

  // Let the join announcements drain before the server is measured.
  await sleep(2000);
  console.log('IDLE');
  await sleep(1000);

  const times = [];
  for (let i = 0; i < pings; i++) {
    const s = sessions[Math.floor(Math.random() * sessions.length)];
    const t0 = process.hrtime.bigint();
    const reply = await s.request('ping', { ts: i });
    const us = Number(process.hrtime.bigint() - t0) / 1e3;
    if (reply.t !== 'ok') throw new Error(`ping refused: ${JSON.stringify(reply.d)}`);
    times.push(us);
    // Stay well inside the per-user request rate.
    if (i % 200 === 199) await sleep(10);
  }
  times.sort((a, b) => a - b);
  const f = (v) => v.toFixed(0);
  console.log(`PINGS ${times.length} ${f(percentile(times, 50))} ${f(percentile(times, 90))} ${f(percentile(times, 99))} ${f(times[times.length - 1])}`);
  for (const s of sessions) s.ws.terminate();
}

main().then(
  () => process.exit(0),
  (err) => { console.error(`FAIL ${err.stack || err}`); process.exit(1); },
);
