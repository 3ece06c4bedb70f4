// Chromium (Debian's, headless, driven by playwright-core) answering our
// offer from a page served on 127.0.0.1: the fake microphone's beeps go up,
// our echo comes back and is played, and the page's getStats is reported.
//
// Loopback only: no ICE servers, a fresh profile, background networking off.
import { readRequest, send, finish, fail, sleep } from './io.mjs';
import { withChromiumPage } from './chromium_page.mjs';


const PAGE = `<!doctype html><html><head><meta charset="utf-8"><title>interop</title></head>
<body><audio id="out" autoplay></audio><script>
window.answerOffer = async (offer, setup) => {
  const pc = new RTCPeerConnection({ iceServers: [] });
  window.pc = pc;
  pc.ontrack = (e) => { document.getElementById('out').srcObject = new MediaStream([e.track]); };
  const mic = await navigator.mediaDevices.getUserMedia({ audio: true });
  await pc.setRemoteDescription({ type: 'offer', sdp: offer });
  const t = pc.getTransceivers()[0];
  await t.sender.replaceTrack(mic.getAudioTracks()[0]);
  t.direction = 'sendrecv';
  const answer = await pc.createAnswer();
  const sdp = setup ? answer.sdp.replace(/a=setup:(active|passive)/g, 'a=setup:' + setup) : answer.sdp;
  await pc.setLocalDescription({ type: 'answer', sdp });
  return pc.localDescription.sdp;
};
window.report = async () => {
  const out = { connectionState: window.pc.connectionState };
  (await window.pc.getStats()).forEach((s) => {
    if (s.type === 'inbound-rtp' && s.kind === 'audio') out.inbound = { packetsReceived: s.packetsReceived, packetsLost: s.packetsLost, jitter: s.jitter, audioLevel: s.audioLevel, totalAudioEnergy: s.totalAudioEnergy };
    if (s.type === 'outbound-rtp' && s.kind === 'audio') out.outbound = { packetsSent: s.packetsSent };
    if (s.type === 'remote-inbound-rtp') out.remoteInbound = { packetsLost: s.packetsLost, roundTripTime: s.roundTripTime };
  });
  return out;
};
</script></body></html>`;

async function main() {
  const request = await readRequest();
  const result = await withChromiumPage(PAGE, async (page) => {
    const answer = await page.evaluate(([offer, setup]) => window.answerOffer(offer, setup), [request.offer, request.setup]);
    send({ answer });
    await page.waitForFunction(() => window.pc.connectionState === 'connected', null, { timeout: 15000 });
    await sleep(request.seconds ? request.seconds * 1000 : 3000);
    return page.evaluate(() => window.report());
  });
  finish(result);
}

main().catch(fail);
