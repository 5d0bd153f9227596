// Dynamic toolsets with the official SDK client: the adapter starts with core and the
// meta-tools, enabling a toolset adds its tools and notifies, the new tools work, and a
// scope change keeps to the enabled sets.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSandbox, adapterEnv, waitFor } from '../e2e/support.mjs';
import { connectWatched, closeWatched } from './watched.mjs';

let sb;
let client;
let w;

before(async () => {
  sb = await startSandbox();
  w = await connectWatched('torv-e2e-toolsets', { ...adapterEnv(sb, 'adm-full'), TORV_MCP_DYNAMIC_TOOLSETS: '1' });
  ({ client } = w);
});

after(async () => {
  await closeWatched(w, sb);
  await sb.stop();
});

const names = async () => new Set((await client.listTools()).tools.map((t) => t.name));
const json = (result) => {
  assert.equal(result.isError ?? false, false, result.content?.[0]?.text);
  return JSON.parse(result.content[0].text);
};

test('dynamic mode: enable a toolset, use its tools, and follow a scope change inside it', async () => {
  const start = await client.listTools();
  assert.deepEqual(start.tools.map((t) => t.name).sort(),
    ['describe_toolset', 'enable_toolsets', 'get_server_info', 'get_token_scope', 'list_toolsets']);
  assert.ok(JSON.stringify(start).length < 2048, `the starting tool list is ${JSON.stringify(start).length} bytes`);
  assert.match(client.getInstructions(), /enable_toolsets/);

  const listed = json(await client.callTool({ name: 'list_toolsets', arguments: {} }));
  const users = listed.toolsets.find((s) => s.name === 'users');
  assert.deepEqual({ enabled: users.enabled, some: users.tools > 0 }, { enabled: false, some: true });

  const described = json(await client.callTool({ name: 'describe_toolset', arguments: { name: 'webhooks' } }));
  assert.ok(described.tools.some((t) => t.name === 'list_webhooks'));
  assert.ok(!(await names()).has('list_webhooks'), 'describing enabled the set');

  const seen = w.changes;
  const enabled = json(await client.callTool({ name: 'enable_toolsets', arguments: { names: ['users'] } }));
  assert.ok(enabled.added.includes('list_users') && enabled.added.includes('update_user'));
  assert.ok(await waitFor(() => w.changes > seen, 10000), 'no notifications/tools/list_changed');
  const now = await names();
  assert.ok(now.has('list_users') && now.has('enable_toolsets') && !now.has('list_webhooks'));
  const listedUsers = json(await client.callTool({ name: 'list_users', arguments: { limit: 1 } }));
  assert.equal(listedUsers.status, 200);

  // The server takes Users away; the refusal refreshes the scope and the Users tools go,
  // while the meta-tools and core stay and no other set comes in.
  const perms = sb.entry('adm-full').view;
  const withoutUsers = perms.filter((p) => p !== 'Users');
  sb.editToken('adm-full', { view: withoutUsers, edit: withoutUsers });
  const refused = await client.callTool({ name: 'list_users', arguments: { limit: 1 } });
  assert.equal(JSON.parse(refused.content[0].text).error.status, 403);
  const after = await waitFor(async () => { const n = await names(); return n.has('list_users') ? null : n; }, 10000);
  assert.ok(after, 'the Users tools are still offered');
  assert.deepEqual([...after].sort(),
    ['describe_toolset', 'enable_toolsets', 'get_server_info', 'get_token_scope', 'list_toolsets']);

  const again = json(await client.callTool({ name: 'enable_toolsets', arguments: { names: ['users'] } }));
  assert.deepEqual(again.added, []);
  assert.equal(again.enabled[0].tools, 0);
  assert.match(again.enabled[0].note, /admits none/);

  const unknown = await client.callTool({ name: 'enable_toolsets', arguments: { names: ['vsites'] } });
  assert.equal(unknown.isError, true);
  assert.match(unknown.content[0].text, /^unknown toolset "vsites"; the toolsets of plane adm are: core, /);
});
