// A client that logs in to a running server for the assembly's end-to-end tests.
// Usage: node app_client.mjs <port> <scenario> [server name]
// Prints "logged in" once its voice offer arrived, then what the scenario waits for;
// exits 0 when the scenario held, 1 with a message otherwise. Loopback only.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import https from 'node:https';
import { Client, rawPublicKey } from './node/client.mjs';

const port = Number(process.argv[2]);
const scenario = process.argv[3];
const args = process.argv.slice(4);

// The same identity in another process: its private key as PKCS#8 DER in base64.
function exportIdentity(identity) {
  return identity.privateKey.export({ format: 'der', type: 'pkcs8' }).toString('base64');
}
function importIdentity(text) {
  const privateKey = crypto.createPrivateKey({ key: Buffer.from(text, 'base64'), format: 'der', type: 'pkcs8' });
  return { privateKey, pubKey: rawPublicKey(privateKey).toString('base64') };
}

const scenarios = {
  // Logged in with a voice offer and a file token; the server's shutdown brings a
  // notice and 1001.
  async shutdown() {
    const c = new Client(port, 'Stayer');
    const reply = await c.login();
    assert.equal(reply.t, 'ok', JSON.stringify(reply));
    await c.waitType('rtc.offer');
    // The file service is wired in: the hub hands out its tokens.
    const token = await c.request('file.token');
    assert.equal(token.t, 'ok', JSON.stringify(token));
    assert.match(token.d.token, /^[0-9a-f]{48}$/);
    console.log('logged in');
    const notice = await c.waitFor((e) => e.t === 'notice', 60000);
    console.log(`notice ${JSON.stringify(notice.d)}`);
    const closed = await c.waitClosed(60000);
    console.log(`closed ${closed.code}`);
    assert.equal(closed.code, 1001);
  },

  // Sends a server message with a nonce; prints "stored <id> <identity>" once the
  // server acknowledged it.
  async chatSend() {
    const c = new Client(port, 'Writer');
    assert.equal((await c.login()).t, 'ok');
    const r = await c.request('chat.send', { target: { kind: 'server' }, text: 'kept across a crash', nonce: 'durable-1' });
    assert.equal(r.t, 'ok', JSON.stringify(r));
    console.log(`stored ${r.d.id} ${exportIdentity(c.identity)}`);
  },

  // After a restart: the history holds the message, and a resend of its nonce by
  // the same identity answers it instead of storing it again.
  async chatAfterRestart() {
    const [id, identity] = args;
    const c = new Client(port, 'Writer', importIdentity(identity));
    assert.equal((await c.login()).t, 'ok');
    const history = await c.request('chat.history', { target: { kind: 'server' } });
    assert.deepEqual(history.d.messages.map((m) => [m.id, m.text]), [[Number(id), 'kept across a crash']]);
    const resent = await c.request('chat.send', { target: { kind: 'server' }, text: 'kept across a crash', nonce: 'durable-1' });
    assert.equal(resent.t, 'ok', JSON.stringify(resent));
    assert.equal(resent.d.id, Number(id));
    const after = await c.request('chat.history', { target: { kind: 'server' } });
    assert.equal(after.d.messages.length, 1);
    console.log('history ok');
  },

  // Uploads the given number of bytes with a token from the hub; prints
  // "UPLOAD <status> <body>".
  async upload() {
    const c = new Client(port, 'Uploader');
    assert.equal((await c.login()).t, 'ok');
    const token = await c.request('file.token');
    assert.equal(token.t, 'ok', JSON.stringify(token));
    const body = Buffer.alloc(Number(args[0]), 0x5a);
    const reply = await new Promise((resolve, reject) => {
      const req = https.request({
        host: '127.0.0.1', port, path: '/api/files', method: 'POST', rejectUnauthorized: false,
        headers: { Authorization: `Bearer ${token.d.token}`, 'Content-Type': 'application/octet-stream',
          'X-Filename': 'big.bin', 'Content-Length': body.length },
      }, (res) => {
        let text = '';
        res.on('data', (d) => { text += d; });
        res.on('end', () => resolve({ status: res.statusCode, text }));
      });
      req.on('error', reject);
      req.end(body);
    });
    console.log(`UPLOAD ${reply.status} ${reply.text.trim()}`);
    c.ws.close();
  },

  // Logged in over a connection made to the given server name (SNI): the login
  // signature covers the certificate served for that name.
  async acme() {
    const c = new Client(port, 'Acme');
    c.servername = process.argv[4];
    const reply = await c.login();
    assert.equal(reply.t, 'ok', JSON.stringify(reply));
    console.log(`logged in ${c.fingerprint}`);
    c.ws.close();
  },

  // Logged in, prints a file token, then pings the server every 100 ms until the
  // server shuts down; fails when a ping goes unanswered for 2 s. Prints
  // "pings <count> slowest <ms>" at the end.
  async stay() {
    const c = new Client(port, 'Stayer');
    assert.equal((await c.login()).t, 'ok');
    const token = await c.request('file.token');
    assert.equal(token.t, 'ok', JSON.stringify(token));
    console.log(`token ${token.d.token}`);
    let count = 0;
    let slowest = 0;
    let stopping = false;
    c.waitFor((e) => e.t === 'notice', 600000).then(() => { stopping = true; }, () => {});
    while (!stopping) {
      const t0 = Date.now();
      let r;
      try {
        r = await c.request('ping');
      } catch (e) {
        if (stopping) break;  // the server closed while this ping was under way
        throw e;
      }
      if (stopping) break;
      assert.equal(r.t, 'ok', JSON.stringify(r));
      slowest = Math.max(slowest, Date.now() - t0);
      count++;
      if (count === 1) console.log('pinging');
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    console.log(`pings ${count} slowest ${slowest}`);
    assert.ok(slowest < 2000, `a ping took ${slowest} ms`);
  },
};

try {
  await scenarios[scenario]();
  process.exit(0);
} catch (e) {
  console.log(`FAILED: ${e.stack || e}`);
  process.exit(1);
}
