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
import { LeanClient } from './client.mjs';

const [port, clients, concurrency, pings] = process.argv.slice(2).map(Number);
const sleep = (ms) => new Promise((r) => { setTimeout(r, ms); });

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

async function main() {
  const sessions = Array.from({ length: clients }, (_, i) => new LeanClient(port, `load${i}`));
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
