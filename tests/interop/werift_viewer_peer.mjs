// werift as a viewer of one H.264 video stream: it answers our offer of a
// sendonly video section, asks for lost packets with NACKs as its receiver
// does, and reports which sequence numbers arrived.
//
// Loopback only: werift comes from werift_loopback.mjs.
import { readRequest, send, finish, fail, sleep, waitFor } from './io.mjs';
import werift from './werift_loopback.mjs';

const { RTCPeerConnection, RTCRtpCodecParameters } = werift;

async function main() {
  const request = await readRequest();
  const pc = new RTCPeerConnection({
    iceServers: [],
    iceAdditionalHostAddresses: ['127.0.0.1'],
    iceUseIpv6: false,
    iceUseTcp: true,
    codecs: {
      audio: [],
      video: [
        new RTCRtpCodecParameters({
          mimeType: 'video/H264',
          clockRate: 90000,
          payloadType: 102,
          parameters: 'level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f',
          rtcpFeedback: [{ type: 'nack' }, { type: 'nack', parameter: 'pli' }],
        }),
      ],
    },
  });
  const seen = new Set();
  pc.onTrack.subscribe((track) => {
    track.onReceiveRtp.subscribe((rtp) => seen.add(rtp.header.sequenceNumber));
  });
  await pc.setRemoteDescription({ type: 'offer', sdp: request.offer });
  const answer = await pc.createAnswer();
  await pc.setLocalDescription(answer);
  send({ answer: pc.localDescription.sdp });
  await waitFor(() => pc.connectionState === 'connected', 10000, 'connected');
  const want = request.sequences || [];
  await waitFor(() => want.every((s) => seen.has(s)), 10000, 'every packet').catch(() => {});
  await sleep(200);
  finish({ connectionState: pc.connectionState, received: [...seen].sort((a, b) => a - b) });
}

main().catch(fail);
