// Chromium (Debian's, headless, driven by playwright-core) on both ends of a
// forwarded video stream: one connection offers its fake camera, H.264 first,
// to the test; a second connection answers the test's offer and receives that
// video back through the test. After the run the receiving connection's
// statistics are reported: frames decoded, freezes, the PLIs and NACKs it sent.
//
// Loopback only: no ICE servers, a fresh profile, background networking off.
import { messages, send, finish, fail, sleep } from './io.mjs';
import { withChromiumPage } from './chromium_page.mjs';

const PAGE = `<!doctype html><html><head><meta charset="utf-8"><title>relay</title></head>
<body><script>
async function complete(pc) {
  if (pc.iceGatheringState === 'complete') return pc.localDescription.sdp;
  await new Promise((resolve) => {
    pc.onicegatheringstatechange = () => pc.iceGatheringState === 'complete' && resolve();
  });
  return pc.localDescription.sdp;
}
window.offerVideo = async () => {
  const pc = new RTCPeerConnection({ iceServers: [] });
  window.up = pc;
  const cam = await navigator.mediaDevices.getUserMedia({ video: { width: 640, height: 360, frameRate: 30 } });
  const track = cam.getVideoTracks()[0];
  const t = pc.addTransceiver(track, { direction: 'sendonly', streams: [new MediaStream([track])] });
  const codecs = RTCRtpSender.getCapabilities('video').codecs;
  const h264 = codecs.filter((c) => c.mimeType === 'video/H264');
  t.setCodecPreferences([...h264, ...codecs.filter((c) => c.mimeType !== 'video/H264')]);
  await pc.setLocalDescription(await pc.createOffer());
  return complete(pc);
};
window.answerView = async (offer) => {
  const pc = new RTCPeerConnection({ iceServers: [] });
  window.down = pc;
  await pc.setRemoteDescription({ type: 'offer', sdp: offer });
  await pc.setLocalDescription(await pc.createAnswer());
  return complete(pc);
};
window.report = async () => {
  const out = { up: window.up.connectionState, down: window.down.connectionState };
  (await window.down.getStats()).forEach((s) => {
    if (s.type === 'inbound-rtp' && s.kind === 'video') {
      out.inbound = { packetsReceived: s.packetsReceived, packetsLost: s.packetsLost, framesReceived: s.framesReceived,
                      framesDecoded: s.framesDecoded, keyFramesDecoded: s.keyFramesDecoded, framesDropped: s.framesDropped,
                      freezeCount: s.freezeCount, totalFreezesDuration: s.totalFreezesDuration,
                      pliCount: s.pliCount, firCount: s.firCount, nackCount: s.nackCount, decoderImplementation: s.decoderImplementation };
    }
  });
  (await window.up.getStats()).forEach((s) => {
    if (s.type === 'outbound-rtp' && s.kind === 'video') {
      out.outbound = { framesEncoded: s.framesEncoded, keyFramesEncoded: s.keyFramesEncoded, pliCount: s.pliCount,
                       encoderImplementation: s.encoderImplementation };
    }
  });
  return out;
};
</script></body></html>`;

async function main() {
  const next = messages();
  const request = await next();
  const result = await withChromiumPage(PAGE, async (page) => {
    send({ offer: await page.evaluate(() => window.offerVideo()) });
    const { answer } = await next();
    await page.evaluate((sdp) => window.up.setRemoteDescription({ type: 'answer', sdp }), answer);
    const { viewOffer } = await next();
    send({ viewAnswer: await page.evaluate((sdp) => window.answerView(sdp), viewOffer) });
    await page.waitForFunction(() => window.down.connectionState === 'connected', null, { timeout: 15000 });
    await sleep(request.seconds ? request.seconds * 1000 : 5000);
    return page.evaluate(() => window.report());
  });
  finish(result);
}

main().catch(fail);
