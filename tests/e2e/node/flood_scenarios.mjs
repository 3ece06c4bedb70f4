// Floods against a hub served on loopback, each beside a victim whose pings must
// keep being answered. Usage:
//   node flood_scenarios.mjs <port> <scenario>
// Prints "PINGS <answered> <slowest ms>" for the victim and the scenario's own
// figures, then exits 0 when the scenario held, 1 with a message otherwise.
// Every connection goes to 127.0.0.1 (from 127.x source addresses where a
// scenario stands for many users).
import assert from 'node:assert/strict';
import https from 'node:https';
import { Client, HOST } from './client.mjs';

const port = Number(process.argv[2]);
const scenario = process.argv[3];

// A logged-in victim that pings every 50 ms until stopped; each ping must be
// answered within the client's usual wait.
async function victim(nick = 'Victim') {
  const c = new Client(port, nick);
  assert.equal((await c.login()).t, 'ok');
  let stop = false;
  let answered = 0;
  let slowest = 0;
  const loop = (async () => {
    while (!stop) {
      const sent = Date.now();
      const r = await c.request('ping', { ts: sent });
      assert.equal(r.t, 'ok', JSON.stringify(r));
      slowest = Math.max(slowest, Date.now() - sent);
      ++answered;
      // A victim of a long flood keeps no history beyond who left.
      c.messages = c.messages.filter((e) => e.t === 'user.leave');
      await new Promise((res) => setTimeout(res, 50));
    }
  })();
  return {
    client: c,
    async finish() {
      stop = true;
      await loop;
      assert.ok(answered > 0);
      console.log(`PINGS ${answered} ${slowest}`);
      assert.equal(c.closed, null, 'the victim was disconnected');
      c.close();
    },
  };
}

// Runs tasks with at most `width` at a time.
async function inParallel(count, width, task) {
  let next = 0;
  const workers = Array.from({ length: width }, async () => {
    while (next < count) await task(next++);
  });
  await Promise.all(workers);
}

// The i-th of many loopback source addresses: 127.0.<1..>.<2..251>.
const sourceAddress = (i) => `127.0.${1 + Math.floor(i / 250)}.${2 + (i % 250)}`;

function uploadBody(token, bytes, localAddress) {
  return new Promise((resolve) => {
    const req = https.request({
      host: HOST, port, path: '/api/files', method: 'POST', rejectUnauthorized: false, localAddress,
      headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/octet-stream',
        'X-Filename': 'flood.bin', 'Content-Length': bytes.length },
    }, (res) => {
      let body = '';
      res.on('data', (c) => { body += c; });
      res.on('end', () => resolve({ status: res.statusCode, body }));
    });
    req.on('error', (e) => resolve({ status: 0, body: String(e) }));
    req.end(bytes);
  });
}

const scenarios = {
  // Hundreds of connections from many addresses whose logins fail (a signature
  // that does not verify); meanwhile a new user logs in and the victim pings.
  async failedLogins() {
    const v = await victim();
    let refused = 0;
    let latecomer = null;
    await inParallel(600, 40, async (i) => {
      if (i === 300) {
        latecomer = new Client(port, 'Latecomer');
        const r = await latecomer.login();
        assert.equal(r.t, 'ok', `a user logging in during the flood: ${JSON.stringify(r)}`);
      }
      const c = new Client(port, `Bad${i}`, undefined, { localAddress: sourceAddress(i) });
      try {
        const r = await c.login({ sig: Buffer.alloc(64, 7).toString('base64') });
        if (r.t === 'err') ++refused;
      } catch {
        ++refused;  // closed or refused before the hello was answered
      }
      c.close();
    });
    assert.ok(latecomer && latecomer.welcome, 'the latecomer logged in');
    console.log(`REFUSED ${refused}`);
    assert.equal(refused, 600);
    latecomer.close();
    await v.finish();
  },

  // Logged-in clients send envelopes far beyond the frame limit and JSON nested
  // a hundred thousand deep; each is refused or closed, the victim goes on.
  async hugeEnvelopes() {
    const v = await victim();
    const deep = `{"t":"ping","id":9,"d":{"ts":${'['.repeat(100000)}${']'.repeat(100000)}}}`;
    const deepObject = `{"t":"chat.send","id":9,"d":${'{"a":'.repeat(50000)}1${'}'.repeat(50000)}}`;
    const huge = JSON.stringify({ t: 'chat.send', id: 9, d: { target: { kind: 'server' }, text: 'x'.repeat(8 << 20) } });
    const wide = `{"t":"ping","id":9,"d":{"ts":1,"pad":[${'1,'.repeat(1 << 20)}1]}}`;
    let closed = 0;
    let answered = 0;
    await inParallel(12, 4, async (i) => {
      const f = new Client(port, `Flooder${i}`, undefined, { localAddress: sourceAddress(i) });
      assert.equal((await f.login()).t, 'ok');
      f.ws.send([deep, deepObject, huge, wide][i % 4]);
      try {
        const r = await f.waitFor((e) => e.id === 9, 10000);
        assert.equal(r.t, 'err', `an oversized or too deep envelope was accepted: ${JSON.stringify(r).slice(0, 200)}`);
        ++answered;
      } catch {
        assert.ok(f.closed, `flooder ${i} neither answered nor closed`);
        ++closed;
      }
      f.close();
    });
    console.log(`CLOSED ${closed} ANSWERED ${answered}`);
    await v.finish();
  },

  // One client stops reading while two others chat as fast as they can: the
  // silent one is dropped, the chatters and the victim go on.
  async stopsReading() {
    const v = await victim();
    const slow = new Client(port, 'Silent');
    assert.equal((await slow.login()).t, 'ok');
    const a = new Client(port, 'ChatterA');
    const b = new Client(port, 'ChatterB');
    assert.equal((await a.login()).t, 'ok');
    assert.equal((await b.login()).t, 'ok');
    slow.ws._socket.pause();
    const text = 'y'.repeat(3000);
    let sent = 0;
    const chat = async (c) => {
      for (let i = 0; i < 2500; ++i) {
        const r = await c.request('chat.send', { target: { kind: 'server' }, text: `${c.nick} ${i} ${text}` });
        assert.equal(r.t, 'ok', JSON.stringify(r));
        ++sent;
        c.messages = [];
      }
    };
    await Promise.all([chat(a), chat(b)]);
    console.log(`SENT ${sent}`);
    const leave = await v.client.waitFor((e) => e.t === 'user.leave' && e.d.sid === slow.welcome.session, 20000);
    assert.equal(leave.d.reason, 'timeout');
    a.close();
    b.close();
    slow.close();
    await v.finish();
  },

  // Five users start eight uploads each at once, more than their quotas allow;
  // at most the quota is stored for each.
  async uploads() {
    const v = await victim();
    const maxBytes = Number(process.argv[4]);
    const quota = Number(process.argv[5]);
    const users = [];
    for (let u = 0; u < 5; ++u) {
      const c = new Client(port, `Uploader${u}`, undefined, { localAddress: sourceAddress(u) });
      assert.equal((await c.login()).t, 'ok');
      const t = await c.request('file.token');
      assert.equal(t.t, 'ok', JSON.stringify(t));
      users.push({ c, token: t.d.token, from: sourceAddress(u) });
    }
    const body = Buffer.alloc(maxBytes, 0x41);
    const perUser = await Promise.all(users.map((u) => Promise.all(Array.from({ length: 8 }, () => uploadBody(u.token, body, u.from)))));
    const byStatus = {};
    for (const r of perUser.flat()) byStatus[r.status] = (byStatus[r.status] || 0) + 1;
    console.log(`UPLOADS ${JSON.stringify(byStatus)}`);
    // Whatever the quota refused is the client's limit (429), never a failure of
    // the server; uploads in flight count, so no user stores beyond its quota.
    for (const r of perUser.flat()) assert.ok(r.status === 201 || r.status === 429, JSON.stringify(r));
    for (const results of perUser) {
      const stored = results.filter((r) => r.status === 201).reduce((n, r) => n + JSON.parse(r.body).size, 0);
      assert.ok(stored > 0 && stored <= quota, `stored ${stored} bytes against a quota of ${quota}`);
    }
    for (const u of users) u.c.close();
    await v.finish();
  },
};

try {
  await scenarios[scenario]();
  process.exit(0);
} catch (e) {
  console.log(`FAILED: ${e.stack || e}`);
  process.exit(1);
}
