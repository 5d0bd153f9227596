// Three torv-mcp replicas behind HAProxy (scripts/replicas), driven by the official MCP
// TypeScript client v2 over Streamable HTTP, as a shared remote endpoint is deployed: any
// replica answers any modern request, a confirmation or an approval spans replicas but not
// callers, a legacy session stays on the replica that holds it, hostile clients leave the
// others served, and a replica stopped in the middle of a run of writes loses none and
// doubles none. HAProxy names the replica that answered in X-Torv-Replica, which every
// client here records per request.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { existsSync, mkdtempSync, readdirSync, readFileSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { connect as connectTCP } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { Client, StreamableHTTPClientTransport } from '@modelcontextprotocol/client';
import { Client as ClientV1 } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport as TransportV1 } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { adapterBin, waitFor } from '../e2e/support.mjs';

const MODERN = '2026-07-28';
const script = new URL('../../scripts/replicas', import.meta.url).pathname;
let root;
let env;
let runner;
let runnerExit;
let runnerLog = '';
const clients = [];
const tokens = {};

before(async () => {
  root = mkdtempSync(join(tmpdir(), 'torv-replicas-test-'));
  const out = join(root, 'env');
  // Replicas that ask the user before a write where the client can be asked; a client that
  // declares no elicitation gets the two-step preview and confirmation.
  // TORV_REPLICAS_KEEP=1 leaves the logs and audit trails for a look after a failure.
  const keep = process.env.TORV_REPLICAS_KEEP ? ['--keep'] : [];
  runner = spawn(script, ['--stdin', '--out', out, ...keep], {
    stdio: ['pipe', 'ignore', 'pipe'],
    env: { ...process.env, TORV_MCP_CONFIRM_WITH_USER: '1' },
  });
  runner.stderr.on('data', (d) => { runnerLog += d; });
  runnerExit = new Promise((resolve) => runner.on('exit', resolve));
  const ready = await waitFor(() => existsSync(out) || runner.exitCode !== null, 60000);
  assert.ok(ready && existsSync(out), `scripts/replicas did not start:\n${runnerLog}`);
  env = Object.fromEntries(readFileSync(out, 'utf8').trim().split('\n').map((l) => {
    const eq = l.indexOf('=');
    return [l.slice(0, eq), l.slice(eq + 1)];
  }));
  for (const t of sandboxTokens()) tokens[t.name] = t;
  for (const t of mintTokens()) tokens[t.name] = t;
});

after(async () => {
  for (const c of clients) await c.close().catch(() => {});
  if (env) {
    // No token, of any caller, in what the replicas, HAProxy and the sandbox wrote.
    const written = [...logFiles(), ...auditFiles()].map((f) => readFileSync(f, 'utf8')).join('\n');
    for (const t of Object.values(tokens)) assert.ok(!written.includes(t.token), `the token of ${t.name} was written`);
  }
  runner?.stdin.end();
  await runnerExit;
  rmSync(root, { recursive: true, force: true });
});

const replicas = () => Array.from({ length: Number(env.REPLICA_COUNT) }, (_, i) => ({
  name: env[`REPLICA_${i + 1}_NAME`], url: env[`REPLICA_${i + 1}_URL`],
  pid: Number(env[`REPLICA_${i + 1}_PID`]), audit: env[`REPLICA_${i + 1}_AUDIT`],
}));
const sandboxTokens = () => JSON.parse(readFileSync(join(env.SANDBOX_DIR, 'tokens.json'), 'utf8')).tokens;
const logFiles = () => readdirSync(env.REPLICAS_DIR).filter((n) => n.endsWith('.log')).map((n) => join(env.REPLICAS_DIR, n));
const auditFiles = (dir = null) => (dir ? [dir] : replicas().map((r) => r.audit)).flatMap((d) =>
  readdirSync(d, { withFileTypes: true }).filter((e) => e.isFile() && e.name.endsWith('.jsonl')).map((e) => join(d, e.name)));
// auditCalls are the `call` lines of one replica's trail.
const auditCalls = (dir) => auditFiles(dir).flatMap((f) => readFileSync(f, 'utf8').split('\n').filter(Boolean))
  .map((l) => JSON.parse(l)).filter((l) => l.event === 'call');

// mintTokens adds to the sandbox two tokens of adm-full's site: adm-users-edit may read and
// edit users and nothing else (a narrower caller that still has update_user), adm-expired
// expired yesterday.
function mintTokens() {
  const path = join(env.SANDBOX_DIR, 'tokens.json');
  const all = sandboxTokens();
  const full = all.find((t) => t.name === 'adm-full');
  const fresh = () => ({
    token: `tvat_${randomBytes(30).toString('base64').replace(/[^A-Za-z0-9]/g, '').slice(0, 40).padEnd(40, 'x')}`,
    tokenId: `tok_${randomBytes(8).toString('hex')}`,
  });
  const minted = [
    { ...full, ...fresh(), name: 'adm-users-edit', owner: 'useradmin', view: ['Users'], edit: ['Users'], serviceActions: false },
    { ...full, ...fresh(), name: 'adm-expired', expiresAt: new Date(Date.now() - 86400000).toISOString().replace(/\.\d+Z$/, 'Z') },
  ];
  writeFileSync(`${path}.tmp`, JSON.stringify({ tokens: [...all, ...minted] }, null, 2), { mode: 0o600 });
  renameSync(`${path}.tmp`, path);
  return minted;
}

// connect opens a client of `name`'s token at `url` (HAProxy by default) in the modern era,
// or in `mode`; `answer.next` is what its user answers when asked. `traffic` lists, per HTTP
// request, the JSON-RPC method, the replica that answered and the status.
async function connect(name, { url = env.MCP_URL, mode = { pin: MODERN }, answer = null, v1 = false } = {}) {
  const traffic = [];
  const fetchTraced = async (u, init) => {
    const res = await fetch(u, init);
    let method = init?.method ?? 'GET';
    try { method = JSON.parse(init.body).method ?? 'response'; } catch { /* not a JSON-RPC message */ }
    traffic.push({ method, replica: res.headers.get('x-torv-replica'), status: res.status, session: res.headers.get('mcp-session-id') });
    return res;
  };
  const token = tokens[name].token;
  let client;
  if (v1) {
    client = new ClientV1({ name: 'torv-e2e-replicas-v1', version: '1.0.0' });
    await client.connect(new TransportV1(new URL(url), { requestInit: { headers: { Authorization: `Bearer ${token}` } }, fetch: fetchTraced }));
  } else {
    client = new Client({ name: 'torv-e2e-replicas', version: '1.0.0' },
      { versionNegotiation: { mode }, ...(answer ? { capabilities: { elicitation: { form: {} } } } : {}) });
    if (answer) client.setRequestHandler('elicitation/create', async () => answer.next);
    await client.connect(new StreamableHTTPClientTransport(new URL(url), { authProvider: { token: async () => token }, fetch: fetchTraced }));
  }
  clients.push(client);
  return { client, traffic, call: async (tool, args) => client.callTool({ name: tool, arguments: args }) };
}

const text = (r) => r.content?.[0]?.text ?? '';
const json = (r) => {
  assert.equal(r.isError ?? false, false, text(r));
  return JSON.parse(text(r));
};
const servedBy = (traffic, method) => traffic.filter((t) => t.method === method).map((t) => t.replica);
// patches counts the sandbox's log lines of PATCH requests to `path`: a preview's dry run is
// one, a write another.
const patches = (path) => readFileSync(env.SANDBOX_LOG, 'utf8').split('\n').filter((l) => l.includes(` PATCH /api/v1${path} `)).length;
const usersNamed = async (call, username) =>
  json(await call('list_users', { limit: 10000 })).body.filter((u) => u.username === username).length;

// setFaults gives the sandbox faults.json (null: none); it reads the file again on its next
// request.
function setFaults(faults) {
  const path = join(env.SANDBOX_DIR, 'faults.json');
  if (!faults) return rmSync(path, { force: true });
  writeFileSync(`${path}.tmp`, JSON.stringify(faults));
  renameSync(`${path}.tmp`, path);
}

// post sends one raw JSON-RPC request in the modern era to `url`.
function post(url, body, headers = {}) {
  return fetch(url, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Accept: 'application/json, text/event-stream', 'MCP-Protocol-Version': MODERN, 'Mcp-Method': body.method, ...headers },
    body: JSON.stringify(body),
  });
}
const modernMeta = (capabilities = {}) => ({
  'io.modelcontextprotocol/protocolVersion': MODERN,
  'io.modelcontextprotocol/clientCapabilities': capabilities,
  'io.modelcontextprotocol/clientInfo': { name: 'torv-e2e-raw', version: '1.0.0' },
});
const listTools = { jsonrpc: '2.0', id: 1, method: 'tools/list', params: { _meta: modernMeta() } };

// rpc sends one modern request as `name`'s token and gives the HTTP status and the JSON-RPC
// answer, read from a JSON body or from the event stream of the request.
let rpcID = 100;
async function rpc(name, method, params, { url = env.MCP_URL, capabilities = {} } = {}) {
  const res = await post(url, { jsonrpc: '2.0', id: ++rpcID, method, params: { ...params, _meta: modernMeta(capabilities) } },
    { Authorization: `Bearer ${tokens[name].token}`, ...(params.name ? { 'Mcp-Name': params.name } : {}) });
  const body = await res.text();
  const messages = (res.headers.get('content-type') ?? '').startsWith('text/event-stream')
    ? body.split('\n').filter((l) => l.startsWith('data:')).map((l) => JSON.parse(l.slice(5)))
    : [JSON.parse(body)];
  return { status: res.status, answer: messages.find((m) => m.id === rpcID) };
}

// statusLine sends `request` on a new connection to `port` and gives the first line of the
// answer, whether or not the server read all of the request.
function statusLine(port, request) {
  return new Promise((resolve, reject) => {
    let got = '';
    const sock = connectTCP(port, '127.0.0.1', () => sock.end(request));
    sock.on('data', (d) => {
      got += d;
      if (got.includes('\r\n')) {
        resolve(got.slice(0, got.indexOf('\r\n')));
        sock.destroy();
      }
    });
    sock.on('error', () => {});
    sock.on('close', () => (got.includes('\r\n') ? null : reject(new Error(`no answer: ${JSON.stringify(got)}`))));
  });
}

// rss is the resident size of process `pid` in kB.
const rss = (pid) => Number(readFileSync(`/proc/${pid}/status`, 'utf8').match(/^VmRSS:\s+(\d+)/m)[1]);

test('each replica answers /healthz without a token; through HAProxy a request without a usable token or from a foreign Origin is refused', async () => {
  for (const r of replicas()) {
    const res = await fetch(r.url.replace(/\/mcp$/, '/healthz'));
    assert.equal(res.status, 200, r.name);
    assert.equal((await res.text()).trim(), 'ok', r.name);
  }
  const bearer = (name) => ({ Authorization: `Bearer ${tokens[name].token}` });
  const missing = 'Bearer realm="torv-mcp"';
  const refused = 'Bearer realm="torv-mcp", error="invalid_token"';
  const cases = [
    { name: 'no token', headers: {}, status: 401, challenge: missing },
    { name: 'a token the server does not know', headers: { Authorization: `Bearer tvat_${'0'.repeat(40)}` }, status: 401, challenge: refused },
    { name: 'not an automation token', headers: { Authorization: 'Bearer not-a-token' }, status: 401, challenge: refused },
    { name: 'an expired token', headers: bearer('adm-expired'), status: 401, challenge: refused },
    { name: 'a foreign Origin', headers: { ...bearer('adm-full'), Origin: 'https://attacker.example' }, status: 403, challenge: null },
    { name: 'a loopback Origin', headers: { ...bearer('adm-full'), Origin: 'http://localhost:5173' }, status: 200, challenge: null },
  ];
  for (const c of cases) {
    const res = await post(env.MCP_URL, listTools, c.headers);
    const body = await res.text();
    assert.equal(res.status, c.status, `${c.name}: ${body}`);
    assert.equal(res.headers.get('www-authenticate'), c.challenge, c.name);
    assert.equal(body.includes('list_users'), c.status === 200, `${c.name}: ${body.slice(0, 200)}`);
  }
});

test('modern era through HAProxy: every replica lists the tools and reads a resource', async () => {
  const { client, traffic } = await connect('adm-full');
  const lists = [];
  // The client keeps a list for its ttlMs; each of these asks a replica.
  for (let i = 0; i < 3; i++) lists.push((await client.listTools(undefined, { cacheMode: 'bypass' })).tools.map((t) => t.name));
  assert.deepEqual(new Set(servedBy(traffic, 'tools/list')), new Set(replicas().map((r) => r.name)), 'round robin over the three');
  assert.ok(lists[0].includes('update_user'));
  assert.deepEqual(lists[1], lists[0]);
  assert.deepEqual(lists[2], lists[0]);
  const read = await client.readResource({ uri: 'torvandel://openapi' });
  assert.match(JSON.parse(read.contents[0].text).openapi, /^3\./);
  assert.ok(traffic.every((t) => t.session === null), 'a modern request opened a session');
});

test('a preview answered by one replica is confirmed by another; the confirmation written once', async () => {
  const { call, traffic } = await connect('adm-full');
  // HAProxy sends a confirmation where the hash of its token says, which may be where the
  // preview was answered: a few users, until one preview and its confirmation part.
  let username, args, preview, previewedBy, confirmedBy;
  for (let i = 0; i < 8 && previewedBy === confirmedBy; i++) {
    username = `replica-${process.pid}-${i}`;
    args = { body: { username, email: 'replica@example.test' } };
    const from = traffic.length;
    preview = json(await call('create_user', args));
    assert.equal(preview.status, 'confirmationRequired');
    const done = json(await call('create_user', { ...args, confirm: preview.confirmToken }));
    assert.equal(done.status, 201);
    [previewedBy, confirmedBy] = servedBy(traffic.slice(from), 'tools/call');
  }
  assert.notEqual(previewedBy, confirmedBy, 'every confirmation went to the replica of its preview');

  // Each replica recorded its own step, under the caller's token id.
  const lines = Object.fromEntries(replicas().map((r) => [r.name, r]));
  const stepOf = (replica, step) => auditCalls(lines[replica].audit)
    .find((l) => l.tool === 'create_user' && l.step === step && l.confirmRef && l.arguments?.body?.username === username);
  assert.ok(await waitFor(() => stepOf(previewedBy, 'preview') && stepOf(confirmedBy, 'confirmed write'), 10000),
    'the audit trails of the two replicas');
  assert.equal(stepOf(previewedBy, 'preview').confirmRef, stepOf(confirmedBy, 'confirmed write').confirmRef);
  assert.equal(stepOf(confirmedBy, 'confirmed write').tokenId, tokens['adm-full'].tokenId);

  // The same confirmation again through HAProxy reaches the replica that used it, which
  // refuses it without a request to the server.
  const from = traffic.length;
  const again = await call('create_user', { ...args, confirm: preview.confirmToken });
  assert.equal(again.isError, true, text(again));
  assert.match(text(again), /this confirmation was already used/);
  assert.deepEqual(servedBy(traffic.slice(from), 'tools/call'), [confirmedBy]);

  // The same confirmation at the third replica, which has not seen it used: the server's
  // idempotency key makes it a replay at most, never a second user.
  const third = replicas().find((r) => r.name !== previewedBy && r.name !== confirmedBy);
  const direct = await connect('adm-full', { url: third.url });
  const repeat = await direct.call('create_user', { ...args, confirm: preview.confirmToken });
  if (!repeat.isError) assert.equal(JSON.parse(text(repeat)).replayed, true, text(repeat));
  assert.equal(await usersNamed(call, username), 1, 'the confirmation created a second user');
});

test('an approval through input_required is asked on one replica and written on another', async () => {
  const answer = { next: { action: 'accept', content: { confirm: true } } };
  const { call, traffic } = await connect('adm-full', { answer });
  const [, user] = json(await call('list_users', { limit: 2 })).body;
  const path = `/adm/users/${user.id}`;
  // The retry goes where the hash of its requestState says: a few changes, until one
  // question and its retry part.
  let asked, written, description;
  for (let i = 0; i < 8 && asked === written; i++) {
    description = `approved across replicas ${i}`;
    const start = patches(path);
    const from = traffic.length;
    const done = json(await call('update_user', { id: user.id, body: { description } }));
    assert.equal(done.status, 'approvedByUser');
    assert.equal(done.result.status, 200);
    [asked, written] = servedBy(traffic.slice(from), 'tools/call');
    assert.ok(asked && written, JSON.stringify(traffic.slice(from)));
    // The dry run and the write, once.
    assert.ok(await waitFor(() => patches(path) === start + 2, 10000), `PATCH lines: ${patches(path) - start}`);
  }
  assert.notEqual(asked, written, 'every question and its retry went to one replica');
  assert.equal(json(await call('get_user', { id: user.id })).body.description, description);
});

test('a narrower token sees fewer tools and can neither confirm a preview nor answer a question minted for another token', async () => {
  const full = await connect('adm-full');
  const narrow = await connect('adm-users-edit');
  const fullTools = (await full.client.listTools()).tools.map((t) => t.name);
  const narrowTools = (await narrow.client.listTools()).tools.map((t) => t.name);
  assert.ok(narrowTools.length < fullTools.length, `${narrowTools.length} tools against ${fullTools.length}`);
  assert.ok(narrowTools.every((n) => fullTools.includes(n)));
  assert.ok(narrowTools.includes('update_user') && !narrowTools.includes('list_webhooks'), narrowTools.join(' '));

  const [, , user] = json(await full.call('list_users', { limit: 3 })).body;
  const path = `/adm/users/${user.id}`;
  const before = json(await full.call('get_user', { id: user.id })).body.description;
  const args = { id: user.id, body: { description: 'confirmed by its own caller' } };
  const start = patches(path);
  const preview = json(await full.call('update_user', args));
  const stolen = await narrow.call('update_user', { ...args, confirm: preview.confirmToken });
  assert.equal(stolen.isError, true, text(stolen));
  assert.equal(json(await full.call('get_user', { id: user.id })).body.description, before);
  // The confirmation itself was sound: its own caller still uses it (a write by the other
  // caller would have changed the object's ETag, and this one would fail). The sandbox saw
  // the preview's dry run and this write, nothing else.
  assert.equal(json(await full.call('update_user', { ...args, confirm: preview.confirmToken })).status, 200);
  assert.ok(await waitFor(() => patches(path) === start + 2, 10000), `PATCH lines: ${patches(path) - start}`);

  // Likewise the requestState of a question to adm-full's user, answered by the other
  // caller: refused, nothing written; its own caller's answer is taken.
  const asking = { elicitation: { form: {} } };
  const call = { name: 'update_user', arguments: { id: user.id, body: { description: 'approved by its own caller' } } };
  const asked = (await rpc('adm-full', 'tools/call', call, { capabilities: asking })).answer.result;
  assert.equal(asked.resultType, 'input_required', JSON.stringify(asked));
  const [key] = Object.keys(asked.inputRequests);
  const retry = { ...call, inputResponses: { [key]: { action: 'accept', content: { confirm: true } } }, requestState: asked.requestState };
  const other = await rpc('adm-users-edit', 'tools/call', retry, { capabilities: asking });
  assert.ok(other.answer.error || other.answer.result.isError, JSON.stringify(other.answer));
  assert.equal(json(await full.call('get_user', { id: user.id })).body.description, 'confirmed by its own caller');
  const own = await rpc('adm-full', 'tools/call', retry, { capabilities: asking });
  assert.equal(JSON.parse(own.answer.result.content[0].text).status, 'approvedByUser', JSON.stringify(own.answer));
  // Two dry runs (the preview, the question) and two writes (the confirmation, the answer).
  assert.ok(await waitFor(() => patches(path) === start + 4, 10000), `PATCH lines: ${patches(path) - start}`);
});

test('a legacy client stays on the replica that holds its session', async () => {
  for (const c of [{ name: 'client v2, legacy', opts: { mode: 'legacy' } }, { name: 'sdk 1.x', opts: { v1: true } }]) {
    const { client, call, traffic } = await connect('adm-full', c.opts);
    assert.notEqual(client.getNegotiatedProtocolVersion?.() ?? '', MODERN, c.name);
    for (let i = 0; i < 3; i++) {
      assert.ok((await client.listTools(undefined, { cacheMode: 'bypass' })).tools.some((t) => t.name === 'list_users'), c.name);
    }
    assert.equal(json(await call('get_server_info', {})).status, 200, c.name);
    const session = traffic.find((t) => t.method === 'initialize')?.session;
    assert.ok(session, `${c.name}: no Mcp-Session-Id`);
    const posts = traffic.filter((t) => t.method !== 'GET' && t.method !== 'DELETE');
    assert.deepEqual(new Set(posts.map((t) => t.replica)).size, 1, `${c.name}: ${JSON.stringify(posts)}`);
    assert.ok(posts.every((t) => t.status < 300), `${c.name}: ${JSON.stringify(posts)}`);

    // Another replica does not know the session: the stickiness is what keeps it working.
    const other = replicas().find((r) => r.name !== posts[0].replica);
    const res = await fetch(other.url, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Accept: 'application/json, text/event-stream',
        Authorization: `Bearer ${tokens['adm-full'].token}`, 'Mcp-Session-Id': session, 'MCP-Protocol-Version': '2025-11-25' },
      body: JSON.stringify({ jsonrpc: '2.0', id: 9, method: 'tools/list', params: {} }),
    });
    assert.equal(res.status, 404, c.name);
    await client.close();
  }
});

test('hostile clients at one replica: slow senders, bodies past the limit, a flood of sessions; the others are served on', async (t) => {
  const target = replicas()[0];
  const auth = { Authorization: `Bearer ${tokens['adm-full'].token}` };
  const servedOn = async (what) => {
    for (const url of [env.MCP_URL, target.url]) {
      const r = await rpc('adm-full', 'tools/call', { name: 'get_server_info', arguments: {} }, { url });
      assert.equal(r.status, 200, `${what}, ${url}`);
      assert.equal(JSON.parse(r.answer.result.content[0].text).status, 200, `${what}, ${url}`);
    }
  };
  const rssBefore = rss(target.pid);

  // Connections that sent part of a request, headers or body, and then nothing.
  const port = Number(new URL(target.url).port);
  const slow = await Promise.all(Array.from({ length: 64 }, (_, i) => new Promise((resolve) => {
    const sock = connectTCP(port, '127.0.0.1', () => {
      sock.write(i % 2 ? 'POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthor'
        : `POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 4096\r\n\r\n{"jsonrpc"`);
      resolve(sock);
    });
    sock.on('error', () => {});
  })));
  await servedOn('with slow senders');

  // Bodies past the limit: one that declares its length (and, as a client should with a large
  // body, waits for the go-ahead before sending it) and one sent in chunks.
  const headers = { 'Content-Type': 'application/json', Accept: 'application/json, text/event-stream', ...auth };
  const pad = Buffer.from(`{"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"pad":"${'x'.repeat(5 << 20)}"}}`);
  const head = `POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n` +
    `Accept: application/json, text/event-stream\r\nAuthorization: ${auth.Authorization}\r\n`;
  const chunked = [];
  for (let at = 0; at < pad.length; at += 1 << 16) {
    const piece = pad.subarray(at, at + (1 << 16));
    chunked.push(Buffer.from(`${piece.length.toString(16)}\r\n`), piece, Buffer.from('\r\n'));
  }
  for (const [what, request] of [
    ['declared', Buffer.from(`${head}Content-Length: ${pad.length}\r\nExpect: 100-continue\r\n\r\n`)],
    ['chunked', Buffer.concat([Buffer.from(`${head}Transfer-Encoding: chunked\r\n\r\n`), ...chunked, Buffer.from('0\r\n\r\n')])],
  ]) {
    assert.match(await statusLine(port, request), /^HTTP\/1\.1 413 /, what);
  }
  await servedOn('after bodies past the limit');

  // Legacy sessions until the replica refuses more; each is then ended (an earlier test may
  // have left one of its own).
  const gauge = async () => Number((await (await fetch(target.url.replace(/\/mcp$/, '/metrics'))).text())
    .match(/^torv_mcp_legacy_sessions (\d+)/m)?.[1]);
  const already = await gauge();
  const initialize = JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'initialize',
    params: { protocolVersion: '2025-11-25', capabilities: {}, clientInfo: { name: 'flood', version: '1' } } });
  const opened = [];
  let refusal = null;
  for (let batch = 0; !refusal && batch < 60; batch++) {
    const answers = await Promise.all(Array.from({ length: 20 }, () => fetch(target.url, { method: 'POST', headers, body: initialize })));
    for (const res of answers) {
      const body = await res.text();
      if (res.status === 200) opened.push(res.headers.get('mcp-session-id'));
      else refusal ??= { status: res.status, body };
    }
  }
  assert.equal(refusal?.status, 503, `no refusal after ${opened.length} sessions`);
  assert.match(JSON.parse(refusal.body).error.message, /^too many sessions/);
  assert.ok(opened.length <= 1000 && (await gauge()) <= 1000, `${opened.length} sessions opened`);
  await servedOn('with every session taken');
  const rssFull = rss(target.pid);
  t.diagnostic(`${opened.length} sessions; resident size ${rssBefore} kB before, ${rssFull} kB with them all`);
  assert.ok(rssFull - rssBefore < 32 * 1024, `the resident size grew by ${rssFull - rssBefore} kB`);

  for (let i = 0; i < opened.length; i += 20) {
    await Promise.all(opened.slice(i, i + 20).map(async (sid) => {
      const res = await fetch(target.url, { method: 'DELETE', headers: { ...auth, 'Mcp-Session-Id': sid, 'MCP-Protocol-Version': '2025-11-25' } });
      assert.ok(res.status < 300, `DELETE: ${res.status}`);
    }));
  }
  assert.equal(await gauge(), already);
  for (const sock of slow) sock.destroy();
});

test('a replica stopped in the middle of a run of writes: none lost, none doubled, and it leaves the pool', async (t) => {
  const victim = replicas()[1];
  const lanes = 4;
  const perLane = 6;
  const run = `stop${process.pid}`;
  const outcomes = [];
  let done = 0;
  let stopped = null;
  // The stop itself: a confirmed write sent straight to the victim is held by the sandbox
  // while the victim gets SIGTERM; draining, it must finish that write and answer it.
  const inFlight = { body: { username: `${run}-in-flight`, email: 'in-flight@example.test' } };
  const inFlightPreview = json(await (await connect('adm-full')).call('create_user', inFlight));
  const direct = await connect('adm-full', { url: victim.url });
  const stop = async () => {
    setFaults({ 'POST /adm/users': { delayMs: 800 } });
    const answer = direct.call('create_user', { ...inFlight, confirm: inFlightPreview.confirmToken });
    await sleep(250);
    process.kill(victim.pid, 'SIGTERM');
    try {
      return await answer;
    } finally {
      setFaults(null);
    }
  };
  const lane = async (l) => {
    const { call, traffic } = await connect('adm-full');
    for (let i = 0; i < perLane; i++) {
      const username = `${run}-${l}-${i}`;
      const args = { body: { username, email: `${username}@example.test` } };
      // A preview writes nothing, so a failed one is simply asked for again.
      let preview;
      for (let attempt = 0; !preview && attempt < 5; attempt++) {
        try {
          const r = await call('create_user', args);
          if (!r.isError) preview = JSON.parse(text(r));
        } catch { /* the replica went away under the request */ }
      }
      assert.ok(preview?.confirmToken, `no preview for ${username}`);
      const outcome = { username, args, confirm: preview.confirmToken };
      try {
        const r = await call('create_user', { ...args, confirm: preview.confirmToken });
        outcome.ok = !r.isError && JSON.parse(text(r)).status === 201;
        outcome.report = text(r);
      } catch (e) {
        outcome.ok = false;
        outcome.report = String(e);
      }
      outcome.replica = traffic.at(-1)?.replica;
      outcomes.push(outcome);
      if (++done === Math.floor((lanes * perLane) / 3)) stopped = stop();
    }
  };
  await Promise.all(Array.from({ length: lanes }, (_, l) => lane(l)));
  assert.ok(stopped);
  const held = await stopped;
  assert.equal(json(held).status, 201, 'the write in flight at the stop');
  assert.equal(outcomes.length, lanes * perLane, 'every write reported once');

  const checker = await connect('adm-full', { url: replicas()[0].url });
  assert.equal(await usersNamed(checker.call, inFlight.body.username), 1);
  for (const o of outcomes) {
    const count = await usersNamed(checker.call, o.username);
    if (o.ok) {
      assert.equal(count, 1, `${o.username}: reported created, found ${count}`);
      continue;
    }
    // A reported failure: at most one user, and the same confirmation finishes it without a
    // second one (the server's idempotency key, wherever it lands).
    assert.ok(count <= 1, `${o.username}: ${count} users after a failure (${o.report})`);
    const retry = await checker.call('create_user', { ...o.args, confirm: o.confirm });
    assert.ok(count === 1 || !retry.isError, `${o.username}: ${text(retry)}`);
    assert.equal(await usersNamed(checker.call, o.username), 1, `${o.username} after its retry`);
  }
  const failures = outcomes.filter((o) => !o.ok);
  const by = outcomes.reduce((m, o) => ({ ...m, [o.replica]: (m[o.replica] ?? 0) + 1 }), {});
  t.diagnostic(`confirmed writes by replica ${JSON.stringify(by)}; reported failures: ${failures.length}`);
  assert.ok(failures.length <= lanes, `more failures than writes in flight: ${JSON.stringify(failures)}`);

  // The stopped replica drained and ended its audit chain; HAProxy took it out of the pool.
  assert.ok(await waitFor(() => { try { process.kill(victim.pid, 0); return false; } catch { return true; } }, 15000), 'the replica did not exit');
  const verified = spawnSync(adapterBin(), ['--verify-audit', victim.audit, '--audit-key-file', env.AUDIT_KEY_FILE], { encoding: 'utf8' });
  assert.equal(verified.status, 0, `${verified.stdout}${verified.stderr}`);
  const status = async () => (await (await fetch(`${env.HAPROXY_STATS};csv`)).text())
    .split('\n').find((l) => l.startsWith(`replicas,${victim.name},`))?.split(',')[17];
  assert.ok(await waitFor(async () => (await status())?.startsWith('DOWN'), 10000), `HAProxy says ${await status()}`);
  const after = await connect('adm-full');
  for (let i = 0; i < 6; i++) assert.equal(json(await after.call('get_server_info', {})).status, 200);
  assert.ok(!servedBy(after.traffic, 'tools/call').includes(victim.name));
});
