// Soak run of the real server: many werift voice clients join, talk and leave
// for a long time (10 minutes by default) while the server's memory, file
// descriptors and threads are sampled from /proc. Prints one line per sample
// and a summary; nothing here passes or fails, the figures are for a reader
// to compare between builds. Everything stays on 127.0.0.1.
//
//   node bench/soak.mjs --server build/release/vorlane-server
//        [--clients 100] [--minutes 10] [--channels 10] [--workers 4]
//        [--sample-seconds 10] [--talk-share 0.1]
//
// Clients are spread over worker processes (werift costs client CPU per
// packet) and over channels, so that each talker is heard by a channel's
// worth of listeners. Each client logs in to its channel, answers the
// server's offer, then alternates talk spurts (20 ms Opus packets with the
// audio-meta extension) and silence, leaves after a while and comes back as
// the same identity, until the time is up.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { procStatus, startServer } from './loopback_server.mjs';

const self = fileURLToPath(import.meta.url);

function flags(argv) {
  const out = {};
  for (let i = 0; i < argv.length; i++) {
    const m = argv[i].match(/^--?([a-z-]+)(?:=(.*))?$/);
    if (!m) throw new Error(`unexpected argument ${argv[i]}`);
    if (m[2] !== undefined) out[m[1]] = m[2];
    else if (i + 1 < argv.length && !argv[i + 1].startsWith('-')) out[m[1]] = argv[++i];
    else out[m[1]] = 'true';
  }
  return out;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const rand = (lo, hi) => lo + Math.random() * (hi - lo);

// ----------------------------------------------------------------- worker ---
// Runs its share of the clients until the deadline; prints one JSON line of
// counters at the end.
async function worker(opt) {
  const { VoiceClient } = await import('../tests/e2e/media/werift.mjs');
  const { newIdentity } = await import('../tests/e2e/node/client.mjs');
  const port = Number(opt.port);
  const channels = JSON.parse(opt['channel-ids']);
  const deadline = Number(opt.deadline);
  const talkShare = Number(opt['talk-share']);
  const totals = { logins: 0, loginFailures: 0, connectFailures: 0, sent: 0, received: 0, errors: [] };

  async function life(index) {
    const identity = newIdentity();
    const nick = `soak-${opt.id}-${index}`;
    const channel = channels[index % channels.length];
    await sleep(rand(0, 10000)); // spread the first logins
    while (Date.now() < deadline - 5000) {
      const c = new VoiceClient(port, nick, { identity, countOnly: true });
      try {
        const reply = await c.login({ channel });
        if (reply.t !== 'ok') {
          totals.loginFailures++;
          if (totals.errors.length < 10) totals.errors.push(reply.d);
          await sleep(5000);
          continue;
        }
        totals.logins++;
        try {
          await c.connected(20000);
        } catch {
          totals.connectFailures++;
        }
        // Stay 30 s to 2 min, talking for a share of the time.
        const leaveAt = Math.min(deadline, Date.now() + rand(30000, 120000));
        let n = 0;
        while (Date.now() < leaveAt) {
          if (c.pc && c.pc.connectionState === 'connected' && Math.random() < talkShare) {
            const spurtEnd = Date.now() + rand(1000, 3000);
            while (Date.now() < spurtEnd && c.pc && c.pc.connectionState === 'connected') {
              await c.sendAudio(++n, 0x02).catch(() => {});
              await sleep(20);
            }
          } else {
            await sleep(rand(1000, 3000));
          }
        }
      } catch (err) {
        if (totals.errors.length < 10) totals.errors.push(String(err));
      } finally {
        totals.sent += c.sentCount;
        totals.received += c.receivedCount;
        await c.shutdown().catch(() => {});
      }
      await sleep(rand(1000, 5000));
    }
  }

  const count = Number(opt.clients);
  await Promise.all(Array.from({ length: count }, (_, i) => life(i)));
  process.stdout.write(JSON.stringify(totals) + '\n', () => process.exit(0));
}

// ------------------------------------------------------------ orchestrator ---
async function orchestrate(opt) {
  const server = path.resolve(opt.server || '');
  if (!opt.server || !fs.existsSync(server)) throw new Error('--server <path of the vorlane-server binary> is required');
  const clients = Number(opt.clients || 100);
  const minutes = Number(opt.minutes || 10);
  const channelCount = Number(opt.channels || 10);
  const workers = Math.max(1, Math.min(Number(opt.workers || 4), clients));
  const sampleSeconds = Number(opt['sample-seconds'] || 10);
  const talkShare = Number(opt['talk-share'] || 0.1);

  const { proc, exited, dir, tcp, logFile } = await startServer(server, { name: 'soak', maxUsers: clients + 16 });

  // An admin makes the permanent channels, then leaves.
  const { Client } = await import('../tests/e2e/node/client.mjs');
  const token = fs.readFileSync(path.join(dir, 'data', 'admin-token.txt'), 'utf8').split('\n')[1].trim();
  const admin = new Client(tcp, 'soak-admin');
  if ((await admin.login()).t !== 'ok') throw new Error('admin login failed');
  const channelIds = [];
  const used = await admin.request('token.use', { token });
  if (used.t === 'ok') {
    for (let i = 0; i < channelCount; i++) {
      const r = await admin.request('ch.create', { name: `Room ${i + 1}`, parent: 0, sort: i, maxUsers: 0, permanent: true,
        noVoice: false, codec: { bitrate: 0, music: false }, join: false });
      if (r.t !== 'ok') throw new Error(`ch.create: ${JSON.stringify(r.d)}`);
      channelIds.push(r.d.id);
    }
  } else {
    // Without the admin key's rights there is only the default channel.
    console.log(`soak: no admin rights (${JSON.stringify(used.d)}); every client uses the default channel`);
    channelIds.push(admin.welcome.server.defaultChannel);
  }
  admin.close();

  const start = Date.now();
  const deadline = start + minutes * 60000;
  const idle = procStatus(proc.pid);
  console.log(`soak: server pid ${proc.pid}, ${clients} clients in ${channelIds.length} channels, ${workers} workers, ` +
              `${minutes} min, talk share ${talkShare}`);
  console.log(`idle: rss ${idle.rssMiB.toFixed(1)} MiB, fds ${idle.fds}, threads ${idle.threads}`);
  console.log('   t(s)  rss(MiB)  fds  threads  cpu(s)');

  const results = [];
  const running = [];
  for (let w = 0; w < workers; w++) {
    const share = Math.floor(clients / workers) + (w < clients % workers ? 1 : 0);
    const child = spawn(process.execPath, [self, '--worker', '--id', String(w), '--port', String(tcp), '--clients', String(share),
      '--channel-ids', JSON.stringify(channelIds), '--deadline', String(deadline), '--talk-share', String(talkShare)],
      { stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    child.stdout.on('data', (d) => { out += d; });
    running.push(new Promise((resolve) => child.on('exit', () => {
      try { results.push(JSON.parse(out.trim().split('\n').pop())); } catch { results.push({ error: out }); }
      resolve();
    })));
  }

  const samples = [];
  const sampler = setInterval(() => {
    const s = procStatus(proc.pid);
    samples.push(s);
    const t = ((Date.now() - start) / 1000).toFixed(0).padStart(7);
    console.log(`${t}  ${s.rssMiB.toFixed(1).padStart(8)}  ${String(s.fds).padStart(4)}  ${String(s.threads).padStart(7)}  ${s.cpuSeconds.toFixed(1).padStart(6)}`);
  }, sampleSeconds * 1000);
  await Promise.all(running);
  clearInterval(sampler);
  const loaded = samples.length ? samples[samples.length - 1] : procStatus(proc.pid);
  await sleep(5000); // every client has left: what stays is what leaks
  const after = procStatus(proc.pid);

  const sum = (k) => results.reduce((a, r) => a + (r[k] || 0), 0);
  const stopAt = Date.now();
  proc.kill('SIGTERM');
  const exit = await exited;
  console.log('summary:');
  console.log(`  logins ${sum('logins')}, login failures ${sum('loginFailures')}, connect failures ${sum('connectFailures')}`);
  console.log(`  packets sent ${sum('sent')}, received ${sum('received')}`);
  const errors = results.flatMap((r) => r.errors || (r.error ? [r.error] : []));
  if (errors.length) console.log(`  client errors (first): ${JSON.stringify(errors.slice(0, 5))}`);
  console.log(`  rss: idle ${idle.rssMiB.toFixed(1)} MiB, peak ${Math.max(...samples.map((s) => s.rssMiB), idle.rssMiB).toFixed(1)} MiB, ` +
              `last loaded ${loaded.rssMiB.toFixed(1)} MiB, after all left ${after.rssMiB.toFixed(1)} MiB (high-water ${after.hwmMiB.toFixed(1)})`);
  console.log(`  fds: idle ${idle.fds}, loaded ${loaded.fds}, after all left ${after.fds}`);
  console.log(`  threads: idle ${idle.threads}, loaded ${loaded.threads}, after all left ${after.threads}`);
  console.log(`  server cpu ${after.cpuSeconds.toFixed(1)} s over ${((stopAt - start) / 1000).toFixed(0)} s`);
  console.log(`  stop: exit ${JSON.stringify(exit)} after ${Date.now() - stopAt} ms; log ${logFile}`);
  if (!opt.keep) {
    fs.rmSync(path.join(dir, 'data'), { recursive: true, force: true });
  }
}

const opt = flags(process.argv.slice(2));
(opt.worker ? worker(opt) : orchestrate(opt)).catch((err) => {
  console.error(err && err.stack ? err.stack : String(err));
  process.exit(1);
});
