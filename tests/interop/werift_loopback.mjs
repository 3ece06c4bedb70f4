// werift kept on loopback. It falls back to a public STUN host even without ICE
// servers and gathers on every interface: both are cut off here, before any
// connection exists. Import werift through this module only.
import os from 'node:os';
import { createRequire } from 'node:module';

// The CommonJS build: its ICE connection class is the one patched here (the
// ES module build is a separate bundle).
const require = createRequire(import.meta.url);
const werift = require('werift');
const { Connection } = werift;
const gather = Connection.prototype.gatherCandidates;
Connection.prototype.gatherCandidates = function (...args) {
  this.stunServer = undefined;
  this.turnServer = undefined;
  return gather.apply(this, args);
};
os.networkInterfaces = () => ({
  lo: [{ address: '127.0.0.1', netmask: '255.0.0.0', family: 'IPv4', mac: '00:00:00:00:00:00', internal: true, cidr: '127.0.0.1/8' }],
});

export default werift;
