// The audit trail: a read and a two-step write leave signed lines in order, no secret
// reaches the trail's files, --verify-audit proves them intact and names the place of a
// changed byte in a compressed file.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, writeFileSync, statSync, lstatSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { gunzipSync, gzipSync } from 'node:zlib';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { startSandbox, adapterBin, adapterEnv, waitFor } from '../e2e/support.mjs';

const password = 'Audit-Pa55word-never-logged';
let sb;
let root;
let auditDir;
let keyFile;
let stderr = '';

before(async () => {
  sb = await startSandbox();
  root = mkdtempSync(join(tmpdir(), 'torv-audit-'));
  auditDir = join(root, 'trail', 'audit');
  // The key lives apart from the trail.
  keyFile = join(root, 'audit.key');
  writeFileSync(keyFile, 'a7c1e5d0b3f94e2a8c6d1f0e9b8a7c6d\n', { mode: 0o600 });
});

after(async () => {
  await sb.stop();
  rmSync(root, { recursive: true, force: true });
});

const auditEnv = () => ({ TORV_MCP_AUDIT_DIR: auditDir, TORV_MCP_AUDIT_KEY_FILE: keyFile, TORV_MCP_AUDIT_MAX_SIZE: '1024' });

// trailFiles are the files of the trail, without the link to the current one.
const trailFiles = () => readdirSync(auditDir).filter((n) => (n.endsWith('.jsonl') || n.endsWith('.jsonl.gz'))
  && !lstatSync(join(auditDir, n)).isSymbolicLink());
// content is the text of every file of the trail, archives inflated.
const content = () => trailFiles().map((n) => {
  const raw = readFileSync(join(auditDir, n));
  return { name: n, text: (n.endsWith('.gz') ? gunzipSync(raw) : raw).toString('utf8') };
}).sort((a, b) => (a.name < b.name ? -1 : 1));

const verify = () => spawnSync(adapterBin(), ['--verify-audit', auditDir], {
  env: { TORV_MCP_AUDIT_KEY_FILE: keyFile }, encoding: 'utf8', timeout: 60000,
});

test('a read and a two-step write are recorded, signed and verifiable', async () => {
  const transport = new StdioClientTransport({
    command: adapterBin(), env: { ...adapterEnv(sb, 'adm-full'), ...auditEnv() }, stderr: 'pipe',
  });
  transport.stderr.on('data', (d) => { stderr += d; });
  const client = new Client({ name: 'torv-e2e-audit', version: '1.0.0' });
  await client.connect(transport);
  // Files are named by the second they begin in: calls a second apart let the trail rotate
  // into files of their own.
  const call = async (name, args) => {
    await sleep(1100);
    return client.callTool({ name, arguments: args });
  };
  const json = (r) => JSON.parse(r.content[0].text);

  const [user] = json(await call('list_users', { limit: 1 })).body;
  const args = { id: user.id, body: { description: 'audited', authentication: { password } } };
  const preview = json(await call('update_user', args));
  assert.equal(preview.status, 'confirmationRequired', JSON.stringify(preview));
  const done = await call('update_user', { ...args, confirm: preview.confirmToken });
  assert.equal(done.isError, false, done.content[0].text);
  await client.close();
  // The end line is written as the adapter exits.
  assert.ok(await waitFor(() => content().some((f) => f.text.includes('"event":"end"')), 10000), 'no end line');

  // Rotated files are compressed by a task of their own.
  assert.ok(await waitFor(() => trailFiles().some((n) => n.endsWith('.gz')), 10000), 'no rotated file was compressed');
  assert.equal(statSync(auditDir).mode & 0o777, 0o700);
  for (const f of trailFiles()) assert.equal(statSync(join(auditDir, f)).mode & 0o777, 0o600, f);
  const files = content();
  const lines = files.flatMap((f) => f.text.split('\n').filter(Boolean).map((l) => JSON.parse(l)));
  const events = lines.filter((l) => l.event).map((l) => (l.event === 'call' ? `${l.tool} ${l.step}` : l.event));
  assert.deepEqual(events, ['start', 'tools', 'list_users read', 'update_user preview', 'update_user confirmed write', 'end']);
  const write = lines.find((l) => l.step === 'confirmed write');
  assert.equal(write.method, 'PATCH');
  assert.equal(write.path, `/adm/users/${user.id}`);
  assert.equal(write.ifMatch, preview.etag);
  assert.equal(write.status, 200);
  assert.equal(write.outcome, 'http');
  assert.ok(write.tokenId && write.owner !== undefined, 'the token is named by its id');
  assert.equal(write.arguments.body.authentication.password, '[masked]');
  assert.equal(write.arguments.confirm, '[masked]');
  assert.equal(lines.find((l) => l.step === 'preview').confirmRef, write.confirmRef);

  // Neither the token, nor the password, nor the confirm token is anywhere in the trail.
  const all = files.map((f) => f.text).join('\n');
  for (const secret of [sb.entry('adm-full').token, password, preview.confirmToken]) {
    assert.ok(!all.includes(secret), 'a secret reached the audit trail');
  }
  assert.ok(!stderr.includes(sb.entry('adm-full').token));

  const ok = verify();
  assert.equal(ok.status, 0, ok.stdout + ok.stderr);
  // The file a rotation opens holds nothing until the next line: it may follow the chain.
  assert.match(ok.stdout, /^chain [0-9a-f]{32}: \d+ files, \d+ lines, .* to .*, intact, ends with its end line\n(empty file: .*\n)?$/);
});

test('one byte changed in an archived file is found, with its file and line', () => {
  const archive = trailFiles().filter((n) => n.endsWith('.gz')).sort()[0];
  const path = join(auditDir, archive);
  const original = readFileSync(path);

  // A byte of the compressed data: the archive no longer inflates to what was signed.
  const flipped = Buffer.from(original);
  flipped[Math.floor(flipped.length / 2)] ^= 0x20;
  writeFileSync(path, flipped);
  let broken = verify();
  assert.equal(broken.status, 1, broken.stdout + broken.stderr);
  assert.match(broken.stderr, new RegExp(`first at ${archive.replaceAll('.', '\\.')} line \\d+: `));

  // A byte of one line's text, compressed again: a well-formed archive whose second line is
  // not what was signed.
  const lines = gunzipSync(original).toString('utf8').split('\n');
  const at = lines[1].indexOf('"level":"info"') + 10;
  lines[1] = lines[1].slice(0, at) + 'I' + lines[1].slice(at + 1);
  writeFileSync(path, gzipSync(lines.join('\n')));
  broken = verify();
  assert.equal(broken.status, 1, broken.stdout + broken.stderr);
  assert.ok(broken.stderr.includes(`first at ${archive} line 2: `), broken.stderr);
  assert.ok(broken.stdout.includes(`broken in 1 place, ends with its end line\n  at ${archive} line 2: `), broken.stdout);
});
