// werift, fenced in to this machine's loopback address, and a voice client
// that logs in over the signalling WebSocket and answers every "rtc.offer"
// the server sends with a werift peer connection that speaks our audio-meta
// header extension.
//
// Loopback only: werift falls back to a public STUN host even when it is given
// no ICE servers, and gathers on every interface. Both are cut off here, before
// any connection exists. A switch (`network.down`) drops every UDP datagram
// werift sends, so that a test can make a client vanish from the network
// without closing anything.
import dgram from 'node:dgram';
import os from 'node:os';
import { createRequire } from 'node:module';
import { Client } from '../node/client.mjs';

// The CommonJS build of werift (its ICE class is the one patched below; the ES
// module build is a separate bundle), taken from the interop tests' packages.
const require = createRequire(new URL('../../interop/package.json', import.meta.url));
export const werift = require('werift');

const gather = werift.Connection.prototype.gatherCandidates;
werift.Connection.prototype.gatherCandidates = function (...args) {
  this.stunServer = undefined;
  this.turnServer = undefined;
  return gather.apply(this, args);
};
os.networkInterfaces = () => ({
  lo: [{ address: '127.0.0.1', netmask: '255.0.0.0', family: 'IPv4', mac: '00:00:00:00:00:00', internal: true,
         cidr: '127.0.0.1/8' }],
});

export const network = { down: false, dropped: 0 };
const udpSend = dgram.Socket.prototype.send;
dgram.Socket.prototype.send = function (...args) {
  if (network.down) {
    network.dropped++;
    const callback = args.find((a) => typeof a === 'function');
    if (callback) queueMicrotask(() => callback(null, 0));
    return;
  }
  return udpSend.apply(this, args);
};

export const META = 'urn:vorlane:audio-meta:1';

// A small Opus packet: TOC byte of a 20 ms CELT fullband frame (config 31,
// mono, one frame) followed by frame bytes that tell the packets apart. Any
// byte string is a decodable CELT frame, and the server never decodes.
export function opusFrame(n, size = 40) {
  const p = Buffer.alloc(size);
  p[0] = 0xf8;
  for (let i = 1; i < size; i++) p[i] = (n * 7 + i) & 0xff;
  p.writeUInt16BE(n & 0xffff, 1);
  return p;
}

// Reads the downstream form of the extension: 11 bytes, big-endian.
export function parseDownMeta(data) {
  if (!data || data.length !== 11) return null;
  return { flags: data[0], speaker: data.readUInt32BE(1), seq: data.readUInt16BE(5), ts: data.readUInt32BE(7) };
}

export function withoutUdpCandidates(sdp) {
  return sdp.split(/(?<=\n)/).filter((l) => !/^a=candidate:\S+ \d+ udp /i.test(l)).join('');
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function until(check, ms, what) {
  const end = Date.now() + ms;
  for (;;) {
    if (await check()) return;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(20);
  }
}

// A logged-in user with a werift voice connection. Every offer (the first one
// and each restart) gets a fresh peer connection; `packets` collects what the
// server forwards to this user, `sent` what this user sent (keyed by the
// sequence number as it left werift, which renumbers). Options: `identity`
// (log in again as the same user), `noMeta` (answer without the extension),
// `manualAnswers` (the caller answers offers with answerOffer), `countOnly`
// (keep counters instead of every packet, for long runs), `transport` "tcp"
// (the offer's UDP candidates are removed, as if UDP were blocked, so that
// the connection must use the offered ICE-TCP candidate).
export class VoiceClient extends Client {
  constructor(port, nick, options = {}) {
    super(port, nick, options.identity);
    this.options = options;
    this.receivedCount = 0;
    this.sentCount = 0;
    this.offers = [];
    this.packets = [];
    this.sent = new Map();
    this.pc = null;
    this.answerErrors = [];
    this.offerChain = Promise.resolve();
    // Offers are handled one at a time, in the order they arrive.
    this.waiters.push((env) => {
      if (env && env.t === 'rtc.offer') {
        this.offers.push({ at: Date.now(), sdp: env.d.sdp });
        this.offerChain = this.offerChain.then(() => this.answer(env.d.sdp)).catch((err) => {
          this.answerErrors.push(String(err));
        });
      }
      return false;
    });
  }

  get session() {
    return this.welcome.session;
  }

  async answer(offer) {
    if (this.options.manualAnswers) return;
    await this.answerOffer(offer);
  }

  async answerOffer(offer) {
    const old = this.pc;
    this.pc = null;
    if (old) await old.close().catch(() => {});
    const metaId = Number((offer.match(/^a=extmap:(\d+) urn:vorlane:audio-meta:1/m) || [])[1]);
    const pt = Number((offer.match(/^a=rtpmap:(\d+) opus\/48000/im) || [])[1]);
    this.metaId = metaId;
    this.pt = pt;
    this.mid = (offer.match(/^a=mid:(\S+)/m) || [])[1];
    const tcp = this.options.transport === 'tcp';
    if (tcp) offer = withoutUdpCandidates(offer);
    const pc = new werift.RTCPeerConnection({
      iceServers: [],
      iceAdditionalHostAddresses: ['127.0.0.1'],
      iceUseIpv6: false,
      iceUseTcp: tcp,
      iceUseIpv4: true,
      codecs: {
        audio: [new werift.RTCRtpCodecParameters({ mimeType: 'audio/opus', clockRate: 48000, channels: 2, payloadType: pt })],
        video: [],
      },
      headerExtensions: {
        audio: this.options.noMeta ? [] : [new werift.RTCRtpHeaderExtensionParameters({ id: metaId, uri: META })],
        video: [],
      },
    });
    this.pc = pc;
    pc.onTrack.subscribe((track) => {
      track.onReceiveRtp.subscribe((rtp) => {
        if (this.pc !== pc) return;
        this.receivedCount++;
        if (this.options.countOnly) return;
        const h = rtp.header;
        const ext = h.extensions.find((e) => e.id === metaId);
        this.packets.push({
          seq: h.sequenceNumber, ts: h.timestamp, marker: h.marker, ssrc: h.ssrc, pt: h.payloadType,
          meta: ext ? parseDownMeta(ext.payload) : null, extLength: ext ? ext.payload.length : -1,
          payload: Buffer.from(rtp.payload), mid: this.mid,
        });
      });
    });
    await pc.setRemoteDescription({ type: 'offer', sdp: offer });
    const transceiver = pc.getTransceivers()[0];
    this.transceiver = transceiver;
    transceiver.sender.replaceTrack(new werift.MediaStreamTrack({ kind: 'audio' }));
    transceiver.setDirection('sendrecv');
    const answer = await pc.createAnswer();
    await pc.setLocalDescription(answer);
    // With UDP "blocked" the server learns no UDP candidate of ours either.
    const sdp = tcp ? withoutUdpCandidates(pc.localDescription.sdp) : pc.localDescription.sdp;
    const reply = await this.request('rtc.answer', { type: 'answer', sdp });
    if (reply.t !== 'ok') throw new Error(`${this.nick}: rtc.answer refused: ${JSON.stringify(reply.d)}`);
  }

  // Waits for the voice connection of the latest offer to come up.
  async connected(ms = 10000) {
    await until(() => this.offers.length > 0, ms, `${this.nick}: an offer`);
    await until(() => this.pc && this.pc.connectionState === 'connected', ms, `${this.nick}: connected`);
  }

  // Sends one Opus packet with the upstream extension (flags, whisper list).
  async sendAudio(n, flags, list = 0, { marker = false, size = 40 } = {}) {
    const payload = opusFrame(n, size);
    const extensions = flags === null ? [] : [{ id: this.metaId, payload: Buffer.from([flags, list]) }];
    const header = new werift.RtpHeader({ payloadType: this.pt, sequenceNumber: n & 0xffff, timestamp: n * 960,
                                          marker, extensions });
    const packet = new werift.RtpPacket(header, payload);
    await this.transceiver.sender.sendRtp(packet);
    this.sentCount++;
    if (this.options.countOnly) return null;
    // werift moved the header to its own numbering: the server sees that.
    const sent = { n, seq: packet.header.sequenceNumber, ts: packet.header.timestamp, payload, flags, list };
    this.sent.set(sent.seq, sent);
    return sent;
  }

  // Sends count packets 10 ms apart; resolves with what was sent.
  async talk(count, flags, list = 0, options = {}) {
    const out = [];
    for (let i = 0; i < count; i++) {
      out.push(await this.sendAudio((this.counter = (this.counter || 0) + 1), flags, list, options));
      await sleep(10);
    }
    return out;
  }

  // The packets received from one speaker whose original sequence numbers are
  // in `sent` (an array returned by talk).
  heard(speaker, sent) {
    const seqs = new Set(sent.map((s) => s.seq));
    return this.packets.filter((p) => p.meta && p.meta.speaker === speaker.session && seqs.has(p.meta.seq));
  }

  async shutdown() {
    if (this.pc) await this.pc.close().catch(() => {});
    this.close();
  }
}
