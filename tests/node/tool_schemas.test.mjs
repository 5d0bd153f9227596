// Every tool input schema must compile with a standard JSON Schema validator, in strict mode
// (unknown keywords and formats are errors), and have the shape MCP clients expect: an
// object schema whose properties are all schema objects. Hosts validate arguments with such
// a validator before a call, so the schemas must also admit what the tools accept.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdir, readFile } from 'node:fs/promises';
import Ajv from 'ajv';
import addFormats from 'ajv-formats';

const dir = new URL('../../src/tooldef/schemas/', import.meta.url);

async function schemas() {
  const files = (await readdir(dir)).filter((f) => f.endsWith('.json')).sort();
  const out = new Map();
  for (const file of files) out.set(file, JSON.parse(await readFile(new URL(file, dir), 'utf8')));
  return out;
}

function validator() {
  const ajv = new Ajv({ strict: true, allErrors: true });
  addFormats(ajv);
  return ajv;
}

test('every tool input schema compiles', async () => {
  const all = await schemas();
  assert.equal(all.size, 205);
  const ajv = validator();
  for (const [file, schema] of all) {
    assert.equal(schema.type, 'object', file);
    assert.equal(typeof schema.properties, 'object', file);
    for (const [name, prop] of Object.entries(schema.properties)) {
      assert.ok(prop !== null && typeof prop === 'object' && !Array.isArray(prop), `${file}: ${name}`);
    }
    assert.doesNotThrow(() => ajv.compile(schema), file);
  }
});

test('partial changes validate; whole replacements still need their fields', async () => {
  const all = await schemas();
  const ajv = validator();
  const check = (file, args) => {
    const validate = ajv.compile(all.get(file));
    return validate(args) ? 'valid' : ajv.errorsText(validate.errors);
  };
  const cases = [
    ['adm_update_user.json', { id: 'u1', body: { displayName: 'x' } }, 'valid'],
    ['adm_update_user.json', { id: 'u1', body: { quota: { maxBytes: 1 } } }, 'valid'],
    ['adm_update_script.json', { id: 's1', body: { enabled: false } }, 'valid'],
    ['adm_update_vfs.json', { id: 'v1', body: {} }, 'valid'],
    ['sa_update_vsite.json', { id: 'v1', body: {} }, 'valid'],
    // The body itself and the path parameters stay required, and types still hold.
    ['adm_update_user.json', { id: 'u1' }, "data must have required property 'body'"],
    ['adm_update_user.json', { body: {} }, "data must have required property 'id'"],
    ['adm_update_user.json', { id: 'u1', body: { displayName: 7 } }, 'data/body/displayName must be string'],
    ['adm_replace_user.json', { id: 'u1', body: { displayName: 'x' } }, "data/body must have required property 'username'"],
  ];
  for (const [file, args, want] of cases) assert.equal(check(file, args), want, `${file} ${JSON.stringify(args)}`);

  // Every partial change takes an empty body: the path parameters and "body" are all it needs.
  let patches = 0;
  for (const [file, schema] of all) {
    if (!/^(adm|sa)_update_/.test(file) || !schema.properties.body) continue;
    patches++;
    const args = Object.fromEntries((schema.required ?? []).map((p) => [p, p === 'body' ? {} : 'x']));
    assert.equal(check(file, args), 'valid', file);
  }
  assert.equal(patches, 13);
});
