// A client whose voice connection drops off the network (every datagram it
// sends is lost, nothing is closed): the server notices the failure, restarts
// the connection with a new offer at most three times within a minute, then
// waits until the client asks with "rtc.restart", which brings voice back.
// Usage: node restart.mjs <port> <server log file>
// Exits 0 when all of that held, 1 with the failed check otherwise.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { VoiceClient, network, sleep, until } from './werift.mjs';

const port = Number(process.argv[2]);
const logFile = process.argv[3];

const RESTART_BUDGET = 3;
const GAVE_UP = 'media peer failed repeatedly; waiting for client restart';
const RESTARTING = 'media connection lost, restarting';

function logLines(text) {
  return fs.readFileSync(logFile, 'utf8').split('\n').filter((l) => l.includes(text));
}

// Drops the current connection off the network and waits for the server's
// next offer; resolves with it and how long it took.
async function dropAndWaitForOffer(c, ms) {
  const before = c.offers.length;
  network.down = true;
  const t0 = Date.now();
  await until(() => c.offers.length > before, ms, `offer ${before + 1} after the drop`);
  return { offer: c.offers[before], afterMs: Date.now() - t0 };
}

// Answers an offer from a working network, with a fresh peer connection.
async function answerOnline(c, offer) {
  if (c.pc) {
    await c.pc.close().catch(() => {});
    c.pc = null;
  }
  network.down = false;
  await c.answerOffer(offer.sdp);
  await c.connected(15000);
}

const c = new VoiceClient(port, 'Dropper', { manualAnswers: true });
try {
  assert.equal((await c.login()).t, 'ok');
  await until(() => c.offers.length === 1, 10000, 'the first offer');
  await answerOnline(c, c.offers[0]);
  const timings = [];
  const mids = [c.mid];

  for (let i = 0; i < RESTART_BUDGET; i++) {
    const { offer, afterMs } = await dropAndWaitForOffer(c, 40000);
    timings.push(afterMs);
    await answerOnline(c, offer);
    mids.push(c.mid);
  }
  assert.equal(logLines(RESTARTING).length, RESTART_BUDGET, 'one log line per automatic restart');

  // A fourth failure within the minute: no new offer, the server waits.
  network.down = true;
  const t0 = Date.now();
  await until(() => logLines(GAVE_UP).length > 0, 40000, `"${GAVE_UP}" in the server log`);
  const gaveUpAfterMs = Date.now() - t0;
  await sleep(3000);
  assert.equal(c.offers.length, RESTART_BUDGET + 1, 'no automatic restart beyond the budget');

  // The client asks: a fresh offer, and voice works again (the echo test
  // returns its own packets with bit 3 set).
  if (c.pc) await c.pc.close().catch(() => {});
  c.pc = null;
  network.down = false;
  const reply = await c.request('rtc.restart');
  assert.equal(reply.t, 'ok', `rtc.restart: ${JSON.stringify(reply.d)}`);
  await until(() => c.offers.length === RESTART_BUDGET + 2, 10000, 'the offer after rtc.restart');
  await answerOnline(c, c.offers[RESTART_BUDGET + 1]);
  mids.push(c.mid);
  assert.equal((await c.request('echo.test', { enabled: true })).t, 'ok');
  await sleep(200);
  const sent = await c.talk(20, 0x02);
  await sleep(500);
  const back = c.heard(c, sent);
  assert.equal(back.length, sent.length, `echo after the client's restart: ${back.length} of ${sent.length}`);
  for (const p of back) assert.equal(p.meta.flags, 0x0a);
  // Each offer was a new generation of the one voice connection.
  assert.equal(new Set(mids).size, mids.length, `media ids ${mids.join(',')} repeat`);

  console.log(JSON.stringify({ restartAfterMs: timings, gaveUpAfterMs, mids, dropped: network.dropped }));
  await c.shutdown();
  process.exit(0);
} catch (err) {
  console.error(err && err.stack ? err.stack : String(err));
  console.error(JSON.stringify({ offers: c.offers.map((o) => o.at), answerErrors: c.answerErrors }));
  process.exit(1);
}
