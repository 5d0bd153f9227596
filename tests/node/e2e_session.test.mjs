// The official MCP TypeScript client against torv-mcp and torv-sandbox, both as processes:
// the start, the tool lists of the default tokens, reads, the two-step writes, resources
// and a list cut to the answer limit. TORV_MCP_BIN and TORV_SANDBOX_BIN name the programs.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { AjvJsonSchemaValidator } from '@modelcontextprotocol/sdk/validation/ajv';
import { startSandbox, adapterBin, adapterEnv } from '../e2e/support.mjs';

const schemaDir = new URL('../../src/tooldef/schemas/', import.meta.url);
const defaultTokens = ['sa-full', 'sa-readonly', 'sa-noservice', 'adm-full', 'adm-users-view', 'adm-readonly', 'adm-partners'];

let sb;
const sessions = [];

before(async () => {
  sb = await startSandbox();
});

after(async () => {
  for (const s of sessions) await s.client.close();
  // No session may have written a token's value, and the client saw no stray bytes.
  const values = sb.tokens().map((t) => t.token);
  for (const s of sessions) {
    assert.deepEqual(s.errors, [], `${s.name}: client errors`);
    for (const v of values) assert.ok(!s.stderr().includes(v), `${s.name}: a token value reached stderr`);
  }
  await sb.stop();
});

async function connect(name, args = []) {
  const transport = new StdioClientTransport({ command: adapterBin(), args, env: adapterEnv(sb, name), stderr: 'pipe' });
  let stderr = '';
  transport.stderr.on('data', (d) => { stderr += d; });
  const client = new Client({ name: 'torv-e2e', version: '1.0.0' });
  const s = { name, client, errors: [], stderr: () => stderr };
  client.onerror = (e) => s.errors.push(String(e));
  await client.connect(transport);
  sessions.push(s);
  return client;
}

let admin;
const adm = async () => (admin ??= await connect('adm-full'));

const text = (r) => r.content[0].text;
const json = (r) => JSON.parse(text(r));
const USED = 'this confirmation was already used: its write was sent once and is not sent again. Read the object to see ' +
  'whether the change is there; to make a change again, call the tool without confirm for a fresh preview';
async function call(name, args) {
  return (await adm()).callTool({ name, arguments: args });
}

// twoStep runs the preview and the confirmed call; gives both results.
async function twoStep(name, args) {
  const preview = json(await call(name, args));
  assert.equal(preview.status, 'confirmationRequired', JSON.stringify(preview));
  const done = await call(name, { ...args, confirm: preview.confirmToken });
  return { preview, done };
}

function instructionsFor(plane, e) {
  const planePiece = plane === 'sa'
    ? 'SuperAdmin plane (the whole server: virtual sites, nodes, global configuration, cluster, updates).'
    : `Admin plane of virtual site ${e.vsite} (users, storage, scripts, site configuration).`;
  return 'Torvandel Server management API, ' + planePiece +
    ` The tools are the REST operations the automation token of owner ${e.owner} may call; the list changes when the token's scopes change.` +
    ' Reads answer at once. Every write is two steps: call the tool without confirm to get a preview (a server side dry run where the route has one) and a confirmToken, show the preview to the user, then call the same tool with the same arguments plus confirm. A confirmation is valid for ten minutes and only for those exact arguments; a 412 means the object changed meanwhile, start over without confirm.' +
    ' Prefer update_* (partial) over replace_* (whole object). Lists are paged with limit and offset. Before composing a body with nested objects, read the schema resource the tool\'s body description names (torvandel://schema/<Name>).' +
    ' This adapter administers the server only: it never lists folders or reads files; file transfers use SFTP, FTPS or HTTPS with a user account.';
}

test('initialize: server info, exactly two capabilities, the instructions of each plane', async () => {
  for (const name of ['adm-full', 'sa-full']) {
    const client = name === 'adm-full' ? await adm() : await connect(name);
    assert.deepEqual(client.getServerVersion(), { name: 'torv-mcp', version: '1.0.0' });
    assert.deepEqual(client.getServerCapabilities(), { resources: {}, tools: { listChanged: true } });
    assert.equal(client.getInstructions(), instructionsFor(sb.plane(name), sb.entry(name)));
  }
});

test('tools/list: every default token, annotations and the input schemas of the table', async () => {
  const files = readdirSync(schemaDir);
  for (const name of defaultTokens) {
    const plane = sb.plane(name);
    const { tools } = await (await connect(name)).listTools();
    const e = sb.entry(name);
    assert.ok(tools.length > 0, name);
    if (name === 'adm-full' || name === 'sa-full') {
      assert.equal(tools.length, files.filter((f) => f.startsWith(`${plane}_`)).length, name);
    }
    for (const t of tools) {
      assert.match(t.name, /^[a-z0-9_]{1,64}$/);
      assert.deepEqual(t.inputSchema, JSON.parse(readFileSync(new URL(`${plane}_${t.name}.json`, schemaDir), 'utf8')), t.name);
      const a = t.annotations;
      assert.deepEqual(Object.keys(a).sort(), ['destructiveHint', 'idempotentHint', 'openWorldHint', 'readOnlyHint'], t.name);
      assert.ok(Object.values(a).every((v) => typeof v === 'boolean'), t.name);
      assert.equal(a.openWorldHint, false);
      if (a.readOnlyHint) assert.deepEqual([a.destructiveHint, a.idempotentHint], [false, true], t.name);
      // A read-only token is offered reads only.
      if (e.readOnly) assert.equal(a.readOnlyHint, true, `${name}: ${t.name}`);
    }
  }
});

test('reads: a paged list and one user', async () => {
  const first = json(await call('list_users', { limit: 3, offset: 0 }));
  const second = json(await call('list_users', { limit: 3, offset: 3 }));
  assert.equal(first.status, 200);
  assert.equal(first.body.length, 3);
  assert.ok(first.total >= 6, `total ${first.total}`);
  assert.ok(second.body.every((u) => !first.body.some((f) => f.id === u.id)), 'the second page repeats the first');

  const one = json(await call('get_user', { id: first.body[0].id }));
  assert.equal(one.status, 200);
  assert.equal(one.body.id, first.body[0].id);
  assert.match(one.etag, /^".+"$|^W\/".+"$/);

  const missing = await call('get_user', { id: 'no-such-user' });
  assert.equal(missing.isError, true);
  assert.equal(JSON.parse(text(missing)).error.status, 404);
});

test('two-step write: preview with a confirm token, then the write with If-Match', async () => {
  const [user] = json(await call('list_users', { limit: 1 })).body;
  const args = { id: user.id, body: { description: 'changed by the end-to-end test' } };
  const asked = Date.now();
  const preview = json(await call('update_user', args));
  const answered = Date.now();
  assert.equal(preview.status, 'confirmationRequired');
  assert.equal(preview.tool, 'update_user');
  assert.equal(preview.preview.valid, true, 'the preview is the server\'s dry run');
  assert.deepEqual(preview.preview.changes,
    [{ field: 'description', from: user.description ?? null, to: 'changed by the end-to-end test' }],
    'the preview says what would change, and nothing else');
  assert.match(preview.confirmToken, /^v1\.\d+\.[A-Za-z0-9_-]+\.[0-9a-f]{64}$/);
  assert.ok(preview.etag, 'the preview read the ETag');
  // A confirmation lives ten minutes from the preview; the text may round to the second.
  const expires = Date.parse(preview.expiresAt);
  assert.ok(!Number.isNaN(expires), preview.expiresAt);
  assert.ok(expires >= asked + 600_000 - 2000 && expires <= answered + 600_000 + 2000,
    `expiresAt ${preview.expiresAt} is not ten minutes after ${new Date(asked).toISOString()}`);
  assert.equal(preview.next, 'Review the preview with the user, then call update_user again with the same arguments plus confirm set to confirmToken. The token is valid for ten minutes and only for these exact arguments.');
  assert.notEqual(json(await call('get_user', { id: user.id })).body.description, 'changed by the end-to-end test',
    'the preview changed the object');

  const done = await call('update_user', { ...args, confirm: preview.confirmToken });
  assert.equal(done.isError, false, text(done));
  assert.equal(json(done).status, 200);
  assert.equal(json(await call('get_user', { id: user.id })).body.description, 'changed by the end-to-end test');

  // A confirmation performs one write: the same one once more is refused by the adapter.
  const again = await call('update_user', { ...args, confirm: preview.confirmToken });
  assert.equal(again.isError, true);
  assert.equal(text(again), USED);

  const other = await call('update_user', { ...args, body: { description: 'other' }, confirm: preview.confirmToken });
  assert.equal(other.isError, true);
  assert.equal(text(other), 'the confirmation does not match these arguments or has expired: call the tool again without confirm to get a fresh preview');
});

test('a stale ETag between preview and confirm gives the 412 hint', async () => {
  const [, user] = json(await call('list_users', { limit: 2 })).body;
  const args = { id: user.id, body: { displayName: 'First Change' } };
  const first = json(await call('update_user', args));
  // Someone else changes the object meanwhile.
  const meanwhile = await twoStep('update_user', { id: user.id, body: { displayName: 'Second Change' } });
  assert.equal(meanwhile.done.isError, false, text(meanwhile.done));

  const stale = await call('update_user', { ...args, confirm: first.confirmToken });
  assert.equal(stale.isError, true);
  const refusal = JSON.parse(text(stale));
  assert.equal(refusal.error.status, 412);
  assert.equal(refusal.hint, 'the object changed since the preview: call the tool again without confirm to get a fresh preview');
  assert.equal(json(await call('get_user', { id: user.id })).body.displayName, 'Second Change');
});

test('a partial update_user passes a validating host and changes only the given field', async () => {
  const { tools } = await (await adm()).listTools();
  const validate = new AjvJsonSchemaValidator().getValidator(tools.find((t) => t.name === 'update_user').inputSchema);
  const [, , , user] = json(await call('list_users', { limit: 4 })).body;
  const before = json(await call('get_user', { id: user.id })).body;
  const args = { id: user.id, body: { displayName: 'Only This' } };
  const checked = validate(args);
  assert.equal(checked.valid, true, checked.errorMessage);

  const { preview, done } = await twoStep('update_user', args);
  assert.deepEqual(preview.preview.changes.map((c) => c.field), ['displayName'], JSON.stringify(preview.preview));
  assert.equal(done.isError, false, text(done));
  // The server stamps the change time; every other field is as it was.
  const unstamped = ({ modifiedAt, updatedAt, ...fields }) => fields;
  const after = json(await call('get_user', { id: user.id })).body;
  assert.deepEqual(unstamped(after), { ...unstamped(before), displayName: 'Only This' });
});

test('a repeated confirmed create is refused and creates nothing more', async () => {
  const args = { body: { username: `e2e${process.pid}`, email: 'e2e@example.test' } };
  const { preview, done } = await twoStep('create_user', args);
  assert.equal(done.isError, false, text(done));
  const created = json(done);
  assert.equal(created.status, 201);
  assert.ok(created.objectId);
  assert.equal(created.replayed, undefined);

  const repeat = await call('create_user', { ...args, confirm: preview.confirmToken });
  assert.equal(repeat.isError, true);
  assert.equal(text(repeat), USED);
  const listed = json(await call('list_users', { limit: 10000 })).body.filter((u) => u.username === args.body.username);
  assert.equal(listed.length, 1, 'the repeat created a second user');
});

test('delete_user: the confirmed delete happens once, its repeat is refused', async () => {
  const [, , victim] = json(await call('list_users', { limit: 3 })).body;
  const { preview, done } = await twoStep('delete_user', { id: victim.id });
  assert.ok(preview.etag);
  assert.equal(done.isError, false, text(done));
  assert.ok([200, 204].includes(json(done).status));
  const repeat = await call('delete_user', { id: victim.id, confirm: preview.confirmToken });
  assert.equal(repeat.isError, true);
  assert.equal(text(repeat), USED);
});

test('resources: the four fixed ones and the schema template', async () => {
  const client = await adm();
  const { resources } = await client.listResources();
  assert.deepEqual(resources.map((r) => [r.uri, r.name, r.mimeType]), [
    ['torvandel://openapi', 'OpenAPI specification', 'application/json'],
    ['torvandel://events', 'Log event catalog', 'application/json'],
    ['torvandel://reason-codes', 'Reason codes', 'text/markdown'],
    ['torvandel://manual', 'Manual index', 'text/markdown'],
  ]);
  assert.equal(resources[3].description, 'Where the manual documents the management API, tokens, safe writes, webhooks and this adapter');
  const { resourceTemplates } = await client.listResourceTemplates();
  assert.deepEqual(resourceTemplates, [{
    uriTemplate: 'torvandel://schema/{name}',
    name: 'Object schema',
    description: 'The full JSON schema of one object of the management API, such as torvandel://schema/User; the tool input schemas name it where they summarize a nested object',
    mimeType: 'application/json',
  }]);

  const read = async (uri) => {
    const { contents } = await client.readResource({ uri });
    assert.equal(contents.length, 1);
    assert.equal(contents[0].uri, uri);
    return contents[0];
  };
  // Publishing is off in this sandbox: the pinned copy.
  assert.equal(JSON.parse((await read('torvandel://openapi')).text).info.version, '8.10.0');
  assert.ok(JSON.parse((await read('torvandel://events')).text));
  const codes = (await read('torvandel://reason-codes')).text;
  assert.equal(codes, readFileSync(new URL('../../src/spec/data/reason-codes.md', import.meta.url), 'utf8'));
  const manual = (await read('torvandel://manual')).text;
  assert.equal(manual.split('\n').length, 13);
  assert.ok(manual.startsWith('# Torvandel Server manual, pages for agents\n\n- [Automation and AI agents]('));
  const user = await read('torvandel://schema/User');
  assert.equal(user.mimeType, 'application/json');
  assert.equal(user.text.includes('"$ref"'), false);
  assert.ok(JSON.parse(user.text).properties.username);
  await assert.rejects(client.readResource({ uri: 'torvandel://schema/Nope' }), /no schema named "Nope"; known schemas: .*User/);
});

test('a list larger than the answer limit is cut and says so', async () => {
  sb.setFaults({ 'GET /adm/users': { bodyBytes: 2_000_000 } });
  try {
    const r = await call('list_users', { limit: 50 });
    assert.equal(r.isError, false);
    // Cut to the largest leading part that fits: one more item (about 160 bytes) would not.
    const bytes = Buffer.byteLength(text(r));
    assert.ok(bytes <= 524288 && bytes > 524288 - 1024, `${bytes} bytes`);
    const env = json(r);
    assert.equal(env.body.length, env.truncated.returned);
    assert.ok(env.truncated.returned > 1000, JSON.stringify(env.truncated));
    assert.ok(env.truncated.of > env.truncated.returned, JSON.stringify(env.truncated));
    assert.equal(env.truncated.hint, 'the answer was cut to fit; use limit and offset to page through the collection');
  } finally {
    sb.clearFaults();
  }
});
