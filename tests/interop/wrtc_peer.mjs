// libwebrtc (through @roamhq/wrtc) answering our offer: it sends a 440 Hz tone
// through a real Opus encoder, plays back what comes in, and reports what
// getStats measured. Loopback only: no ICE servers, and the offer carries
// loopback candidates only.
import wrtc from '@roamhq/wrtc';
import { readRequest, send, finish, fail, sleep, waitFor, withSetup } from './io.mjs';

const { RTCPeerConnection, nonstandard } = wrtc;

async function main() {
  const request = await readRequest();
  const pc = new RTCPeerConnection({ iceServers: [] });
  const source = new nonstandard.RTCAudioSource();
  const track = source.createTrack();

  let sinkFrames = 0;
  let loudFrames = 0;
  pc.ontrack = (event) => {
    const sink = new nonstandard.RTCAudioSink(event.track);
    sink.ondata = (data) => {
      sinkFrames++;
      if (data.samples.some((s) => Math.abs(s) > 1000)) loudFrames++;
    };
  };

  await pc.setRemoteDescription({ type: 'offer', sdp: request.offer });
  const transceiver = pc.getTransceivers()[0];
  await transceiver.sender.replaceTrack(track);
  transceiver.direction = 'sendrecv';
  const answer = await pc.createAnswer();
  await pc.setLocalDescription({ type: 'answer', sdp: withSetup(answer.sdp, request.setup) });
  send({ answer: pc.localDescription.sdp });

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

  await waitFor(() => pc.connectionState === 'connected', 10000, 'connected');
  await sleep(request.seconds ? request.seconds * 1000 : 3000);
  clearInterval(timer);

  const stats = await pc.getStats();
  const result = { connectionState: pc.connectionState, sinkFrames, loudFrames };
  stats.forEach((s) => {
    if (s.type === 'inbound-rtp' && s.kind === 'audio') {
      result.inbound = { packetsReceived: s.packetsReceived, bytesReceived: s.bytesReceived, packetsLost: s.packetsLost,
                         jitter: s.jitter, audioLevel: s.audioLevel, totalAudioEnergy: s.totalAudioEnergy };
    } else if (s.type === 'outbound-rtp' && s.kind === 'audio') {
      result.outbound = { packetsSent: s.packetsSent, bytesSent: s.bytesSent };
    } else if (s.type === 'remote-inbound-rtp') {
      result.remoteInbound = { packetsLost: s.packetsLost, roundTripTime: s.roundTripTime, jitter: s.jitter };
    } else if (s.type === 'remote-outbound-rtp') {
      result.remoteOutbound = { packetsSent: s.packetsSent, bytesSent: s.bytesSent };
    } else if (s.type === 'candidate-pair' && s.nominated) {
      result.pair = { state: s.state };
    }
  });
  finish(result);
}

main().catch(fail);
