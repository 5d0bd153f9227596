// The official MCP TypeScript client v2 against the real adapter and the sandbox, in each
// way it picks a revision: pinned to the stateless 2026-07-28, `auto` (it probes with
// server/discover and settles on 2026-07-28), and `legacy` (initialize, 2025-11-25).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Client } from '@modelcontextprotocol/client';
import { StdioClientTransport } from '@modelcontextprotocol/client/stdio';
import { startSandbox, adapterBin, adapterEnv, waitFor } from '../e2e/support.mjs';

let sb;
const sessions = [];

before(async () => {
  sb = await startSandbox();
});

after(async () => {
  for (const s of sessions) await s.client.close();
  for (const s of sessions) {
    assert.deepEqual(s.errors, [], `${s.mode}: client errors`);
    for (const t of sb.tokens()) assert.ok(!s.stderr.includes(t.token), 'a token value reached stderr');
  }
  await sb.stop();
});

async function connect(mode, extraEnv = {}, answer = null) {
  const s = { mode: JSON.stringify(mode), client: null, stderr: '', errors: [], changes: [], questions: [] };
  const transport = new StdioClientTransport({ command: adapterBin(), env: { ...adapterEnv(sb, 'adm-full'), ...extraEnv }, stderr: 'pipe' });
  transport.stderr.on('data', (d) => { s.stderr += d; });
  s.client = new Client({ name: 'torv-e2e-modern', version: '1.0.0' },
    { versionNegotiation: { mode }, ...(answer ? { capabilities: { elicitation: { form: {} } } } : {}) });
  if (answer) {
    // The same handler a legacy client registers: in 2026-07-28 the client calls it for the
    // input_required answer and retries the call with what the user said.
    s.client.setRequestHandler('elicitation/create', async (req) => {
      s.questions.push(req.params);
      return answer.next;
    });
  }
  s.client.onerror = (e) => s.errors.push(String(e));
  s.client.setNotificationHandler('notifications/tools/list_changed', (n) => { s.changes.push(n); });
  await s.client.connect(transport);
  sessions.push(s);
  return s;
}

const json = (r) => {
  assert.equal(r.isError ?? false, false, r.content?.[0]?.text);
  return JSON.parse(r.content[0].text);
};

test('pinned to 2026-07-28: list, read, and a write in two steps', async () => {
  const { client } = await connect({ pin: '2026-07-28' });
  assert.equal(client.getNegotiatedProtocolVersion(), '2026-07-28');
  assert.equal(client.getServerVersion().name, 'torv-mcp');
  const { tools } = await client.listTools();
  const names = tools.map((t) => t.name);
  assert.deepEqual(names, [...names].sort(), 'tools in one stable order');
  assert.ok(names.includes('update_user'));

  const read = await client.readResource({ uri: 'torvandel://openapi' });
  assert.equal(read.contents[0].uri, 'torvandel://openapi');
  assert.match(JSON.parse(read.contents[0].text).openapi, /^3\./);

  const [, user] = json(await client.callTool({ name: 'list_users', arguments: { limit: 2 } })).body;
  const args = { id: user.id, body: { description: 'written through 2026-07-28' } };
  const preview = json(await client.callTool({ name: 'update_user', arguments: args }));
  assert.equal(preview.status, 'confirmationRequired');
  const done = json(await client.callTool({ name: 'update_user', arguments: { ...args, confirm: preview.confirmToken } }));
  assert.equal(done.status, 200);
  assert.equal(json(await client.callTool({ name: 'get_user', arguments: { id: user.id } })).body.description,
    'written through 2026-07-28');
});

test('pinned: a subscription hears the tool list change that enabling a toolset makes', async () => {
  const s = await connect({ pin: '2026-07-28' }, { TORV_MCP_DYNAMIC_TOOLSETS: '1' });
  const sub = await s.client.listen({ toolsListChanged: true });
  assert.deepEqual(sub.honoredFilter, { toolsListChanged: true });
  const enabled = json(await s.client.callTool({ name: 'enable_toolsets', arguments: { names: ['users'] } }));
  assert.ok(enabled.added.includes('list_users'));
  assert.ok(await waitFor(() => s.changes.length > 0, 10000), 'no notifications/tools/list_changed on the stream');
  assert.ok((await s.client.listTools()).tools.some((t) => t.name === 'list_users'));
});

test('auto settles on 2026-07-28; legacy keeps the 2025-11-25 session', async () => {
  const auto = await connect('auto');
  assert.equal(auto.client.getNegotiatedProtocolVersion(), '2026-07-28');
  assert.equal(json(await auto.client.callTool({ name: 'get_server_info', arguments: {} })).status, 200);

  const legacy = await connect('legacy');
  assert.equal(legacy.client.getNegotiatedProtocolVersion(), '2025-11-25');
  assert.ok((await legacy.client.listTools()).tools.some((t) => t.name === 'list_users'));
});

// patches counts the sandbox's log lines of PATCH requests to `path`: the dry run of a
// preview is one, the write another.
const patches = (path) => sb.log().split('\n').filter((l) => l.includes(` PATCH /api/v1${path} `)).length;

test('pinned, --confirm-with-user: the user approves one write through input_required and declines another', async () => {
  const answer = { next: null };
  const s = await connect({ pin: '2026-07-28' }, { TORV_MCP_CONFIRM_WITH_USER: '1' }, answer);
  const { client } = s;
  const [, , user] = json(await client.callTool({ name: 'list_users', arguments: { limit: 3 } })).body;
  const path = `/adm/users/${user.id}`;
  const start = patches(path);

  answer.next = { action: 'accept', content: { confirm: true } };
  const done = json(await client.callTool({ name: 'update_user', arguments: { id: user.id, body: { description: 'approved in 2026-07-28' } } }));
  assert.equal(done.status, 'approvedByUser');
  assert.equal(done.result.status, 200);
  assert.equal(s.questions.length, 1);
  assert.match(s.questions[0].message, new RegExp(`^update_user will send PATCH ${path} to the server\\.`));
  assert.deepEqual(s.questions[0].requestedSchema.required, ['confirm']);
  // The dry run and the write, once.
  assert.ok(await waitFor(() => patches(path) === start + 2, 10000), 'the dry run and one write');

  answer.next = { action: 'decline' };
  const declined = json(await client.callTool({ name: 'update_user', arguments: { id: user.id, body: { description: 'declined' } } }));
  assert.equal(declined.status, 'notApprovedByUser');
  assert.equal(declined.answer, 'decline');
  assert.ok(!JSON.stringify(declined).includes('confirmToken'));
  assert.equal(json(await client.callTool({ name: 'get_user', arguments: { id: user.id } })).body.description, 'approved in 2026-07-28');
  assert.equal(patches(path), start + 3, 'only the second dry run');
});
