// --confirm-with-user with the official MCP TypeScript client: a client that declares
// elicitation is asked before a write and the sandbox sees the write only on approval; a
// client that does not declare it gets the two-step flow unchanged. The audit trail records
// the user's answer as the step of each call.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { ElicitRequestSchema } from '@modelcontextprotocol/sdk/types.js';
import { mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startSandbox, adapterBin, adapterEnv, waitFor } from '../e2e/support.mjs';

let sb;
let root;
const sessions = [];
// What the asking client's user answers next, and the questions it was shown.
let nextAnswer = null;
const questions = [];

before(async () => {
  sb = await startSandbox();
  root = mkdtempSync(join(tmpdir(), 'torv-confirm-'));
  writeFileSync(join(root, 'audit.key'), '5e0c9a1f7b3d4e6a8c2b0d9f1e3a5c7b\n', { mode: 0o600 });
});

after(async () => {
  for (const s of sessions) await s.client.close();
  for (const s of sessions) assert.deepEqual(s.errors, [], `${s.name}: client errors`);
  await sb.stop();
  rmSync(root, { recursive: true, force: true });
});

// steps are the audit trail's steps of the calls of `tool`, in order (the link to the
// current file left out).
const steps = (tool) => readdirSync(join(root, 'audit'), { withFileTypes: true })
  .filter((d) => d.isFile() && d.name.endsWith('.jsonl')).map((d) => d.name).sort()
  .flatMap((n) => readFileSync(join(root, 'audit', n), 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l)))
  .filter((l) => l.event === 'call' && l.tool === tool).map((l) => l.step);

async function connect(name, { elicitation }) {
  const env = { ...adapterEnv(sb, 'adm-full'), TORV_MCP_CONFIRM_WITH_USER: '1',
    TORV_MCP_AUDIT_DIR: join(root, 'audit'), TORV_MCP_AUDIT_KEY_FILE: join(root, 'audit.key') };
  const transport = new StdioClientTransport({ command: adapterBin(), env, stderr: 'pipe' });
  transport.stderr.on('data', () => {});
  const client = new Client({ name: `torv-e2e-${name}`, version: '1.0.0' },
    elicitation ? { capabilities: { elicitation: {} } } : {});
  if (elicitation) {
    client.setRequestHandler(ElicitRequestSchema, async (req) => {
      questions.push(req.params);
      return nextAnswer;
    });
  }
  const s = { name, client, errors: [] };
  client.onerror = (e) => s.errors.push(String(e));
  await client.connect(transport);
  sessions.push(s);
  return client;
}

const json = (r) => JSON.parse(r.content[0].text);

// patches counts the sandbox's log lines of PATCH requests to `path`: the dry run of a
// preview is one, the write another.
const patches = (path) => sb.log().split('\n').filter((l) => l.includes(` PATCH /api/v1${path} `)).length;

// settled waits until the sandbox logged `want` PATCH requests to `path`, then reads the
// user once more (its log line comes after any earlier request's) and checks that the
// count stayed.
async function settled(client, path, id, want) {
  assert.ok(await waitFor(() => patches(path) >= want, 10000), `fewer than ${want} PATCH requests logged`);
  const gets = () => sb.log().split('\n').filter((l) => l.includes(` GET /api/v1${path} `)).length;
  const seen = gets();
  const user = json(await client.callTool({ name: 'get_user', arguments: { id } })).body;
  assert.ok(await waitFor(() => gets() > seen, 10000), 'the read was not logged');
  assert.equal(patches(path), want, 'PATCH requests logged');
  return user;
}

test('a client with elicitation: the user approves one write, then declines another', async () => {
  const client = await connect('asking', { elicitation: true });
  assert.match(client.getInstructions(), / the adapter asks the user itself: the first call of a write shows the user what will change/);
  const [, , user] = json(await client.callTool({ name: 'list_users', arguments: { limit: 3 } })).body;
  const path = `/adm/users/${user.id}`;
  const start = patches(path);

  nextAnswer = { action: 'accept', content: { confirm: true } };
  const approved = await client.callTool({ name: 'update_user', arguments: { id: user.id, body: { description: 'approved by the user' } } });
  assert.equal(approved.isError, false, approved.content[0].text);
  const done = json(approved);
  assert.equal(done.status, 'approvedByUser');
  assert.equal(done.tool, 'update_user');
  assert.equal(done.result.status, 200);
  assert.equal(done.result.body.description, 'approved by the user');
  assert.equal(questions.length, 1);
  assert.equal(questions[0].mode, 'form');
  assert.equal(questions[0].message,
    `update_user will send PATCH ${path} to the server.\nfields that will change: description\nwhat will change:\n` +
    `- description: ${JSON.stringify(user.description ?? null)} -> "approved by the user"\n` +
    'approve only if you expect this change.');
  assert.deepEqual(questions[0].requestedSchema, {
    type: 'object',
    properties: { confirm: { type: 'boolean', title: 'perform this change', description: 'the write is sent only when this is checked', default: false } },
    required: ['confirm'],
  });
  // The dry run and the write, nothing more.
  const afterApproval = await settled(client, path, user.id, start + 2);
  assert.equal(afterApproval.description, 'approved by the user');

  nextAnswer = { action: 'decline' };
  const declined = await client.callTool({ name: 'update_user', arguments: { id: user.id, body: { description: 'declined' } } });
  assert.equal(declined.isError, false);
  const refusal = json(declined);
  assert.equal(refusal.status, 'notApprovedByUser');
  assert.equal(refusal.answer, 'decline');
  assert.equal(refusal.note, 'the user declined this change');
  assert.ok(!('confirmToken' in refusal), 'a token would let the agent write in the user\'s place');
  assert.equal(questions.length, 2);
  // Only the dry run: nothing was written.
  const afterDecline = await settled(client, path, user.id, start + 3);
  assert.equal(afterDecline.description, 'approved by the user');
  assert.ok(await waitFor(() => steps('update_user').length === 2, 10000), 'the audit lines of both calls');
  assert.deepEqual(steps('update_user'), ['write approved by the user', 'write not approved by the user']);
});

test('a client without elicitation keeps the two steps', async () => {
  const client = await connect('plain', { elicitation: false });
  const [, , , user] = json(await client.callTool({ name: 'list_users', arguments: { limit: 4 } })).body;
  const path = `/adm/users/${user.id}`;
  const start = patches(path);
  const asked = questions.length;
  const args = { id: user.id, body: { description: 'two steps' } };
  const preview = json(await client.callTool({ name: 'update_user', arguments: args }));
  assert.equal(preview.status, 'confirmationRequired');
  const done = await client.callTool({ name: 'update_user', arguments: { ...args, confirm: preview.confirmToken } });
  assert.equal(done.isError, false, done.content[0].text);
  assert.equal(json(done).status, 200);
  assert.equal(questions.length, asked);
  const after = await settled(client, path, user.id, start + 2);
  assert.equal(after.description, 'two steps');
});
