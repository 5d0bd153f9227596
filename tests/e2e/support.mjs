// Process helpers for the Node end-to-end tests (tests/node/e2e_*.test.mjs) and the demo:
// a torv-sandbox on a fresh state directory, and the environment torv-mcp runs with.
// Node built-ins only, so the file works from any directory.
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, existsSync, writeFileSync, renameSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

export const adapterBin = () => required('TORV_MCP_BIN');
export const sandboxBin = () => required('TORV_SANDBOX_BIN');

function required(name) {
  const v = process.env[name];
  if (!v) throw new Error(`${name} must name the program under test`);
  return v;
}

// waitFor polls `cond` every 20 ms until it holds or `limitMs` passed; gives its last value.
export async function waitFor(cond, limitMs = 10000) {
  const until = Date.now() + limitMs;
  for (;;) {
    const v = await cond();
    if (v || Date.now() > until) return v;
    await sleep(20);
  }
}

// startSandbox runs torv-sandbox with `args` on a new temporary directory and waits for
// DIR/url. stop() ends it with SIGTERM and removes the directory.
export async function startSandbox(args = []) {
  const bin = sandboxBin();
  const root = mkdtempSync(join(tmpdir(), 'torv-e2e-'));
  const dir = join(root, 'state');
  let log = '';
  const child = spawn(bin, ['--dir', dir, ...args], { stdio: ['ignore', 'ignore', 'pipe'] });
  child.stderr.on('data', (d) => { log += d; });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  if (!(await waitFor(() => existsSync(join(dir, 'url')), 30000))) {
    child.kill('SIGTERM');
    await exited;
    rmSync(root, { recursive: true, force: true });
    throw new Error(`the sandbox did not start: ${log}`);
  }
  const url = readFileSync(join(dir, 'url'), 'utf8');
  const tokensPath = join(dir, 'tokens.json');
  const readTokens = () => JSON.parse(readFileSync(tokensPath, 'utf8')).tokens;
  const writeAtomic = (path, text) => {
    writeFileSync(`${path}.tmp`, text);
    renameSync(`${path}.tmp`, path);
  };
  const sb = {
    dir,
    url,
    ca: join(dir, 'ca.pem'),
    log: () => log,
    tokens: readTokens,
    entry: (name) => {
      const e = readTokens().find((t) => t.name === name);
      if (!e) throw new Error(`no token named ${name}`);
      return e;
    },
    plane: (name) => (sb.entry(name).plane === 'admin' ? 'adm' : 'sa'),
    // editToken changes the entry of one token in tokens.json; the sandbox reads the file
    // again on its next request.
    editToken: (name, change) => {
      const all = readTokens().map((t) => (t.name === name ? { ...t, ...change } : t));
      writeAtomic(tokensPath, JSON.stringify({ tokens: all }, null, 2));
    },
    setFaults: (faults) => writeAtomic(join(dir, 'faults.json'), JSON.stringify(faults)),
    clearFaults: () => rmSync(join(dir, 'faults.json'), { force: true }),
    stop: async () => {
      child.kill('SIGTERM');
      await exited;
      rmSync(root, { recursive: true, force: true });
    },
  };
  return sb;
}

// adapterEnv is the whole environment torv-mcp is given for the named token: the server,
// the plane, the token and the sandbox's certificate authority (never --insecure).
export function adapterEnv(sb, name) {
  return {
    TORV_MCP_SERVER: sb.url,
    TORV_MCP_PLANE: sb.plane(name),
    TORV_MCP_TOKEN: sb.entry(name).token,
    TORV_MCP_CA_CERT: sb.ca,
  };
}
