// Command-line flags for headless Chromium as a WebRTC test peer: a fake
// microphone without a permission prompt, loopback candidates in the clear (no
// mDNS names), audio that plays without a gesture, and nothing that reaches the
// network on its own (updates, sync, QUIC probes).
export const CHROMIUM_FLAGS = [
  '--no-sandbox',
  '--use-fake-device-for-media-stream',
  '--use-fake-ui-for-media-stream',
  '--allow-loopback-in-peer-connection',
  '--disable-features=WebRtcHideLocalIpsWithMdns',
  '--autoplay-policy=no-user-gesture-required',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
  '--disable-quic',
];
