// The server binary for load runs: started on 127.0.0.1 in a fresh folder
// with its own configuration (UDP media on loopback, ICE-TCP off), as
// `make run` starts it, and read from /proc while it runs.
import { spawn } from 'node:child_process';
import dgram from 'node:dgram';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export function freePort(type) {
  return new Promise((resolve, reject) => {
    const s = type === 'udp' ? dgram.createSocket('udp4') : net.createServer();
    const done = () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    };
    s.on('error', reject);
    if (type === 'udp') s.bind(0, '127.0.0.1', done);
    else s.listen(0, '127.0.0.1', done);
  });
}

// Resident memory (now and its high-water mark), threads, descriptors and CPU
// seconds (utime + stime) of a process.
export function procStatus(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const kb = (key) => Number((status.match(new RegExp(`^${key}:\\s+(\\d+)`, 'm')) || [])[1] || 0);
  let fds = -1;
  try {
    fds = fs.readdirSync(`/proc/${pid}/fd`).length;
  } catch {}
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  const ticks = Number(stat[11]) + Number(stat[12]);
  // utime alone is the process's own code: no system calls, no kernel delivery.
  return { rssMiB: kb('VmRSS') / 1024, hwmMiB: kb('VmHWM') / 1024, threads: kb('Threads'), fds, cpuSeconds: ticks / 100,
           userSeconds: Number(stat[11]) / 100 };
}

export async function waitForLog(file, text, ms) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (fs.existsSync(file) && fs.readFileSync(file, 'utf8').includes(text)) return;
    await sleep(100);
  }
  throw new Error(`the server did not log "${text}":\n${fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : ''}`);
}

// Resolves once the server logged its start: { proc, exited, dir, tcp, logFile }.
export async function startServer(binary, { name, maxUsers }) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), `vorlane-${name}-`));
  const [tcp, udp] = [await freePort('tcp'), await freePort('udp')];
  fs.writeFileSync(path.join(dir, 'vorlane-server.toml'), [
    '[server]', `name = "${name}"`, `max_users = ${maxUsers}`,
    '[network]', `listen = "127.0.0.1:${tcp}"`, `udp_port = ${udp}`, 'ice_tcp_port = 0',
    'listen_ip = "127.0.0.1"', 'include_loopback = true', 'max_conns_per_ip = 1024',
    '[data]', 'dir = "data"', '[log]', 'level = "info"', '',
  ].join('\n'));
  const logFile = path.join(dir, 'server.log');
  const log = fs.openSync(logFile, 'a');
  const proc = spawn(binary, ['-config', path.join(dir, 'vorlane-server.toml')], { cwd: dir, stdio: ['ignore', log, log] });
  const exited = new Promise((resolve) => proc.on('exit', (code, signal) => resolve({ code, signal })));
  await Promise.race([
    waitForLog(logFile, 'vorlane-server started', 60000),
    exited.then((e) => { throw new Error(`the server exited: ${JSON.stringify(e)}\n${fs.readFileSync(logFile, 'utf8')}`); }),
  ]);
  return { proc, exited, dir, tcp, logFile };
}
