// One user with a real WebRTC stack: libwebrtc in Node (@roamhq/wrtc) or
// headless Chromium. It logs in, answers the server's offer, sends a tone (or
// Chromium's fake microphone beeps) and stays until getStats shows that it
// hears somebody else's audio, then a little longer so that the other side
// hears it too, and prints one JSON line with what it measured.
// Usage: node hear.mjs <port> <wrtc|chromium> <udp|tcp> <nick>
// With "tcp" the offer's UDP candidates are removed, as if UDP were blocked,
// so that the connection must use the offered ICE-TCP candidate.
//
// Loopback only: no ICE servers; the offer carries loopback candidates only;
// Chromium runs on a fresh profile with background networking off, its page
// served from 127.0.0.1.
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { Client } from '../node/client.mjs';
import { CHROMIUM_FLAGS } from '../../interop/chromium_flags.mjs';

const require = createRequire(new URL('../../interop/package.json', import.meta.url));

const [port, kind, transport, nick] = [Number(process.argv[2]), process.argv[3], process.argv[4], process.argv[5]];
const HEAR_TIMEOUT_MS = 40000;
const LINGER_MS = 3000;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Ends the process at once after the report: @roamhq/wrtc crashes in its exit
// handlers once audio has flowed.
function report(result, code) {
  process.stdout.write(JSON.stringify(result) + '\n', () => process.exit(code));
}

function onlyTcpCandidates(sdp) {
  return sdp.split(/(?<=\n)/).filter((l) => !/^a=candidate:\S+ \d+ udp /i.test(l)).join('');
}

// libwebrtc and Chromium do not know our extension and leave it out of their
// answers; the server then sends no audio. Added to the text sent to the
// server (not to the local description), it makes the server send packets
// with an extension id the client simply ignores.
function withAudioMeta(answer, offer) {
  const line = (offer.match(/^a=extmap:\d+ urn:vorlane:audio-meta:1\r?$/m) || [])[0];
  if (!line || answer.includes('urn:vorlane:audio-meta:1')) return answer;
  return answer.replace(/^(a=mid:\S+\r?\n)/m, `$1${line.replace(/\r$/, '')}\r\n`);
}

function candidatePorts(sdp, proto) {
  const re = new RegExp(`^a=candidate:\\S+ \\d+ ${proto} \\d+ \\S+ (\\d+) typ`, 'gim');
  return [...sdp.matchAll(re)].map((m) => Number(m[1]));
}

function summarise(stats) {
  const out = {};
  const byId = new Map();
  stats.forEach((s) => byId.set(s.id, s));
  let pairId;
  stats.forEach((s) => {
    if (s.type === 'inbound-rtp' && s.kind === 'audio') {
      out.inbound = { packetsReceived: s.packetsReceived, packetsLost: s.packetsLost, audioLevel: s.audioLevel,
                      totalAudioEnergy: s.totalAudioEnergy };
    } else if (s.type === 'outbound-rtp' && s.kind === 'audio') {
      out.outbound = { packetsSent: s.packetsSent };
    } else if (s.type === 'transport' && s.selectedCandidatePairId) {
      pairId = s.selectedCandidatePairId;
    } else if (s.type === 'candidate-pair' && s.nominated && s.state === 'succeeded' && !pairId) {
      pairId = s.id;
    }
  });
  const pair = pairId && byId.get(pairId);
  if (pair) {
    const local = byId.get(pair.localCandidateId);
    const remote = byId.get(pair.remoteCandidateId);
    out.pair = { localProtocol: local && local.protocol, remoteProtocol: remote && remote.protocol,
                 remoteAddress: remote && (remote.address || remote.ip), remotePort: remote && remote.port };
  }
  return out;
}

const heard = (s) => s.inbound && s.inbound.packetsReceived > 50 && s.inbound.totalAudioEnergy > 0.001;

// --- libwebrtc in Node ------------------------------------------------------
async function wrtcPeer(signal) {
  const { RTCPeerConnection, nonstandard } = require('@roamhq/wrtc');
  const pc = new RTCPeerConnection({ iceServers: [] });
  const source = new nonstandard.RTCAudioSource();
  const sinkStats = { frames: 0, loudFrames: 0 };
  pc.ontrack = (event) => {
    const sink = new nonstandard.RTCAudioSink(event.track);
    sink.ondata = (data) => {
      sinkStats.frames++;
      if (data.samples.some((s) => Math.abs(s) > 1000)) sinkStats.loudFrames++;
    };
  };
  // Candidates are trickled through "rtc.candidate", the last one empty;
  // only loopback ones, since the server is told to use nothing else.
  pc.onicecandidate = (e) => {
    const c = e.candidate;
    if (!c) signal.candidate({ candidate: '' });
    else if (/ (127\.0\.0\.1|::1) \d+ typ /.test(c.candidate)) {
      signal.candidate({ candidate: c.candidate, sdpMid: c.sdpMid, sdpMLineIndex: c.sdpMLineIndex });
    }
  };
  const offer = await signal.offer();
  await pc.setRemoteDescription({ type: 'offer', sdp: offer });
  const transceiver = pc.getTransceivers()[0];
  await transceiver.sender.replaceTrack(source.createTrack());
  transceiver.direction = 'sendrecv';
  const answer = await pc.createAnswer();
  await pc.setLocalDescription(answer);
  await signal.answer(pc.localDescription.sdp);

  // 10 ms frames of a 440 Hz tone, mono, 48 kHz.
  const rate = 48000;
  const frame = rate / 100;
  let phase = 0;
  const timer = setInterval(() => {
    const samples = new Int16Array(frame);
    for (let i = 0; i < frame; i++) samples[i] = Math.round(8000 * Math.sin((2 * Math.PI * 440 * (phase + i)) / rate));
    phase += frame;
    source.onData({ samples, sampleRate: rate, bitsPerSample: 16, channelCount: 1, numberOfFrames: frame });
  }, 10);
  return {
    state: () => pc.connectionState,
    stats: async () => ({ ...summarise(await pc.getStats()), sink: { ...sinkStats } }),
    stop: async () => clearInterval(timer),
  };
}

// --- Chromium -----------------------------------------------------------------
const PAGE = `<!doctype html><html><head><meta charset="utf-8"><title>voice</title></head>
<body><audio id="out" autoplay></audio><script>
window.answerOffer = async (offer) => {
  const pc = new RTCPeerConnection({ iceServers: [] });
  window.pc = pc;
  pc.ontrack = (e) => { document.getElementById('out').srcObject = new MediaStream([e.track]); };
  const mic = await navigator.mediaDevices.getUserMedia({ audio: true });
  await pc.setRemoteDescription({ type: 'offer', sdp: offer });
  const t = pc.getTransceivers()[0];
  await t.sender.replaceTrack(mic.getAudioTracks()[0]);
  t.direction = 'sendrecv';
  await pc.setLocalDescription(await pc.createAnswer());
  // The whole answer at once, its candidates included (no trickle).
  if (pc.iceGatheringState !== 'complete') {
    await new Promise((resolve) => {
      pc.addEventListener('icegatheringstatechange', () => pc.iceGatheringState === 'complete' && resolve());
      setTimeout(resolve, 3000);
    });
  }
  return pc.localDescription.sdp;
};
window.rawStats = async () => {
  const list = [];
  (await window.pc.getStats()).forEach((s) => list.push(s));
  return list;
};
</script></body></html>`;

async function chromiumPeer(signal) {
  const { chromium } = require('playwright-core');
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'content-type': 'text/html' });
    res.end(PAGE);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'vorlane-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_FLAGS,
  });
  const cleanup = async () => {
    await context.close().catch(() => {});
    server.close();
    fs.rmSync(profile, { recursive: true, force: true });
  };
  try {
    const page = context.pages()[0] || (await context.newPage());
    await page.goto(`http://127.0.0.1:${server.address().port}/`);
    const offer = await signal.offer();
    const answer = await page.evaluate((o) => window.answerOffer(o), offer);
    await signal.answer(answer);
    return {
      state: () => page.evaluate(() => window.pc.connectionState),
      stats: async () => {
        const list = await page.evaluate(() => window.rawStats());
        return summarise({ forEach: (f) => list.forEach(f) });
      },
      stop: cleanup,
    };
  } catch (err) {
    await cleanup();
    throw err;
  }
}

// --- the user -------------------------------------------------------------------
async function main() {
  const client = new Client(port, nick);
  const login = await client.login();
  if (login.t !== 'ok') throw new Error(`login: ${JSON.stringify(login.d)}`);
  const result = { session: client.welcome.session, candidateErrors: [] };
  const signal = {
    offer: async () => {
      const env = await client.waitType('rtc.offer', () => true);
      result.offerUdpPorts = candidatePorts(env.d.sdp, 'udp');
      result.offerTcpPorts = candidatePorts(env.d.sdp, 'tcp');
      signal.sdp = transport === 'tcp' ? onlyTcpCandidates(env.d.sdp) : env.d.sdp;
      return signal.sdp;
    },
    answer: async (sdp) => {
      // With UDP "blocked" the server learns no UDP candidate of ours either.
      const mine = transport === 'tcp' ? onlyTcpCandidates(sdp) : sdp;
      const reply = await client.request('rtc.answer', { type: 'answer', sdp: withAudioMeta(mine, signal.sdp) });
      if (reply.t !== 'ok') throw new Error(`rtc.answer: ${JSON.stringify(reply.d)}`);
    },
    candidate: (c) => {
      if (transport === 'tcp' && / udp /i.test(c.candidate)) return;
      client.request('rtc.candidate', c).then((reply) => {
        if (reply.t !== 'ok') result.candidateErrors.push(reply.d);
      }, () => {});
    },
  };
  const peer = kind === 'chromium' ? await chromiumPeer(signal) : await wrtcPeer(signal);
  try {
    const end = Date.now() + HEAR_TIMEOUT_MS;
    let stats = {};
    while (Date.now() < end) {
      stats = await peer.stats();
      if (heard(stats)) break;
      await sleep(250);
    }
    result.heard = heard(stats);
    await sleep(LINGER_MS);
    Object.assign(result, await peer.stats());
    result.connectionState = await peer.state();
    result.offers = client.messages.filter((m) => m.t === 'rtc.offer').length;
  } finally {
    await peer.stop();
  }
  report(result, 0);
}

main().catch((err) => report({ error: String(err && err.stack ? err.stack : err) }, 1));
