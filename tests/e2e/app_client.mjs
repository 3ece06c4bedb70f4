// A client that logs in to a running server for the assembly's end-to-end tests.
// Usage: node app_client.mjs <port> <scenario> [server name]
// Prints "logged in" once its voice offer arrived, then what the scenario waits for;
// exits 0 when the scenario held, 1 with a message otherwise. Loopback only.
import assert from 'node:assert/strict';
import { Client } from './node/client.mjs';

const port = Number(process.argv[2]);
const scenario = process.argv[3];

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
};

try {
  await scenarios[scenario]();
  process.exit(0);
} catch (e) {
  console.log(`FAILED: ${e.stack || e}`);
  process.exit(1);
}
