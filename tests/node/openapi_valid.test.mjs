// The pinned OpenAPI document must be a valid OpenAPI 3.0 description: the schema of the
// format, resolvable references and the rules a validator checks beyond the schema.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import SwaggerParser from '@apidevtools/swagger-parser';

const documentURL = new URL('../../src/spec/data/openapi.json', import.meta.url);

test('the pinned OpenAPI document validates', async () => {
  const text = await readFile(documentURL, 'utf8');
  const api = await SwaggerParser.validate(JSON.parse(text));
  assert.equal(api.openapi, '3.0.3');
  assert.equal(api.info.version, '8.10.0');
});
