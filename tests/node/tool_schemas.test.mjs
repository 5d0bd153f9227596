// Every tool input schema must compile with a standard JSON Schema validator, in strict mode
// (unknown keywords and formats are errors), and have the shape MCP clients expect: an
// object schema whose properties are all schema objects.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdir, readFile } from 'node:fs/promises';
import Ajv from 'ajv';
import addFormats from 'ajv-formats';

const dir = new URL('../../src/tooldef/schemas/', import.meta.url);

test('every tool input schema compiles', async () => {
  const files = (await readdir(dir)).filter((f) => f.endsWith('.json')).sort();
  assert.equal(files.length, 205);
  const ajv = new Ajv({ strict: true, allErrors: true });
  addFormats(ajv);
  for (const file of files) {
    const schema = JSON.parse(await readFile(new URL(file, dir), 'utf8'));
    assert.equal(schema.type, 'object', file);
    assert.equal(typeof schema.properties, 'object', file);
    for (const [name, prop] of Object.entries(schema.properties)) {
      assert.ok(prop !== null && typeof prop === 'object' && !Array.isArray(prop), `${file}: ${name}`);
    }
    assert.doesNotThrow(() => ajv.compile(schema), file);
  }
});
