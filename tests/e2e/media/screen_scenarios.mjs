// Screen sharing scenarios against the running server. Usage:
//   node screen_scenarios.mjs <port> <scenario>
// Exits 0 when the scenario held, 1 with the failed check otherwise, after
// printing one JSON line of figures.
import assert from 'node:assert/strict';
import { Client } from '../node/client.mjs';
import { withChromiumPage } from '../../interop/chromium_page.mjs';
import { ScreenClient, isKeyframe, sleep, until } from './screens.mjs';

const port = Number(process.argv[2]);
const scenario = process.argv[3];

const clients = [];
async function join(nick) {
  const c = new ScreenClient(port, nick);
  clients.push(c);
  const reply = await c.login();
  assert.equal(reply.t, 'ok', `${nick} login: ${JSON.stringify(reply.d)}`);
  assert.ok((reply.d.features || []).includes('screen1'), `${nick}: screen sharing was not granted`);
  return c;
}

// What one viewer received is one stream (one SSRC, payload type 102) whose
// sequence numbers run without a gap once it started, and every payload is one
// the publisher sent, unchanged.
function checkStream(viewer, publisher) {
  const r = viewer.received;
  assert.ok(r.length > 0, `${viewer.nick}: nothing received`);
  assert.equal(new Set(r.map((p) => p.ssrc)).size, 1, `${viewer.nick}: more than one SSRC`);
  const seqs = new Set();
  for (const p of r) {
    assert.equal(p.pt, 102, `${viewer.nick}: payload type ${p.pt}`);
    const sent = publisher.sent.get(p.payload.toString('hex', 1, 6));
    assert.ok(sent && sent.equals(p.payload), `${viewer.nick}: a payload that was not sent as it arrived`);
    seqs.add(p.seq);
  }
  const first = r[0].seq;
  const span = (r[r.length - 1].seq - first) & 0xffff;
  for (let i = 0; i <= span; i++) {
    assert.ok(seqs.has((first + i) & 0xffff), `${viewer.nick}: sequence number ${(first + i) & 0xffff} never arrived`);
  }
}

async function screensWithWerift() {
  const plain = new Client(port, 'Plain');
  clients.push(plain);
  assert.equal((await plain.login()).t, 'ok');
  const refused = await plain.request('screen.publish', { local: 1, kind: 'monitor', name: 'x', w: 2, h: 2, fps: 1, kbps: 0 });
  assert.equal(refused.t, 'err');
  assert.equal(refused.d.msg, 'screen sharing is not enabled for this session');

  const owner = await join('Owner');
  const viewer = await join('Viewer');
  // A share that never sends video: it expires after the server's 30 s for
  // its owner alone.
  const idle = await owner.publish('Idle');
  const id = await owner.publish();
  await owner.offerUp(id);
  owner.startSending();
  await until(() => viewer.events('screen.add', id).length === 1, 10000, 'screen.add');
  assert.equal(viewer.events('screen.add', id)[0].sid, owner.session);

  // The first viewer: a down offer, the stream, and a keyframe asked for.
  const plisBefore = owner.plisReceived;
  await viewer.watch([id]);
  await until(() => viewer.received.length >= 60, 15000, 'video at the viewer');
  assert.ok(owner.plisReceived > plisBefore, 'no keyframe request reached the publisher');
  await until(() => owner.events('screen.viewers', id).length > 0, 5000, 'screen.viewers');
  assert.deepEqual(owner.events('screen.viewers', id).at(-1).sids, [viewer.session]);

  // A lost packet comes back through a NACK.
  const lost = viewer.dropNext(2);
  await until(() => lost.every((s) => viewer.received.some((p) => p.seq === s)), 10000, 'the lost packets again');
  assert.ok(viewer.nacksSent > 0, 'the viewer sent no NACK');

  // A late viewer starts with a keyframe that a PLI asked for.
  await sleep(400);  // past the keyframe request throttle
  const late = await join('Late');
  assert.deepEqual(late.welcome.screens.map((s) => s.id), [id]);
  const plisBeforeLate = owner.plisReceived;
  await late.watch([id]);
  await until(() => late.received.some((p) => isKeyframe(p.payload)), 15000, 'a keyframe at the late viewer');
  assert.ok(owner.plisReceived > plisBeforeLate, 'the late viewer caused no keyframe request');

  await owner.stopSending();
  await sleep(300);
  checkStream(viewer, owner);
  checkStream(late, owner);

  await until(() => owner.events('screen.remove', idle).length === 1, 40000, 'the idle share to expire');
  assert.equal(owner.events('screen.remove', idle)[0].reason, 'no_media');
  for (const c of [viewer, late]) {
    assert.equal(c.screenEvents.filter((e) => e.d.id === idle).length, 0, `${c.nick} heard of the idle share`);
  }

  // The publisher leaves: everybody hears why.
  await owner.shutdown();
  await until(() => viewer.events('screen.remove', id).length === 1 && late.events('screen.remove', id).length === 1,
              10000, 'screen.remove');
  assert.equal(viewer.events('screen.remove', id)[0].reason, 'left');
  assert.deepEqual([...viewer.errors, ...late.errors], []);
  return { frames: owner.frames, keyframes: owner.keyframes, plis: owner.plisReceived,
           viewerPackets: viewer.received.length, latePackets: late.received.length, nacks: viewer.nacksSent };
}

// One Chromium page that shares its fake camera as a screen (H.264 first) on
// one connection and watches shares on another, as a desktop client does.
const PAGE = `<!doctype html><html><head><meta charset="utf-8"><title>screens</title></head>
<body><video id="v" autoplay muted playsinline></video><script>
const gathered = (pc) => new Promise((resolve) => {
  if (pc.iceGatheringState === 'complete') return resolve();
  pc.onicegatheringstatechange = () => pc.iceGatheringState === 'complete' && resolve();
});
window.offerShare = async () => {
  const pc = new RTCPeerConnection({ iceServers: [] });
  window.up = pc;
  const cam = await navigator.mediaDevices.getUserMedia({ video: { width: 640, height: 360, frameRate: 15 } });
  const track = cam.getVideoTracks()[0];
  const t = pc.addTransceiver(track, { direction: 'sendonly', streams: [new MediaStream([track])] });
  const codecs = RTCRtpSender.getCapabilities('video').codecs;
  t.setCodecPreferences([...codecs.filter((c) => c.mimeType === 'video/H264'),
                         ...codecs.filter((c) => c.mimeType !== 'video/H264')]);
  await pc.setLocalDescription(await pc.createOffer());
  await gathered(pc);
  return pc.localDescription.sdp;
};
window.upAnswer = (sdp) => window.up.setRemoteDescription({ type: 'answer', sdp });
window.answerDown = async (sdp) => {
  if (!window.down) {
    window.down = new RTCPeerConnection({ iceServers: [] });
    window.down.ontrack = (e) => { document.getElementById('v').srcObject = new MediaStream([e.track]); };
  }
  await window.down.setRemoteDescription({ type: 'offer', sdp });
  await window.down.setLocalDescription(await window.down.createAnswer());
  await gathered(window.down);
  return window.down.localDescription.sdp;
};
window.report = async () => {
  const out = {};
  for (const [name, pc] of [['up', window.up], ['down', window.down]]) {
    if (!pc) continue;
    const stats = await pc.getStats();
    stats.forEach((s) => {
      if (s.kind !== 'video') return;
      if (s.type === 'outbound-rtp') {
        out.up = { state: pc.connectionState, packetsSent: s.packetsSent, framesEncoded: s.framesEncoded,
                   keyFramesEncoded: s.keyFramesEncoded, pliCount: s.pliCount, nackCount: s.nackCount,
                   codec: (stats.get(s.codecId) || {}).mimeType };
      } else if (s.type === 'inbound-rtp') {
        out.down = { state: pc.connectionState, packetsReceived: s.packetsReceived, packetsLost: s.packetsLost,
                     framesDecoded: s.framesDecoded, keyFramesDecoded: s.keyFramesDecoded, pliCount: s.pliCount,
                     nackCount: s.nackCount, freezeCount: s.freezeCount, codec: (stats.get(s.codecId) || {}).mimeType };
      }
    });
  }
  return out;
};
</script></body></html>`;

// The client tells the server which share a track carries by its track id:
// the page's own track id is replaced in the text sent to the server.
function withTrackId(sdp, trackId) {
  return sdp.replace(/^(a=msid:\S+) \S+/gm, `$1 ${trackId}`).replace(/^(a=ssrc:\d+ msid:\S+) \S+/gm, `$1 ${trackId}`);
}

class PageViewer extends ScreenClient {
  constructor(page, nick) {
    super(port, nick);
    this.page = page;
  }
  async answerDown(offer) {
    const sdp = await this.page.evaluate((s) => window.answerDown(s), offer.sdp);
    await this.ok('video.down.answer', { gen: offer.gen, type: 'answer', sdp });
  }
}

// Chromium shares; Chromium and werift watch. Chromium must decode frames,
// werift must receive one continuous stream that starts on a keyframe.
async function screensWithChromium() {
  return withChromiumPage(PAGE, async (page) => {
    const owner = await join('ChromeOwner');
    const viewer = await join('Werift');
    const chrome = new PageViewer(page, 'ChromeViewer');
    clients.push(chrome);
    assert.equal((await chrome.login()).t, 'ok');

    const id = await owner.publish();
    const offer = await page.evaluate(() => window.offerShare());
    const answer = await owner.ok('video.up.offer', { type: 'offer', sdp: withTrackId(offer, `s${id}`) });
    await page.evaluate((sdp) => window.upAnswer(sdp), answer.sdp);
    await until(() => viewer.events('screen.add', id).length === 1, 20000, 'screen.add');

    await chrome.watch([id]);
    await viewer.watch([id]);
    let report = {};
    await until(async () => {
      report = await page.evaluate(() => window.report());
      return report.down && report.down.framesDecoded >= 30;
    }, 30000, 'frames decoded by the Chromium viewer');
    await until(() => viewer.received.length >= 100, 15000, 'video at the werift viewer');
    assert.ok(viewer.received.some((p) => isKeyframe(p.payload)), 'the werift viewer got no keyframe');
    const r = viewer.received;
    const span = (r[r.length - 1].seq - r[0].seq) & 0xffff;
    const seqs = new Set(r.map((p) => p.seq));
    assert.equal(seqs.size, span + 1, `werift viewer: ${span + 1 - seqs.size} sequence numbers missing`);
    assert.equal(report.up.codec, 'video/H264', `Chromium sent ${report.up.codec}`);
    assert.equal(report.down.codec, 'video/H264');
    return { chromium: report, weriftPackets: r.length };
  });
}

const scenarios = { werift: screensWithWerift, chromium: screensWithChromium };

async function main() {
  const run = scenarios[scenario];
  if (!run) throw new Error(`unknown scenario ${scenario}`);
  const figures = await run();
  process.stdout.write(JSON.stringify({ ok: true, ...figures }) + '\n');
}

main().then(
  async () => {
    await Promise.all(clients.map((c) => (c.shutdown ? c.shutdown() : c.close())));
    process.exit(0);
  },
  (err) => {
    process.stdout.write(`${err.stack || err}\n`);
    process.exit(1);
  },
);
