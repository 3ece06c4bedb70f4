// Chromium (Debian's, headless, driven by playwright-core) offering one video
// track from its fake camera, H.264 first when it can send it, as a browser
// sharing its screen does: the offer goes to the test, the answer comes back,
// and after the run the page's sender statistics are reported (frames,
// keyframes, the PLIs and NACKs it received, the codec it sent).
//
// Loopback only: no ICE servers, a fresh profile, background networking off.
import { messages, send, finish, fail, sleep } from './io.mjs';
import { withChromiumPage } from './chromium_page.mjs';

const PAGE = `<!doctype html><html><head><meta charset="utf-8"><title>interop</title></head>
<body><script>
window.offerVideo = async () => {
  const pc = new RTCPeerConnection({ iceServers: [] });
  window.pc = pc;
  const cam = await navigator.mediaDevices.getUserMedia({ video: { width: 640, height: 360, frameRate: 15 } });
  const track = cam.getVideoTracks()[0];
  const stream = new MediaStream([track]);
  const t = pc.addTransceiver(track, { direction: 'sendonly', streams: [stream] });
  const codecs = RTCRtpSender.getCapabilities('video').codecs;
  const h264 = codecs.filter((c) => c.mimeType === 'video/H264');
  if (h264.length) t.setCodecPreferences([...h264, ...codecs.filter((c) => c.mimeType !== 'video/H264')]);
  const gathered = new Promise((resolve) => {
    pc.onicegatheringstatechange = () => pc.iceGatheringState === 'complete' && resolve();
  });
  await pc.setLocalDescription(await pc.createOffer());
  if (pc.iceGatheringState !== 'complete') await gathered;
  return { offer: pc.localDescription.sdp, streamId: stream.id, trackId: track.id,
           h264: h264.map((c) => c.sdpFmtpLine || '') };
};
window.report = async () => {
  const out = { connectionState: window.pc.connectionState };
  const stats = await window.pc.getStats();
  stats.forEach((s) => {
    if (s.type === 'outbound-rtp' && s.kind === 'video') {
      out.outbound = { packetsSent: s.packetsSent, framesEncoded: s.framesEncoded, keyFramesEncoded: s.keyFramesEncoded,
                       pliCount: s.pliCount, firCount: s.firCount, nackCount: s.nackCount,
                       encoderImplementation: s.encoderImplementation };
      const codec = stats.get(s.codecId);
      if (codec) out.codec = { mimeType: codec.mimeType, payloadType: codec.payloadType, sdpFmtpLine: codec.sdpFmtpLine };
    }
  });
  return out;
};
</script></body></html>`;

async function main() {
  const next = messages();
  const request = await next();
  const result = await withChromiumPage(PAGE, async (page) => {
    send(await page.evaluate(() => window.offerVideo()));
    const { answer } = await next();
    await page.evaluate((sdp) => window.pc.setRemoteDescription({ type: 'answer', sdp }), answer);
    await page.waitForFunction(() => window.pc.connectionState === 'connected', null, { timeout: 15000 });
    await sleep(request.seconds ? request.seconds * 1000 : 3000);
    return page.evaluate(() => window.report());
  });
  finish(result);
}

main().catch(fail);
