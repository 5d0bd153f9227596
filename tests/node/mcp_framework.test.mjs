// The official MCP TypeScript client against the framework's test server over stdio.
// MCP_TEST_SERVER names the mcp_test_server executable.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { ToolListChangedNotificationSchema } from '@modelcontextprotocol/sdk/types.js';
import { waitFor } from '../e2e/support.mjs';

const serverPath = process.env.MCP_TEST_SERVER;
let client;
let listChanged = 0;
const listChangedWaiters = [];

before(async () => {
  assert.ok(serverPath, 'MCP_TEST_SERVER must name the test server');
  client = new Client({ name: 'framework-e2e', version: '1.0.0' });
  client.setNotificationHandler(ToolListChangedNotificationSchema, () => {
    listChanged++;
    listChangedWaiters.splice(0).forEach((resolve) => resolve());
  });
  await client.connect(new StdioClientTransport({ command: serverPath, stderr: 'inherit' }));
});

after(async () => {
  await client?.close();
});

function nextListChanged() {
  return new Promise((resolve) => listChangedWaiters.push(resolve));
}

const text = (result) => result.content[0].text;

test('initialize: server info, capabilities, instructions', () => {
  assert.deepEqual(client.getServerVersion(), { name: 'mcp-fixture', version: '0.1.0' });
  assert.deepEqual(client.getServerCapabilities(), { resources: {}, tools: { listChanged: true } });
  assert.equal(client.getInstructions(), 'Call echo first.');
});

test('tools are listed and called', async () => {
  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((t) => t.name), ['echo', 'fail', 'slow', 'stats', 'toggle']);
  assert.deepEqual(tools[0].annotations, { readOnlyHint: true, destructiveHint: false, idempotentHint: true, openWorldHint: false });

  const echo = await client.callTool({ name: 'echo', arguments: { text: 'hé "x"' } });
  assert.deepEqual(echo, { content: [{ type: 'text', text: '{"text":"hé \\"x\\""}' }], isError: false });

  const failed = await client.callTool({ name: 'fail', arguments: {} });
  assert.equal(failed.isError, true);
  assert.equal(text(failed), 'panic recovered in fail tool handler: boom');

  await assert.rejects(client.callTool({ name: 'nope', arguments: {} }), /unknown tool "nope"/);
  assert.equal(text(await client.callTool({ name: 'echo' })), '{}');
});

test('a batch add and a batch delete each notify the client once', async () => {
  const before = listChanged;
  let changed = nextListChanged();
  assert.equal(text(await client.callTool({ name: 'toggle', arguments: {} })), 'added');
  await changed;
  assert.ok((await client.listTools()).tools.some((t) => t.name === 'extra'));

  changed = nextListChanged();
  assert.equal(text(await client.callTool({ name: 'toggle', arguments: {} })), 'removed');
  await changed;
  assert.ok(!(await client.listTools()).tools.some((t) => t.name === 'extra'));
  assert.equal(listChanged - before, 2);
});

test('resources and the template are listed and read', async () => {
  const { resources } = await client.listResources();
  assert.deepEqual(resources.map((r) => r.uri), ['test://static', 'test://broken']);
  const { resourceTemplates } = await client.listResourceTemplates();
  assert.deepEqual(resourceTemplates, [
    { uriTemplate: 'test://item/{name}', name: 'Item', description: 'One item by name', mimeType: 'application/json' },
  ]);

  const fixed = await client.readResource({ uri: 'test://static' });
  assert.deepEqual(fixed.contents, [{ uri: 'test://static', mimeType: 'text/plain', text: 'static text' }]);
  const item = await client.readResource({ uri: 'test://item/User' });
  assert.deepEqual(item.contents, [{ uri: 'test://item/User', mimeType: 'application/json', text: '{"item":"User"}' }]);

  await assert.rejects(client.readResource({ uri: 'test://broken' }), /backend unavailable/);
  await assert.rejects(client.readResource({ uri: 'test://nothing' }), (err) => err.code === -32002);
});

test('ping is answered while a slow call runs, and the slow call can be cancelled', async () => {
  const stats = async () => JSON.parse(text(await client.callTool({ name: 'stats', arguments: {} })));
  // statsWhen polls the stats until `done` holds of them, for up to 20 s on a loaded
  // machine; past that it gives the latest stats, for the assertion to show.
  const statsWhen = async (done) =>
    (await waitFor(async () => { const s = await stats(); return done(s) ? s : null; }, 20000)) ?? stats();
  const controller = new AbortController();
  const slow = client.callTool({ name: 'slow', arguments: { ms: 60000 } }, undefined, { signal: controller.signal });
  await client.ping();
  // A call cancelled while it still waits for a worker never starts, so the cancellation
  // is sent only once the handler runs.
  assert.equal((await statsWhen((s) => s.started === 1)).started, 1);
  controller.abort('enough');
  await assert.rejects(slow);

  // The server saw the cancellation: the handler's context ended long before 60 s.
  assert.equal((await statsWhen((s) => s.canceled === 1)).canceled, 1);
  await client.ping();
});
