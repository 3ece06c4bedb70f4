// Load client of the chat benchmark (bench/chat_load.cpp starts the server and
// runs this). Usage:
//   node chat_load.mjs <port> <senders> <listeners> <messages> <window> <pages> <oldest> <newest>
// Logs senders and listeners in (all in the default channel); each sender sends
// <messages> channel messages with at most <window> unanswered at a time, and
// every listener times each message from its sending to its arrival. Then one
// client reads <pages> history pages of 200 at each of the start, the middle and
// the end of the server conversation, whose message ids run from <oldest> to
// <newest>. Prints:
//   START / END          (around the chat phase: the server is measured between)
//   CHAT <sent> <deliveries> <ms> <p50 us> <p99 us>
//   HISTORY <start|middle|end> <pages> <p50 us> <p99 us> <messages per page>
// Loopback only.
import { LeanClient } from './client.mjs';

const [port, senders, listeners, messages, window, pages, oldest, newest] = process.argv.slice(2).map(Number);
const sleep = (ms) => new Promise((r) => { setTimeout(r, ms); });
const nowUs = () => Number(process.hrtime.bigint() / 1000n);

function percentile(sorted, p) {
  return sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))] : 0;
}

async function main() {
  const expected = senders * messages * listeners;
  let delivered = 0;
  const latencies = [];
  let allDelivered;
  const done = new Promise((r) => { allDelivered = r; });
  const marker = '"text":"at ';
  const onChat = (text) => {
    if (!text.startsWith('{"t":"chat.msg"')) return;
    const at = text.indexOf(marker);
    if (at < 0) return;
    latencies.push(nowUs() - Number.parseInt(text.slice(at + marker.length), 10));
    if (++delivered === expected) allDelivered();
  };
  const all = [
    ...Array.from({ length: listeners }, (_, i) => new LeanClient(port, `listener${i}`, onChat)),
    ...Array.from({ length: senders }, (_, i) => new LeanClient(port, `sender${i}`)),
  ];
  let next = 0;
  const login = async () => {
    while (next < all.length) await all[next++].login();
  };
  await Promise.all(Array.from({ length: 8 }, login));
  const channel = { kind: 'channel', id: all[0].welcome.server.defaultChannel };
  await sleep(1000);  // the join announcements drain

  console.log('START');
  const started = nowUs();
  const send = async (s) => {
    let sent = 0;
    const lane = async () => {
      while (sent < messages) {
        sent++;
        const r = await s.request('chat.send', { target: channel, text: `at ${nowUs()}` });
        if (r.t !== 'ok') throw new Error(`send refused: ${JSON.stringify(r.d)}`);
      }
    };
    await Promise.all(Array.from({ length: window }, lane));
  };
  await Promise.all(all.slice(listeners).map(send));
  await done;
  const ms = (nowUs() - started) / 1000;
  console.log('END');
  latencies.sort((a, b) => a - b);
  console.log(`CHAT ${senders * messages} ${delivered} ${ms.toFixed(1)} ${percentile(latencies, 50)} ${percentile(latencies, 99)}`);

  const reader = all[0];
  const points = { start: oldest + 200, middle: Math.floor((oldest + newest) / 2), end: newest + 1 };
  for (const [where, before] of Object.entries(points)) {
    const times = [];
    let got = 0;
    for (let i = 0; i < pages; i++) {
      const t0 = nowUs();
      const r = await reader.request('chat.history', { target: { kind: 'server' }, before, limit: 200 });
      times.push(nowUs() - t0);
      if (r.t !== 'ok') throw new Error(`history refused: ${JSON.stringify(r.d)}`);
      got += r.d.messages.length;
    }
    times.sort((a, b) => a - b);
    console.log(`HISTORY ${where} ${pages} ${percentile(times, 50)} ${percentile(times, 99)} ${pages ? (got / pages).toFixed(0) : 0}`);
  }
  for (const c of all) c.ws.terminate();
}

main().then(
  () => process.exit(0),
  (err) => { console.error(`FAIL ${err.stack || err}`); process.exit(1); },
);
