// A signalling client that logs in exactly as the desktop client does: it pins
// the certificate it was served, answers "server.hello" with a hello signed by
// its Ed25519 identity over the nonce and that certificate's fingerprint, and
// then sends requests and collects events. Loopback only.
import crypto from 'node:crypto';
import https from 'node:https';
import WebSocket from 'ws';

export const HOST = '127.0.0.1';

// An Ed25519 identity made from 32 random bytes wrapped as PKCS#8. Node 20's
// generateKeyPairSync is avoided on purpose: a garbage collection during a
// later key export can finalize its key-generation job, which waits for the
// lock the export holds, and the process hangs for good.
const PKCS8_ED25519_PREFIX = Buffer.from('302e020100300506032b657004220420', 'hex');
export function newIdentity() {
  const privateKey = crypto.createPrivateKey({
    key: Buffer.concat([PKCS8_ED25519_PREFIX, crypto.randomBytes(32)]), format: 'der', type: 'pkcs8',
  });
  return { privateKey, pubKey: rawPublicKey(privateKey).toString('base64') };
}

// The 32 bytes of an Ed25519 public key: the end of its SPKI encoding.
export function rawPublicKey(key) {
  return crypto.createPublicKey(key).export({ format: 'der', type: 'spki' }).subarray(-32);
}

function fingerprintOf(socket) {
  const cert = socket.getPeerCertificate();
  return crypto.createHash('sha256').update(cert.raw).digest('hex');
}

export class Client {
  // options.localAddress: the loopback address to connect from (127.0.0.2, ...),
  // so that one machine can stand for users on different addresses.
  constructor(port, nick, identity = newIdentity(), options = {}) {
    this.port = port;
    this.nick = nick;
    this.identity = identity;
    this.localAddress = options.localAddress;
    this.messages = [];
    this.waiters = [];
    this.nextId = 1;
    this.closed = null;
  }

  // Opens the WebSocket; resolves with "server.hello".
  connect(extraHeaders = {}) {
    this.ws = new WebSocket(`wss://${HOST}:${this.port}/ws`, {
      rejectUnauthorized: false, // self-signed: the fingerprint is pinned instead
      ...(this.servername ? { servername: this.servername } : {}), // SNI, e.g. for an ACME certificate
      headers: extraHeaders,
      perMessageDeflate: false,
      ...(this.localAddress ? { localAddress: this.localAddress } : {}),
    });
    this.ws.on('message', (data, isBinary) => {
      if (isBinary) return;
      const env = JSON.parse(data.toString());
      this.messages.push(env);
      this.waiters = this.waiters.filter((w) => !w(env));
    });
    this.ws.on('close', (code, reason) => {
      this.closed = { code, reason: reason.toString() };
      for (const w of this.waiters) w(null);
      this.waiters = [];
    });
    this.ws.on('error', () => {});
    return new Promise((resolve, reject) => {
      this.ws.once('open', () => {
        this.fingerprint = fingerprintOf(this.ws._socket);
        resolve();
      });
      this.ws.once('unexpected-response', (_req, res) => reject(new Error(`HTTP ${res.statusCode}`)));
      this.ws.once('error', reject);
    }).then(() => this.waitFor((e) => e.t === 'server.hello'));
  }

  // Waits for the first envelope (already received or coming) that matches.
  waitFor(pred, timeoutMs = 5000) {
    const found = this.messages.find(pred);
    if (found) return Promise.resolve(found);
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`${this.nick}: timed out waiting`)), timeoutMs);
      this.waiters.push((env) => {
        if (env === null) {
          clearTimeout(timer);
          reject(new Error(`${this.nick}: connection closed while waiting`));
          return true;
        }
        if (!pred(env)) return false;
        clearTimeout(timer);
        resolve(env);
        return true;
      });
    });
  }
  waitType(type, pred = () => true) {
    return this.waitFor((e) => e.t === type && pred(e.d));
  }
  waitClosed(timeoutMs = 5000) {
    if (this.closed) return Promise.resolve(this.closed);
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`${this.nick}: not closed`)), timeoutMs);
      this.ws.once('close', () => {
        clearTimeout(timer);
        resolve(this.closed);
      });
    });
  }

  send(type, d, id = 0) {
    const env = { t: type };
    if (id) env.id = id;
    if (d !== undefined) env.d = d;
    this.ws.send(JSON.stringify(env));
  }

  async request(type, d) {
    const id = ++this.nextId;
    this.send(type, d, id);
    return this.waitFor((e) => (e.t === 'ok' || e.t === 'err') && e.id === id);
  }

  // The whole login; resolves with the reply to "hello".
  async login(extra = {}) {
    const hello = await this.connect();
    const nonce = hello.d.nonce;
    const message = `vorlane-auth-v1|${nonce}|${this.fingerprint.toLowerCase()}`;
    const sig = crypto.sign(null, Buffer.from(message), this.identity.privateKey);
    this.send('hello', {
      version: 1,
      client: 'vorlane-e2e',
      platform: process.platform,
      nick: this.nick,
      pubKey: this.identity.pubKey,
      sig: sig.toString('base64'),
      certFp: this.fingerprint,
      features: ['chatnonce1'],
      ...extra,
    }, 1);
    const reply = await this.waitFor((e) => (e.t === 'ok' || e.t === 'err') && e.id === 1);
    if (reply.t === 'ok') this.welcome = reply.d;
    return reply;
  }

  close() {
    if (this.ws && !this.closed) this.ws.terminate();
  }
}

// A lean session for load tests: keeps no history. Requests resolve with their
// reply; every event goes to onEvent as its raw text, unparsed (the server writes
// "t" first, so a prefix test tells the type).
export class LeanClient {
  constructor(port, nick, onEvent = null) {
    this.port = port;
    this.nick = nick;
    this.onEvent = onEvent;
    this.identity = newIdentity();
    this.pending = new Map();
    this.nextId = 1;
  }

  login() {
    return new Promise((resolve, reject) => {
      const ws = new WebSocket(`wss://${HOST}:${this.port}/ws`, { rejectUnauthorized: false, perMessageDeflate: false });
      this.ws = ws;
      ws.on('error', reject);
      ws.on('close', (code, reason) => {
        for (const p of this.pending.values()) p.reject(new Error(`closed ${code} ${reason}`));
        this.pending.clear();
        reject(new Error(`${this.nick}: closed ${code} ${reason}`));
      });
      ws.on('message', (data) => {
        const text = data.toString();
        if (!text.startsWith('{"t":"ok"') && !text.startsWith('{"t":"err"') && !text.startsWith('{"t":"server.hello"')) {
          if (this.onEvent) this.onEvent(text);
          return;
        }
        const env = JSON.parse(text);
        if (env.t === 'server.hello') {
          const fp = fingerprintOf(ws._socket);
          const msg = `vorlane-auth-v1|${env.d.nonce}|${fp}`;
          const sig = crypto.sign(null, Buffer.from(msg), this.identity.privateKey);
          ws.send(JSON.stringify({ t: 'hello', id: 1, d: {
            version: 1, client: 'vorlane-load', platform: process.platform, nick: this.nick,
            pubKey: this.identity.pubKey, sig: sig.toString('base64'), certFp: fp,
          } }));
          return;
        }
        if (env.id === 1) {
          if (env.t === 'ok') {
            this.welcome = env.d;
            resolve();
          } else {
            reject(new Error(`${this.nick}: login refused: ${JSON.stringify(env.d)}`));
          }
          return;
        }
        if (this.pending.has(env.id)) {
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

// A plain HTTPS GET with extra headers; resolves with { status, body }.
export function get(port, path, headers = {}) {
  return new Promise((resolve, reject) => {
    const req = https.get({ host: HOST, port, path, headers, rejectUnauthorized: false }, (res) => {
      let body = '';
      res.on('data', (c) => { body += c; });
      res.on('end', () => resolve({ status: res.statusCode, body }));
    });
    req.on('error', reject);
  });
}
