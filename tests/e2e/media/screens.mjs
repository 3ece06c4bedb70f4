// Screen sharing clients on werift. A publisher announces a share, offers its
// H.264 track (track id "s<share id>") on its video up connection and sends
// synthetic frames; every payload carries a counter, so a viewer can check that
// what it receives is exactly what was sent. A viewer answers each
// "video.down.offer" on its video down connection and records every packet.
//
// werift comes fenced in to loopback from werift.mjs.
import { Client } from '../node/client.mjs';
import { werift, sleep, until } from './werift.mjs';

export { sleep, until };

const H264_FMTP = 'level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f';

function videoPeer() {
  return new werift.RTCPeerConnection({
    iceServers: [],
    iceAdditionalHostAddresses: ['127.0.0.1'],
    iceUseIpv6: false,
    iceUseIpv4: true,
    codecs: {
      audio: [],
      video: [
        new werift.RTCRtpCodecParameters({
          mimeType: 'video/H264',
          clockRate: 90000,
          payloadType: 102,
          parameters: H264_FMTP,
          rtcpFeedback: [{ type: 'nack' }, { type: 'nack', parameter: 'pli' }],
        }),
      ],
    },
  });
}

async function gathered(pc) {
  await until(() => pc.iceGatheringState === 'complete', 10000, 'ICE gathering');
  return pc.localDescription.sdp;
}

// Sequence numbers a viewer's receiver loses once on arrival (as if the
// network dropped them), so that its NACKs have something to ask for.
const dropOnce = new Map();  // receiver -> Set of sequence numbers
const handleRTP = werift.RTCRtpReceiver.prototype.handleRTP;
werift.RTCRtpReceiver.prototype.handleRTP = function (packet, ...rest) {
  const drop = dropOnce.get(this);
  if (drop && drop.delete(packet.header.sequenceNumber)) return;
  return handleRTP.call(this, packet, ...rest);
};

// A NAL unit of one packet: an IDR slice (type 5) for a keyframe, else a
// non-IDR slice (type 1); the rest of the bytes identify the packet.
export function nal(frame, part, key, size = 900) {
  const p = Buffer.alloc(size);
  p[0] = key ? 0x65 : 0x41;
  p.writeUInt32BE(frame, 1);
  p[5] = part;
  for (let i = 6; i < size; i++) p[i] = (frame * 13 + part * 7 + i) & 0xff;
  return p;
}
// Whether an H.264 packet carries (the start of) a keyframe: an IDR slice or a
// sequence parameter set, alone, first in an aggregate (STAP-A) or as the first
// fragment (FU-A).
export function isKeyframe(p) {
  const type = p[0] & 0x1f;
  if (type === 24) return p.length > 3 && [5, 7].includes(p[3] & 0x1f);
  if (type === 28) return p.length > 1 && (p[1] & 0x80) !== 0 && (p[1] & 0x1f) === 5;
  return type === 5 || type === 7;
}

export class ScreenClient extends Client {
  constructor(port, nick, identity) {
    super(port, nick, identity);
    this.screenEvents = [];
    this.downOffers = [];
    this.received = [];
    this.receivedCount = 0;
    this.countOnly = false;  // count what arrives instead of keeping it (long runs)
    this.errors = [];
    this.offerChain = Promise.resolve();
    this.waiters.push((env) => {
      if (!env) return false;
      if (env.t.startsWith('screen.')) this.screenEvents.push(env);
      if (env.t === 'video.down.offer') {
        this.downOffers.push(env.d);
        this.offerChain = this.offerChain.then(() => this.answerDown(env.d)).catch((err) => {
          this.errors.push(String(err));
        });
      }
      return false;
    });
  }

  login() {
    return super.login({ features: ['chatnonce1', 'screen1'] });
  }

  get session() {
    return this.welcome.session;
  }

  events(type, id) {
    return this.screenEvents.filter((e) => e.t === type && (id === undefined || e.d.id === id)).map((e) => e.d);
  }

  async ok(type, d) {
    const reply = await this.request(type, d);
    if (reply.t !== 'ok') throw new Error(`${this.nick}: ${type} refused: ${JSON.stringify(reply.d)}`);
    return reply.d;
  }

  // --- publishing ---

  async publish(name = 'Screen 1') {
    const { id } = await this.ok('screen.publish', { local: 1, kind: 'monitor', name, w: 1280, h: 720, fps: 30, kbps: 2500 });
    return id;
  }

  // Offers one sending video section for the share on a new up connection.
  async offerUp(share) {
    const pc = videoPeer();
    this.up = pc;
    const t = pc.addTransceiver('video', { direction: 'sendonly' });
    t.sender.trackId = `s${share}`;
    t.sender.streamIds = [`vorlane-screen-${this.session}`];
    this.upSender = t.sender;
    await pc.setLocalDescription(await pc.createOffer());
    const offer = await gathered(pc);
    const answer = await this.ok('video.up.offer', { type: 'offer', sdp: offer });
    await pc.setRemoteDescription({ type: 'answer', sdp: answer.sdp });
    await until(() => pc.connectionState === 'connected', 10000, `${this.nick}: video up connected`);
  }

  // Sends 30 frames a second of `parts` packets of `size` bytes each until
  // stopSending(): a keyframe first and after every picture-loss indication,
  // delta frames otherwise. `sent` maps each payload's identity to the payload
  // (unless `keep` is false, for long runs).
  startSending({ parts = 3, size = 900, keep = true } = {}) {
    this.sent = new Map();
    this.frames = 0;
    this.keyframes = 0;
    let wantKey = true;
    let plis = 0;
    let seq = 0;
    this.sending = true;
    const loop = async () => {
      while (this.sending) {
        const sender = this.upSender;
        if (sender.pliCount !== undefined && sender.pliCount > plis) {
          plis = sender.pliCount;
          wantKey = true;
        }
        const frame = ++this.frames;
        const key = wantKey;
        wantKey = false;
        if (key) this.keyframes++;
        for (let part = 0; part < parts; part++) {
          const payload = nal(frame, part, key, size);
          // werift's sender adds its own offset to the number given here.
          seq = (seq + 1) & 0xffff;
          const header = new werift.RtpHeader({ payloadType: 102, sequenceNumber: seq, timestamp: frame * 3000,
                                                marker: part === parts - 1 });
          if (keep) this.sent.set(payload.toString('hex', 1, 6), payload);
          await sender.sendRtp(new werift.RtpPacket(header, payload));
        }
        await sleep(33);
      }
    };
    this.sendLoop = loop();
  }

  async stopSending() {
    this.sending = false;
    await this.sendLoop;
  }

  get plisReceived() {
    return (this.upSender && this.upSender.pliCount) || 0;
  }

  // --- watching ---

  async answerDown(offer) {
    if (!this.down) {
      const pc = videoPeer();
      this.down = pc;
      pc.onTrack.subscribe((track) => {
        track.onReceiveRtp.subscribe((rtp) => {
          this.receivedCount++;
          if (this.countOnly) return;
          const h = rtp.header;
          this.received.push({ seq: h.sequenceNumber, ts: h.timestamp, ssrc: h.ssrc, pt: h.payloadType,
                               marker: h.marker, payload: Buffer.from(rtp.payload), at: Date.now() });
        });
      });
    }
    const pc = this.down;
    await pc.setRemoteDescription({ type: 'offer', sdp: offer.sdp });
    await pc.setLocalDescription(await pc.createAnswer());
    const sdp = await gathered(pc);
    await this.ok('video.down.answer', { gen: offer.gen, type: 'answer', sdp });
  }

  async watch(ids) {
    await this.ok('screen.watch', { ids });
  }

  // The next `count` packets that arrive after now are lost once on the way in.
  dropNext(count) {
    const receiver = this.down.getTransceivers()[0].receiver;
    const next = this.received.length ? this.received[this.received.length - 1].seq : 0;
    const seqs = new Set();
    for (let i = 1; i <= count; i++) seqs.add((next + 5 + i) & 0xffff);
    dropOnce.set(receiver, seqs);
    return [...seqs];
  }

  get nacksSent() {
    if (!this.down) return 0;
    const counts = this.down.getTransceivers().map((t) => Object.values(t.receiver.nackCountBySsrc || {}));
    return counts.flat().reduce((a, b) => a + b, 0);
  }

  async shutdown() {
    if (this.sending) await this.stopSending();
    for (const pc of [this.up, this.down]) if (pc) await pc.close().catch(() => {});
    this.close();
  }
}
