// One real MCP session for `make demo`: the official MCP client drives torv-mcp against the
// sandbox and prints what an agent would see. scripts/demo sets TORV_MCP_BIN and the
// adapter's variables (server, plane, token, CA file); the token is never printed.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const pick = (...names) => Object.fromEntries(names.map((n) => [n, process.env[n] ?? '']));
const env = pick('TORV_MCP_SERVER', 'TORV_MCP_PLANE', 'TORV_MCP_TOKEN', 'TORV_MCP_CA_CERT', 'TORV_MCP_LOG_LEVEL');

const heading = (s) => console.log(`\n== ${s}`);
const indent = (s, pad = '   ') => s.split('\n').map((l) => pad + l).join('\n');
const show = (value) => console.log(indent(JSON.stringify(value, null, 2)));

// wrap folds one long line into lines of at most `width` characters for reading.
function wrap(text, width = 92) {
  const out = [];
  let line = '';
  for (const word of text.split(' ')) {
    if (line && line.length + word.length + 1 > width) {
      out.push(line);
      line = word;
    } else {
      line = line ? `${line} ${word}` : word;
    }
  }
  if (line) out.push(line);
  return out.join('\n');
}

const transport = new StdioClientTransport({
  command: process.env.TORV_MCP_BIN,
  env,
  stderr: 'pipe',  // the adapter's log; kept out of the transcript
});
let log = '';
transport.stderr.on('data', (d) => { log += d; });
const client = new Client({ name: 'torv-demo', version: '1.0.0' });

async function callTool(name, args) {
  console.log(`-> tools/call ${name} ${JSON.stringify(args, (k, v) => (k === 'confirm' ? `${v.slice(0, 24)}...` : v))}`);
  const result = await client.callTool({ name, arguments: args });
  const text = result.content[0].text;
  let value;
  try { value = JSON.parse(text); } catch { value = text; }
  return { isError: result.isError === true, value };
}

try {
  await client.connect(transport);
  const info = client.getServerVersion();
  heading(`initialize: ${info.name} ${info.version}, capabilities ${JSON.stringify(client.getServerCapabilities())}`);
  console.log('instructions the agent receives:');
  console.log(indent(wrap(client.getInstructions())));

  const { tools } = await client.listTools();
  const reads = tools.filter((t) => t.annotations?.readOnlyHint).length;
  heading(`tools/list: ${tools.length} tools (${reads} reads, ${tools.length - reads} writes)`);
  console.log(indent(wrap(tools.slice(0, 12).map((t) => t.name).join(', ') + ', ...')));

  heading('a paged read: list_users with limit 3');
  const page = await callTool('list_users', { limit: 3, offset: 0 });
  console.log(`   status ${page.value.status}, total ${page.value.total}, this page:`);
  for (const u of page.value.body) console.log(`   - ${u.id}  ${u.username}  ${u.email ?? ''}`);
  const victim = page.value.body[page.value.body.length - 1];

  heading(`step 1 of a write: delete_user ${victim.username} without confirm gives a preview`);
  const preview = await callTool('delete_user', { id: victim.id });
  const p = preview.value;
  console.log(`   status ${p.status}; etag ${p.etag}; expires ${p.expiresAt}`);
  const v = p.preview;
  const refusals = (v.reasons?.length ?? 0) + (v.errors?.length ?? 0);
  console.log(`   preview (the server's dry run): valid ${v.valid}, ${refusals} reasons or errors; it would change:`);
  for (const c of v.changes ?? []) {
    const side = (key, absent) => (key in c ? JSON.stringify(c[key]) : absent);
    console.log(`   - ${c.field}: ${side('from', '(new)')} -> ${side('to', '(deleted)')}`);
  }
  console.log(`   confirmToken: ${p.confirmToken}`);
  console.log(indent(wrap(`next: ${p.next}`)));

  heading('step 2: the same call plus confirm performs the delete');
  const done = await callTool('delete_user', { id: victim.id, confirm: p.confirmToken });
  console.log(`   isError ${done.isError}; answer:`);
  show(done.value);

  heading('the confirmed call once more, with the same token');
  console.log(indent(wrap('the user is gone, so the server answers 404 and nothing is deleted twice; had the user changed between the preview and the confirmation instead, the If-Match the delete carries (the ETag of the preview) would have made the server refuse it with 412.')));
  const again = await callTool('delete_user', { id: victim.id, confirm: p.confirmToken });
  console.log(`   isError ${again.isError}; answer:`);
  show(again.value);

  heading('resources/read torvandel://schema/User (first lines)');
  const { contents } = await client.readResource({ uri: 'torvandel://schema/User' });
  const lines = contents[0].text.split('\n');
  console.log(indent(lines.slice(0, 14).join('\n')));
  console.log(`   ... ${lines.length} lines in all`);
} catch (e) {
  console.error(`demo: ${e.message}`);
  if (log) console.error(`the adapter's log:\n${log}`);
  process.exitCode = 1;
} finally {
  await client.close();
}
