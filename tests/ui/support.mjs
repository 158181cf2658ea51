// What the page tests share: where the programs and pages are, a free port, waiting for a
// condition, and `tulvex serve` started with its own HOME and port.
//
// Environment: TULVEX_BINARY (the tulvex program), TULVEX_UI_FIXTURE (the fixture maker),
// TULVEX_UI_DIR (the page folder; default ../../ui), TULVEX_UI_ARTIFACTS (where screenshots and
// service logs go; default a folder under the temp dir).
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const BINARY = process.env.TULVEX_BINARY;
export const FIXTURE = process.env.TULVEX_UI_FIXTURE;
export const UI_DIR = process.env.TULVEX_UI_DIR || path.resolve(here, '../../ui');
export const ARTIFACTS = process.env.TULVEX_UI_ARTIFACTS || path.join(os.tmpdir(), 'tulvex-ui-artifacts');
export const PHONE = { viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true };

assert.ok(BINARY && fs.existsSync(BINARY), 'TULVEX_BINARY must name the tulvex program');
assert.ok(FIXTURE && fs.existsSync(FIXTURE), 'TULVEX_UI_FIXTURE must name tulvex_ui_fixture');

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// Starts `tulvex serve` with its own HOME and port and waits for its "ctrl-c to stop" line.
export async function startService(name, { home, args = [], env = {} }) {
  const port = await freePort();
  const proc = spawn(BINARY, ['serve', ...args], {
    env: {
      ...process.env,
      HOME: home,
      TULVEX_PORT: String(port),
      TULVEX_HOST_URL: '',
      TULVEX_UI_DIR: UI_DIR,
      ...env,
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  proc.stdout.on('data', (d) => { output += d; });
  proc.stderr.on('data', (d) => { output += d; });
  const exited = new Promise((resolve) => proc.on('exit', (code, signal) => resolve({ code, signal })));
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${name}: no "ctrl-c to stop" within 90 s:\n${output}`)), 90000);
    const check = () => {
      if (output.includes('ctrl-c to stop')) { clearTimeout(timer); resolve(); }
    };
    proc.stdout.on('data', check);
    exited.then(({ code, signal }) => {
      clearTimeout(timer);
      reject(new Error(`${name} ended early (${code ?? signal}):\n${output}`));
    });
    check();
  });
  const base = `http://127.0.0.1:${port}`;
  return {
    name, base, proc, exited,
    output: () => output,
    async stop() {
      if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGINT');
      const end = await exited;
      fs.writeFileSync(path.join(ARTIFACTS, name.replace(/\W+/g, '-') + '.log'), output);
      return end;
    },
  };
}

// Waits until `check` answers something truthy (or stops throwing), up to `seconds`.
export async function until(check, what, seconds = 30) {
  const end = Date.now() + seconds * 1000;
  let last;
  for (;;) {
    try {
      const v = await check();
      if (v) return v;
      last = undefined;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}${last ? ': ' + last.message : ''}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}
