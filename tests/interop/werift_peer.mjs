// werift answering our offer: it sends raw RTP carrying the upstream form of
// our header extension, and checks every packet that comes back: the payload
// it sent, our 11-byte extension naming the speaker and the original sequence
// number and timestamp, and gapless sequence numbers.
//
// Loopback only: werift comes from werift_loopback.mjs.
import { readRequest, send, finish, fail, sleep, waitFor, withSetup } from './io.mjs';
import werift from './werift_loopback.mjs';

const { RTCPeerConnection, RTCRtpCodecParameters, RTCRtpHeaderExtensionParameters, MediaStreamTrack, RtpHeader, RtpPacket } =
  werift;

const META = 'urn:vorlane:audio-meta:1';
const SPEAKER = 7;

async function main() {
  const request = await readRequest();
  const metaId = Number((request.offer.match(/a=extmap:(\d+) urn:vorlane:audio-meta:1/) || [])[1]);
  const pc = new RTCPeerConnection({
    iceServers: [],
    iceAdditionalHostAddresses: ['127.0.0.1'],
    iceUseIpv6: false,
    iceUseTcp: true,
    codecs: {
      audio: [new RTCRtpCodecParameters({ mimeType: 'audio/opus', clockRate: 48000, channels: 2, payloadType: 111 })],
      video: [],
    },
    headerExtensions: { audio: [new RTCRtpHeaderExtensionParameters({ id: metaId, uri: META })], video: [] },
  });

  const sent = new Map(); // wire sequence number -> { timestamp, payload }
  const result = { received: 0, extensionOk: 0, payloadOk: 0, gaps: 0, ssrcs: [] };
  let lastSeq;
  pc.onTrack.subscribe((track) => {
    track.onReceiveRtp.subscribe((rtp) => {
      const h = rtp.header;
      result.received++;
      if (!result.ssrcs.includes(h.ssrc)) result.ssrcs.push(h.ssrc);
      if (lastSeq !== undefined && h.sequenceNumber !== ((lastSeq + 1) & 0xffff)) result.gaps++;
      lastSeq = h.sequenceNumber;
      const ext = h.extensions.find((e) => e.id === metaId);
      if (!ext || ext.payload.length !== 11) return;
      const p = ext.payload;
      const seq = p.readUInt16BE(5);
      const original = sent.get(seq);
      if (p[0] === 0x02 && p.readUInt32BE(1) === SPEAKER && original && p.readUInt32BE(7) === original.timestamp) {
        result.extensionOk++;
        if (Buffer.compare(rtp.payload, original.payload) === 0) result.payloadOk++;
      }
    });
  });

  await pc.setRemoteDescription({ type: 'offer', sdp: request.offer });
  const transceiver = pc.getTransceivers()[0];
  const track = new MediaStreamTrack({ kind: 'audio' });
  transceiver.sender.replaceTrack(track);
  transceiver.setDirection('sendrecv');
  const answer = await pc.createAnswer();
  await pc.setLocalDescription({ type: 'answer', sdp: withSetup(answer.sdp, request.setup) });
  send({ answer: pc.localDescription.sdp });

  await waitFor(() => pc.connectionState === 'connected', 10000, 'connected');
  const count = request.packets || 100;
  for (let i = 0; i < count; i++) {
    const payload = Buffer.alloc(40, i & 0xff);
    payload[0] = 0xfc;
    const header = new RtpHeader({
      payloadType: 111,
      sequenceNumber: i,
      timestamp: i * 960,
      marker: false,
      extensions: [{ id: metaId, payload: Buffer.from([0x02, 0x05]) }],
    });
    const packet = new RtpPacket(header, payload);
    await transceiver.sender.sendRtp(packet);
    // The sender moved the header to its own numbering: that is what we see.
    sent.set(packet.header.sequenceNumber, { timestamp: packet.header.timestamp, payload });
    await sleep(10);
  }
  result.sent = count;
  await waitFor(() => result.received >= count, 5000, 'the echo').catch(() => {});
  result.connectionState = pc.connectionState;
  finish(result);
}

main().catch(fail);
