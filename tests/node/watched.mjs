// A torv-mcp session under the official SDK client that keeps what the end-to-end tests check
// afterwards: the tool-list change notifications counted, the adapter's stderr, and the
// client's errors.
import assert from 'node:assert/strict';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { ToolListChangedNotificationSchema } from '@modelcontextprotocol/sdk/types.js';
import { adapterBin } from '../e2e/support.mjs';

export async function connectWatched(name, env) {
  const w = { client: null, changes: 0, stderr: '', errors: [] };
  const transport = new StdioClientTransport({ command: adapterBin(), env, stderr: 'pipe' });
  transport.stderr.on('data', (d) => { w.stderr += d; });
  w.client = new Client({ name, version: '1.0.0' });
  w.client.onerror = (e) => w.errors.push(String(e));
  w.client.setNotificationHandler(ToolListChangedNotificationSchema, () => { w.changes++; });
  await w.client.connect(transport);
  return w;
}

// closeWatched ends the session and checks that the client saw no error and that no token
// of the sandbox reached the adapter's stderr.
export async function closeWatched(w, sb) {
  await w?.client?.close();
  assert.deepEqual(w?.errors ?? [], []);
  for (const t of sb.tokens()) assert.ok(!(w?.stderr ?? '').includes(t.token), 'a token value reached stderr');
}
