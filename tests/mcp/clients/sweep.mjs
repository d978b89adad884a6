// Every tool called with arguments generated from its own schema (enums,
// document shapes, either-or branches), against the real sandbox: the
// command line a call becomes never meets a refusal of the command-line
// layer that the schema could have expressed (a missing or unknown flag, a
// bad value for a flag's type, a wrong argument count, an either-or rule, a
// value outside an enum). What the platform refuses (ids that do not exist)
// is the platform's business. Read-only tools are also checked against the
// requests the sandbox saw: none of them writes.
//   node sweep.mjs <sdk-handshake|client-handshake|client-modern>
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test, before, after } from 'node:test';

import { call, listAll, ok, open, startSandbox, tempHome } from './harness.mjs';

let sandbox;
let home;
let client;
let localFile;

before(async () => {
  sandbox = await startSandbox();
  home = tempHome();
  localFile = path.join(home, 'work', 'a.txt');
  fs.writeFileSync(localFile, 'x');
  ({ client } = await open({ sandbox, home, args: ['--allow-dir', path.join(home, 'work')] }));
});

after(async () => {
  await client?.close();
  await sandbox?.stop();
  fs.rmSync(home, { recursive: true, force: true });
});

const samples = {
  '^[^-]': 'x',
  '^[a-z][a-z0-9._-]{1,127}$': 'img-x',
  '^[A-Za-z0-9._-]+$': 'v1',
  '^[^=,]*[^=,\\s][^=,]*=[^,]*$': 'KEY=value',
  '^[^,]*$': 'ssh',
  '^[0-9]+(\\.[0-9]+)?CPU_[0-9]+M$': '1CPU_1024M'
};

// A value the schema allows, the first choice wherever there is one.
function sample(name, schema) {
  if (schema.enum) return schema.enum[0];
  if (schema.anyOf) return sample(name, schema.anyOf[0]);
  const type = Array.isArray(schema.type) ? schema.type[0] : schema.type;
  if (schema.pattern) {
    assert.ok(schema.pattern in samples, `no sample for the pattern ${schema.pattern} of ${name}`);
    return samples[schema.pattern];
  }
  switch (type) {
    case 'integer':
      return 1;
    case 'number':
      return 1.5;
    case 'boolean':
      return false;
    case 'array':
      return [sample(name, { description: schema.description, ...(schema.items ?? { type: 'string' }) })];
    case 'object': {
      const value = {};
      for (const key of schema.required ?? []) value[key] = sample(key, schema.properties?.[key] ?? {});
      if ((schema.minProperties ?? 0) > 0 && typeof schema.additionalProperties === 'object') {
        value.console = sample('console', schema.additionalProperties);
      }
      return value;
    }
    case 'string':
      if (/本地文件/.test(schema.description ?? '') && !/以 @ 开头/.test(schema.description)) return localFile;
      if (/url$/.test(name)) return name === 'save_image_list_url' ? '/save-image/list' : sandbox.url;
      return 'x';
    default:
      return { any: 'json' };  // a JSON value of any kind
  }
}

// Arguments for `tool`: the required properties (with `full`, every one),
// inside the first branch of each either-or rule.
function argumentsFor(tool, full) {
  const schema = tool.inputSchema;
  const wanted = new Set(schema.required ?? []);
  const banned = new Set();
  for (const rule of [schema.oneOf, schema.anyOf]) {
    if (!rule) continue;
    for (const name of rule[0].required ?? []) wanted.add(name);
    for (const name of rule[0].not?.required ?? []) banned.add(name);
    // Properties only the other branches name stay out.
    for (const branch of rule.slice(1)) for (const name of branch.required ?? []) if (!wanted.has(name)) banned.add(name);
  }
  if (full) for (const name of Object.keys(schema.properties)) if (!banned.has(name)) wanted.add(name);
  const args = {};
  for (const name of wanted) args[name] = sample(name, schema.properties[name]);
  // Long waits kept short: these are values the schema allows.
  for (const [name, value] of [['timeout', 1], ['max_attempts', 1], ['poll_interval_seconds', 1]]) {
    if (name in args) args[name] = value;
  }
  return args;
}

const parserRefusals = [
  /Required flags? /,
  /invalid value .* for flag/,
  /unknown flag/,
  /参数数量错误/,
  /必须是整数/,
  /^invalid arguments:/,
  /必须指定/,
  /不能同时/,
  /至少需要提供/,
  /需要提供 --/,
  /无效的课程类型/,
  /不是有效的 JSON/,
  /格式错误/,
  /长度必须/,
  /仅允许/,
  /必须以/,
  /必须是连接类型/,
  /连接配置/,
  /content 结构不正确/,
  /Error: /
];

const writing = /\/(create|edit|delete|store|save|publish|version|preview|lock|unlock|listorder|heartbeat|cert|put-url|init_create|update|push|debug|markdown|remotecmd|stop|detect)$|createofficeconversiontask/;

test('arguments built from each schema pass the command line', async () => {
  const tools = await listAll(client);
  assert.equal(tools.length, 96);
  const problems = [];
  for (const tool of tools) {
    for (const full of [false, true]) {
      const args = argumentsFor(tool, full);
      const seen = (await sandbox.admin('GET', 'requests')).length;
      const result = await call(client, tool.name, args);
      const text = result.isError ? result.content.map(c => c.text).join('\n') : '';
      const lead = result.isError ? result.content[0].text.replace(/^level=error msg=/, '') : '';
      if (parserRefusals.some(p => p.test(lead))) problems.push(`${tool.name} ${JSON.stringify(args)}: ${text}`);
      if (tool.annotations.readOnlyHint) {
        const requests = (await sandbox.admin('GET', 'requests')).slice(seen);
        for (const r of requests) {
          if (writing.test(r.path)) problems.push(`${tool.name} is marked read-only but sent ${r.method} ${r.path}`);
        }
      }
    }
  }
  assert.deepEqual(problems, []);
});

// A course as a document: applied from the object argument (read by the
// command on standard input), planned again with nothing left to do, and
// exported back as data; media outside the allowed directory never reaches
// the command.
test('a course document is applied, planned and exported', async () => {
  const document = { course: { name: 'MCP 文档课程', chapters: [{ name: '第一章' }] } };
  const applied = await ok(client, 'course_apply', { document });
  assert.deepEqual(applied.operations.map(o => `${o.op} ${o.kind}`), ['create course', 'create chapter']);
  const exported = await ok(client, 'course_export', { course_id: applied.course_id });
  assert.equal(exported.course.id, applied.course_id);
  assert.equal(exported.course.chapters[0].name, '第一章');
  const planned = await ok(client, 'course_plan', { document: exported });
  assert.deepEqual(planned.operations, []);

  const outside = structuredClone(document);
  outside.course.chapters[0].scenarios = [
    { name: '场景', elements: [{ type: 'learn_material', name: '资料', file: '/etc/passwd' }] }
  ];
  const refused = await call(client, 'course_plan', { document: outside });
  assert.equal(refused.isError, true);
  assert.match(refused.content[0].text, /document\.course\.chapters\[0\]\.scenarios\[0\]\.elements\[0\]\.file.*outside the allowed directories/);
});
