// The line protocol between a test and its Node peer: the test writes one JSON
// object (the offer and the options) to standard input; the peer writes JSON
// objects, one per line, to standard output ({answer}, then {result} or {error}).
import readline from 'node:readline';

export function readRequest() {
  return new Promise((resolve, reject) => {
    const rl = readline.createInterface({ input: process.stdin });
    const closed = () => reject(new Error('standard input closed before the request'));
    rl.once('close', closed);
    rl.once('line', (line) => {
      rl.off('close', closed);
      rl.close();
      try {
        resolve(JSON.parse(line));
      } catch (err) {
        reject(err);
      }
    });
  });
}

// For peers that talk more than once: each call resolves with the next JSON
// object the test wrote.
export function messages() {
  const lines = readline.createInterface({ input: process.stdin })[Symbol.asyncIterator]();
  return async () => {
    const { value, done } = await lines.next();
    if (done) throw new Error('standard input closed');
    return JSON.parse(value);
  };
}

export function send(message) {
  process.stdout.write(JSON.stringify(message) + '\n');
}

// Reports the result and ends the process at once: @roamhq/wrtc crashes in its
// exit handlers once audio has flowed, so nothing may run after this.
export function finish(result) {
  process.stdout.write(JSON.stringify({ result }) + '\n', () => process.exit(0));
}

export function fail(err) {
  process.stdout.write(JSON.stringify({ error: String(err && err.stack ? err.stack : err) }) + '\n', () => process.exit(1));
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Waits until check() holds, polling, for at most ms.
export async function waitFor(check, ms, what) {
  const end = Date.now() + ms;
  for (;;) {
    if (await check()) return;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(20);
  }
}

// The answer with its setup attribute changed, so that the DTLS roles swap.
export function withSetup(sdp, setup) {
  return setup ? sdp.replace(/a=setup:(active|passive)/g, `a=setup:${setup}`) : sdp;
}
