// The token's scope changes while torv-mcp runs (tokens.json is edited under the running
// sandbox): a 403 refusal asks for a refresh, the client is told that the tool list
// changed, and the new list follows the new scope.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSandbox, adapterEnv, waitFor } from '../e2e/support.mjs';
import { connectWatched, closeWatched } from './watched.mjs';

let sb;
let client;
let w;

before(async () => {
  sb = await startSandbox();
  w = await connectWatched('torv-e2e-scope', adapterEnv(sb, 'adm-full'));
  ({ client } = w);
});

after(async () => {
  await closeWatched(w, sb);
  await sb.stop();
});

const names = async () => new Set((await client.listTools()).tools.map((t) => t.name));

test('a 403 refreshes the tool list and notifies; later scope edits follow the next refresh', async () => {
  const perms = sb.entry('adm-full').view;
  const start = await names();
  assert.ok(start.has('list_users') && start.has('update_user') && start.has('list_webhooks'));

  // The server takes Users away; the adapter learns it from the refusal.
  const withoutUsers = perms.filter((p) => p !== 'Users');
  sb.editToken('adm-full', { view: withoutUsers, edit: withoutUsers });
  const refused = await client.callTool({ name: 'list_users', arguments: { limit: 1 } });
  assert.equal(refused.isError, true);
  const refusal = JSON.parse(refused.content[0].text);
  assert.equal(refusal.error.status, 403);
  assert.equal(refusal.hint, "the token's scopes do not allow this; the tool list is being refreshed");
  assert.ok(await waitFor(() => w.changes > 0, 10000), 'no notifications/tools/list_changed');
  const after403 = await waitFor(async () => { const n = await names(); return n.has('list_users') ? null : n; }, 10000);
  assert.ok(after403, 'the Users tools are still offered');
  assert.ok(!after403.has('update_user') && !after403.has('get_user'));
  assert.ok(after403.has('list_webhooks'), 'unrelated tools stay');

  // Users comes back for reading only and Webhooks goes; a refusal more than five seconds
  // after the last refresh triggers the next one.
  const seen = w.changes;
  const withoutWebhooks = perms.filter((p) => p !== 'Webhooks');
  sb.editToken('adm-full', { view: withoutWebhooks, edit: withoutWebhooks.filter((p) => p !== 'Users') });
  await new Promise((resolve) => setTimeout(resolve, 5200));
  const refusedAgain = await client.callTool({ name: 'list_webhooks', arguments: {} });
  assert.equal(JSON.parse(refusedAgain.content[0].text).error.status, 403);
  const later = await waitFor(async () => { const n = await names(); return n.has('list_users') && !n.has('list_webhooks') ? n : null; }, 10000);
  assert.ok(later, 'the second scope edit did not show up');
  assert.ok(later.has('get_user') && !later.has('update_user') && !later.has('delete_user'));
  assert.ok(w.changes > seen);
  assert.equal((await client.callTool({ name: 'list_users', arguments: { limit: 1 } })).isError, false);
});
