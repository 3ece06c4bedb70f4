// Screen share load on the real server binary, everything on loopback: one
// werift publisher sends a share of about 2.5 Mbit/s (30 frames/s of 10
// packets of 1,040 bytes) and 1, 10 and 50 werift viewers watch it, ten per
// child process (werift costs ~100 us of CPU per received packet, so one
// process cannot take 50 viewers). For each shape a fresh server is started.
// Prints per shape: packets/s forwarded (what the viewers received), the
// server's CPU per forwarded packet over the window, the keyframe requests
// that reached the publisher, and the server's memory, threads and
// descriptors. Figures only; nothing passes or fails.
//
//   node bench/screen_load.mjs --server build/release/vorlane-server [--viewers 1,10,50] [--seconds 10]
//
// Node packages: scripts/install-node-deps.
import { spawn } from 'node:child_process';
import path from 'node:path';
import readline from 'node:readline';
import { procStatus, startServer } from './loopback_server.mjs';
import { ScreenClient, sleep, until } from '../tests/e2e/media/screens.mjs';

const PER_PROCESS = 10;

function flags(argv) {
  const out = {};
  for (let i = 0; i < argv.length; i += 2) out[argv[i].replace(/^--/, '')] = argv[i + 1];
  return out;
}

// --- a child: `count` viewers of one share; on "go" and "stop" lines from the
// parent it reports how many packets its viewers have received in all.
async function viewers({ port, share, count }) {
  const list = [];
  for (let i = 0; i < Number(count); i++) {
    const v = new ScreenClient(Number(port), `viewer-${process.pid}-${i}`);
    v.countOnly = true;
    const reply = await v.login();
    if (reply.t !== 'ok') throw new Error(`login: ${JSON.stringify(reply.d)}`);
    await v.watch([Number(share)]);
    list.push(v);
  }
  await until(() => list.every((v) => v.receivedCount > 0), 30000, 'video at every viewer');
  const total = () => list.reduce((a, v) => a + v.receivedCount, 0);
  process.stdout.write(JSON.stringify({ ready: true }) + '\n');
  for await (const line of readline.createInterface({ input: process.stdin })) {
    process.stdout.write(JSON.stringify({ [line.trim()]: total() }) + '\n');
    if (line.trim() === 'stop') break;
  }
  await Promise.all(list.map((v) => v.shutdown()));
  process.exit(0);
}

function child(port, share, count) {
  const p = spawn(process.execPath, [new URL(import.meta.url).pathname, '--role', 'viewers', '--port', String(port),
                                     '--share', String(share), '--count', String(count)],
                  { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: p.stdout })[Symbol.asyncIterator]();
  const next = async () => JSON.parse((await lines.next()).value);
  return { p, next, say: (text) => p.stdin.write(text + '\n') };
}

async function shape(binary, viewerCount, seconds) {
  const server = await startServer(path.resolve(binary), { name: 'screen-load', maxUsers: viewerCount + 8 });
  const owner = new ScreenClient(server.tcp, 'publisher');
  try {
    if ((await owner.login()).t !== 'ok') throw new Error('publisher login refused');
    const share = await owner.publish();
    await owner.offerUp(share);
    owner.startSending({ parts: 10, size: 1040, keep: false });
    const kids = [];
    for (let left = viewerCount; left > 0; left -= PER_PROCESS) kids.push(child(server.tcp, share, Math.min(left, PER_PROCESS)));
    await Promise.all(kids.map((k) => k.next()));
    await sleep(2000);
    const plis0 = owner.plisReceived;
    const frames0 = owner.frames;
    const cpu0 = procStatus(server.proc.pid).cpuSeconds;
    kids.forEach((k) => k.say('go'));
    const start = (await Promise.all(kids.map((k) => k.next()))).reduce((a, r) => a + r.go, 0);
    const t0 = Date.now();
    await sleep(seconds * 1000);
    kids.forEach((k) => k.say('stop'));
    const end = (await Promise.all(kids.map((k) => k.next()))).reduce((a, r) => a + r.stop, 0);
    const elapsed = (Date.now() - t0) / 1000;
    const sent = (owner.frames - frames0) * 10;
    const st = procStatus(server.proc.pid);
    const forwarded = end - start;
    await Promise.all(kids.map((k) => new Promise((r) => k.p.on('exit', r))));
    return {
      viewers: viewerCount,
      sentPerSec: Math.round(sent / elapsed),
      forwardedPerSec: Math.round(forwarded / elapsed),
      serverUsPerPacket: forwarded > 0 ? +(((st.cpuSeconds - cpu0) * 1e6) / forwarded).toFixed(1) : null,
      keyframeRequests: owner.plisReceived - plis0,
      rssMiB: +st.rssMiB.toFixed(1), threads: st.threads, fds: st.fds,
    };
  } finally {
    await owner.shutdown();
    server.proc.kill('SIGTERM');
    await server.exited;
  }
}

const args = flags(process.argv.slice(2));
if (args.role === 'viewers') {
  await viewers(args);
} else {
  if (!args.server) throw new Error('usage: node bench/screen_load.mjs --server <vorlane-server> [--viewers 1,10,50] [--seconds 10]');
  const seconds = Number(args.seconds || 10);
  for (const n of (args.viewers || '1,10,50').split(',').map(Number)) {
    console.log(JSON.stringify(await shape(args.server, n, seconds)));
  }
  process.exit(0);
}
