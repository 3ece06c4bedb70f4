// File API helpers for end-to-end tests against a server on loopback. Usage:
//   node files_scenarios.mjs <port> token
//     logs in, asks for "file.token" and prints one line
//     TOKEN {"token", "expiresAt", "uid", "maxUploadBytes"}
//   node files_scenarios.mjs <port> abort <token> <files dir>
//     starts an upload, waits until the server holds its temporary file, drops
//     the connection mid-body and waits until the temporary file is gone
// Exits 0 when the scenario held, 1 with a message otherwise.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import https from 'node:https';
import { Client, HOST } from './client.mjs';

const port = Number(process.argv[2]);
const scenario = process.argv[3];
const args = process.argv.slice(4);

const sleep = (ms) => new Promise((r) => { setTimeout(r, ms); });

function temporaryUploads(dir) {
  return fs.readdirSync(dir).filter((n) => n.startsWith('.upload-'));
}

async function until(cond, what, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  while (!cond()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting until ${what}`);
    await sleep(20);
  }
}

const scenarios = {
  async token() {
    const c = new Client(port, 'Uploader');
    assert.equal((await c.login()).t, 'ok');
    const reply = await c.request('file.token');
    assert.equal(reply.t, 'ok', JSON.stringify(reply));
    const out = {
      token: reply.d.token,
      expiresAt: reply.d.expiresAt,
      uid: c.welcome.uid,
      maxUploadBytes: c.welcome.limits.maxUploadBytes,
    };
    process.stdout.write(`TOKEN ${JSON.stringify(out)}\n`);
    c.close();
  },

  async abort() {
    const [token, dir] = args;
    const declared = 200 * 1024;
    const req = https.request({
      host: HOST, port, path: '/api/files', method: 'POST', rejectUnauthorized: false,
      headers: {
        Authorization: `Bearer ${token}`,
        'Content-Type': 'application/octet-stream',
        'Content-Length': declared,
        'X-Filename': 'half.bin',
      },
    });
    let answered = null;
    req.on('response', (res) => { answered = res.statusCode; });
    req.on('error', () => {});
    req.write(Buffer.alloc(declared / 2, 0x5a));
    await until(() => temporaryUploads(dir).length > 0, 'the upload is being stored');
    req.socket.destroy();
    await until(() => temporaryUploads(dir).length === 0, 'the temporary file is removed');
    assert.equal(answered, null, 'the interrupted upload was answered');
  },
};

const run = scenarios[scenario];
if (!run) {
  console.error(`unknown scenario ${scenario}`);
  process.exit(2);
}
run().then(
  () => { console.log(`ok ${scenario}`); process.exit(0); },
  (err) => { console.error(`FAIL ${scenario}: ${err.stack || err}`); process.exit(1); },
);
