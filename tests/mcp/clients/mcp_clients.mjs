// Drives vantorel-mcp with an official MCP client in one protocol
// generation, against a fake platform:
//   node mcp_clients.mjs <sdk-handshake|client-handshake|client-modern>
// Needs MCP_SERVER (the vantorel-mcp binary) and MCP_CLIENTS (the folder
// holding node_modules with the pinned clients).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { test, before, after } from 'node:test';

import { startPlatform } from './fake_platform.mjs';
import { commandsRunning as childrenRunning, listAll, statOf } from './harness.mjs';

const generation = process.argv[2];
const require = createRequire(path.resolve(process.env.MCP_CLIENTS, 'node_modules') + '/');
const TENANT = 't1';
const api = `/api/tenant/${TENANT}`;

const routes = {
  [`GET ${api}/course/5/detail`]: { status: 0, data: { id: 5, name: '课程 & <一>', tags: ['a'], price: 1.5 } },
  [`GET ${api}/course/list`]: { status: 0, data: [{ id: 1 }, { id: 2 }] },
  [`GET ${api}/course/6/detail`]: { httpStatus: 500, body: { status: -1, message: '课程不存在' } },
  [`GET ${api}/asset/upload/createofficeconversiontask`]: { status: 0, data: { task_id: 'T1' } },
  [`GET ${api}/asset/upload/getofficeconversiontask`]: url =>
    url.searchParams.get('task_id') === 'T1'
      ? { status: 0, data: { status: 'Finished', percent: 100, images: ['https://i/1.png'] } }
      : { status: 0, data: { status: 'Running', percent: 10 } }
};

let platform;
let home;
let allowed;
let client;
let transport;

function serverEnv() {
  return {
    PATH: process.env.PATH,
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, 'config'),
    VANTOREL_BASE_URL: platform.url,
    VANTOREL_JWT_TOKEN: 'tok',
    VANTOREL_TENANT_UUID: TENANT
  };
}

// A client of this generation on a server of its own. `roots`: directories
// the client offers as its roots (and then it declares the capability).
export async function open({ args = [], roots } = {}) {
  const params = { command: process.env.MCP_SERVER, args, env: serverEnv(), stderr: 'pipe' };
  const info = { name: 'vantorel-mcp-test', version: '1.0.0' };
  const capabilities = roots ? { roots: { listChanged: true } } : {};
  const rootList = () => ({ roots: (roots ?? []).map(dir => ({ uri: `file://${dir}`, name: path.basename(dir) })) });
  let c, t;
  if (generation === 'sdk-handshake') {
    const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
    const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');
    const { ListRootsRequestSchema } = require('@modelcontextprotocol/sdk/types.js');
    c = new Client(info, { capabilities });
    if (roots) c.setRequestHandler(ListRootsRequestSchema, async () => rootList());
    t = new StdioClientTransport(params);
  } else {
    const { Client } = require('@modelcontextprotocol/client');
    const { StdioClientTransport } = require('@modelcontextprotocol/client/stdio');
    const mode = generation === 'client-modern' ? 'auto' : 'legacy';
    c = new Client(info, { versionNegotiation: { mode }, capabilities });
    if (roots) c.setRequestHandler('roots/list', async () => rootList());
    t = new StdioClientTransport(params);
  }
  await c.connect(t);
  return { client: c, transport: t };
}

async function connect() {
  ({ client, transport } = await open({ args: ['--page-size', '40', '--allow-dir', allowed] }));
}

const modern = generation === 'client-modern';

// The 1.x client takes a result schema before the request options.
function callTool(params, options, c = client) {
  return generation === 'sdk-handshake' ? c.callTool(params, undefined, options) : c.callTool(params, options);
}

function allTools() {
  return listAll(client);
}

// Live child processes of the server: the commands it runs.
function commandsRunning(t = transport) {
  return childrenRunning(t);
}

// Whether a process has ended (gone, or a zombie nobody has reaped yet).
function ended(pid) {
  const stat = statOf(pid);
  return stat === undefined || stat.state === 'Z';
}

async function until(condition, ms = 5000) {
  const deadline = Date.now() + ms;
  while (!condition()) {
    if (Date.now() > deadline) return false;
    await new Promise(r => setTimeout(r, 10));
  }
  return true;
}

before(async () => {
  assert.ok(['sdk-handshake', 'client-handshake', 'client-modern'].includes(generation), `generation ${generation}`);
  home = fs.mkdtempSync(path.join(os.tmpdir(), 'vantorel-mcp-'));
  allowed = path.join(home, 'work');
  fs.mkdirSync(allowed);
  platform = await startPlatform(routes);
  await connect();
});

after(async () => {
  await client?.close();
  await platform?.close();
  fs.rmSync(home, { recursive: true, force: true });
});

test('speaks the expected protocol generation', () => {
  assert.equal(client.getServerVersion().name, 'vantorel-mcp');
  if (generation !== 'sdk-handshake') {
    assert.equal(client.getProtocolEra(), modern ? 'modern' : 'legacy');
    assert.equal(client.getNegotiatedProtocolVersion(), modern ? '2026-07-28' : '2025-11-25');
  }
});

test('lists one tool per command, the credential commands excepted', async () => {
  const tools = await allTools();
  assert.equal(tools.length, 96);
  assert.equal(new Set(tools.map(t => t.name)).size, 96);
  assert.ok(!tools.some(t => t.name === 'auth_login' || t.name === 'auth_logout'));
  assert.ok(tools.some(t => t.name === 'auth_status'));
  const get = tools.find(t => t.name === 'course_get');
  assert.deepEqual(get.inputSchema.required, ['course_id']);
  assert.equal(get.inputSchema.properties.course_id.type, 'integer');
  assert.equal(get.annotations.readOnlyHint, true);
  assert.equal(tools.find(t => t.name === 'course_delete').annotations.destructiveHint, true);
  const hints = name => {
    const a = tools.find(t => t.name === name).annotations;
    return [a.readOnlyHint, a.destructiveHint, a.idempotentHint, a.openWorldHint];
  };
  assert.deepEqual(hints('scenario_preview'), [false, false, false, false]);
  assert.deepEqual(hints('s3_get_put_url'), [false, false, false, false]);
  assert.deepEqual(hints('image_build_wait'), [true, false, true, true]);
  assert.deepEqual(hints('region_resource_network'), [true, false, true, true]);
  assert.deepEqual(hints('course_update'), [false, false, true, false]);
  // export, plan and apply: the document is an object with the document schema.
  assert.deepEqual(hints('course_export'), [true, false, true, false]);
  assert.deepEqual(hints('course_plan'), [true, false, true, false]);
  assert.deepEqual(hints('course_apply'), [false, true, true, false]);
  const apply = tools.find(t => t.name === 'course_apply');
  assert.deepEqual(apply.inputSchema.required, ['document']);
  assert.equal(apply.inputSchema.properties.document.properties.course.$ref, '#/$defs/course');
  // No property of an update advertises a default a client could fill in.
  for (const name of ['course_update', 'task_condition_update', 'scenario_update']) {
    for (const [key, p] of Object.entries(tools.find(t => t.name === name).inputSchema.properties)) {
      assert.ok(!('default' in p), `${name}.${key}`);
    }
  }
});

test('a read-only command returns its data as structured content', async () => {
  const result = await client.callTool({ name: 'course_get', arguments: { course_id: 5 } });
  const data = routes[`GET ${api}/course/5/detail`].data;
  assert.equal(result.isError, false);
  assert.deepEqual(result.structuredContent, data);
  assert.deepEqual(result.content, [{ type: 'text', text: JSON.stringify(data) }]);

  const list = await client.callTool({ name: 'course_list', arguments: { page: 2, creator_ids: [7, 8] } });
  const items = [{ id: 1 }, { id: 2 }];
  // Older revisions only carry objects as structured content.
  assert.deepEqual(list.structuredContent, modern ? items : { result: items });
  assert.deepEqual(
    platform.requests.find(r => r.path === `${api}/course/list`).query,
    { page: '2', page_size: '20', creator_ids: '[7,8]' }
  );
});

test('failures come back as tool errors the model can read', async () => {
  const badValue = await client.callTool({ name: 'course_list', arguments: { type: 5 } });
  assert.equal(badValue.isError, true);
  assert.deepEqual(badValue.content, [{ type: 'text', text: 'level=error msg=无效的课程类型: 5 (可选值: 0=授课, 1=实训)' }]);

  const badType = await client.callTool({ name: 'course_get', arguments: { course_id: 'five' } });
  assert.equal(badType.isError, true);
  assert.match(badType.content[0].text, /course_id.*integer/);

  const refused = await client.callTool({ name: 'course_get', arguments: { course_id: 6 } });
  assert.equal(refused.isError, true);
  assert.match(refused.content[0].text, /^level=error msg=.*课程不存在/);
  assert.match(refused.content[1].text, /"level":"error"/);

  await assert.rejects(client.callTool({ name: 'no_such_tool', arguments: {} }), err => err.code === -32602);
});

test('long commands report progress before their result', async () => {
  const seen = [];
  let settled = false;
  const result = await callTool(
    { name: 'asset_convert_file', arguments: { url: 'https://h/a.pptx?task=T1' } },
    {
      onprogress: progress => {
        assert.equal(settled, false);
        seen.push(progress);
      }
    }
  ).finally(() => (settled = true));
  assert.equal(result.isError, false);
  assert.deepEqual(result.structuredContent, { images: ['https://i/1.png'], file_name: 'a.pptx', file_type: 'pptx' });
  assert.deepEqual(
    seen.map(p => JSON.parse(p.message).event),
    ['create_task', 'task_created', 'progress', 'done']
  );
  seen.forEach((p, i) => i > 0 && assert.ok(p.progress > seen[i - 1].progress));
});

test('cancelling a call ends its command and sends no result', async () => {
  routes[`GET ${api}/asset/upload/createofficeconversiontask`] = { status: 0, data: { task_id: 'T2' } };
  const stray = [];
  client.onerror = error => stray.push(error);
  const abort = new AbortController();
  const call = callTool({ name: 'asset_convert_file', arguments: { url: 'https://h/b.pptx' } }, {
    signal: abort.signal,
    onprogress: progress => {
      // The command now waits before polling again: cancel it there.
      if (JSON.parse(progress.message).event === 'progress') abort.abort('enough');
    }
  });
  await assert.rejects(call);
  for (let i = 0; i < 500 && commandsRunning().length > 0; i++) await new Promise(r => setTimeout(r, 10));
  assert.deepEqual(commandsRunning(), []);
  // A round trip after the cancellation: any late answer would have come first.
  await client.callTool({ name: 'course_get', arguments: { course_id: 5 } });
  assert.deepEqual(stray, []);
});

test('local files come only from the allowed directories', async () => {
  fs.writeFileSync(path.join(allowed, 'intro.md'), '# 介绍');
  fs.symlinkSync('/etc/passwd', path.join(allowed, 'passwd-link'));
  routes[`POST ${api}/course/create`] = { status: 0, data: { id: 9 } };
  const created = await client.callTool({
    name: 'course_create',
    arguments: { name: 'n', period: 2, description: `@${allowed}/intro.md` }
  });
  assert.equal(created.isError, false, JSON.stringify(created));
  const form = new URLSearchParams(platform.requests.find(r => r.path === `${api}/course/create`).body);
  assert.equal(form.get('description'), '# 介绍');

  const before = platform.requests.length;
  for (const [name, args, property] of [
    ['image_build_start', { name: 'n', tag: 't', dockerfile: '@/etc/passwd' }, 'dockerfile'],
    ['image_build_start', { name: 'n', tag: 't', dockerfile: `@${allowed}/passwd-link` }, 'dockerfile'],
    ['image_build_start', { name: 'n', tag: 't', dockerfile: 'FROM x', files: ['/etc/passwd:p'] }, 'files'],
    ['course_create', { name: 'n', period: 1, description: `@${allowed}/../../../../etc/passwd` }, 'description'],
    ['element_create_or_update_video', { video: '/etc/passwd', cover: `${allowed}/intro.md`, scenario_id: 1 }, 'video']
  ]) {
    const refused = await client.callTool({ name, arguments: args });
    assert.equal(refused.isError, true, `${name} ${JSON.stringify(args)}`);
    assert.match(refused.content[0].text, new RegExp(`"${property}".*allowed directories \\(${allowed}\\)`));
  }
  // Refused before any request.
  assert.equal(platform.requests.length, before);
});

test('roots the client offers allow their files, and nothing else', async () => {
  const root = fs.mkdtempSync(path.join(home, 'root-'));
  fs.writeFileSync(path.join(root, 'intro.md'), 'root text');
  const other = await open({ roots: [root] });
  try {
    const ok = await other.client.callTool({
      name: 'course_create',
      arguments: { name: 'rooted', period: 1, description: `@${root}/intro.md` }
    });
    assert.equal(ok.isError, false, JSON.stringify(ok));
    const sent = platform.requests.filter(r => r.path === `${api}/course/create`).at(-1);
    assert.equal(new URLSearchParams(sent.body).get('description'), 'root text');
    const refused = await other.client.callTool({
      name: 'course_create',
      arguments: { name: 'n', period: 1, description: `@${allowed}/intro.md` }
    });
    assert.equal(refused.isError, true);
    assert.match(refused.content[0].text, /outside the allowed directories/);
  } finally {
    await other.client.close();
  }
  // Neither --allow-dir nor roots: no local file at all.
  const bare = await open();
  try {
    const refused = await bare.client.callTool({
      name: 'course_create',
      arguments: { name: 'n', period: 1, description: `@${allowed}/intro.md` }
    });
    assert.equal(refused.isError, true);
    assert.match(refused.content[0].text, /no local file may be read/);
  } finally {
    await bare.client.close();
  }
});

test('values a command line cannot carry are tool errors', async () => {
  const result = await client.callTool({ name: 'course_list', arguments: { name: 'a\u0000b' } });
  assert.equal(result.isError, true);
  assert.match(result.content[0].text, /"name" contains a NUL/);
});

test('error lines name properties, and keep the original', async () => {
  const result = await client.callTool({
    name: 'region_resource_status',
    arguments: { base_url: platform.url, token: 't' }
  });
  assert.equal(result.isError, true);
  assert.equal(result.content[0].text, 'level=error msg=必须指定 content_json 或 content_base64');
  assert.equal(result.content[1].text, 'level=error msg=必须指定 --content-json 或 --content-base64');
});

test('a burst of calls waits its turn and every call is answered', async () => {
  const busy = await open({ args: ['--max-running', '3'] });
  try {
    const results = await Promise.all(
      Array.from({ length: 50 }, () => busy.client.callTool({ name: 'course_get', arguments: { course_id: 5 } }))
    );
    assert.equal(results.length, 50);
    for (const r of results) assert.equal(r.isError, false, JSON.stringify(r));
  } finally {
    await busy.client.close();
  }
});

test('large results reach the client whole or as a narrowing error, never a dropped connection', async () => {
  const blob = 'x'.repeat(3_500_000);
  routes[`GET ${api}/course/71/detail`] = { status: 0, data: { id: 71, a: blob, b: blob } };
  const big = await client.callTool({ name: 'course_get', arguments: { course_id: 71 } });
  assert.equal(big.isError, false);
  assert.equal(big.structuredContent.a.length, blob.length);
  assert.match(big.content[0].text, /structuredContent/);

  routes[`GET ${api}/course/list`] = { status: 0, data: [{ a: blob }, { b: blob }, { c: blob.slice(0, 5_000_000) }] };
  const huge = await client.callTool({ name: 'course_list', arguments: {} });
  assert.equal(huge.isError, true);
  assert.match(huge.content[0].text, /page_size/);
  routes[`GET ${api}/course/list`] = { status: 0, data: [{ id: 1 }, { id: 2 }] };
  // Still connected.
  const after = await client.callTool({ name: 'course_get', arguments: { course_id: 5 } });
  assert.equal(after.isError, false);
});

test('a quiet long call still reports progress', async () => {
  routes[`GET ${api}/asset/upload/createofficeconversiontask`] = { status: 0, data: { task_id: 'T3' } };
  const ticking = await open({ args: ['--progress-interval-ms', '100'] });
  try {
    const abort = new AbortController();
    const events = [];
    const call = callTool(
      { name: 'asset_convert_file', arguments: { url: 'https://h/c.pptx' } },
      {
        signal: abort.signal,
        onprogress: p => {
          events.push(JSON.parse(p.message).event);
          if (events.filter(e => e === 'running').length >= 2) abort.abort('enough');
        }
      },
      ticking.client
    );
    await assert.rejects(call);
    assert.ok(events.includes('progress'), events.join());
    assert.ok(events.filter(e => e === 'running').length >= 2, events.join());
  } finally {
    await ticking.client.close();
  }
});

for (const signal of ['SIGTERM', 'SIGKILL', 'SIGHUP']) {
  test(`a server ended by ${signal} leaves no command running`, async () => {
    routes[`GET ${api}/asset/upload/createofficeconversiontask`] = { status: 0, data: { task_id: 'T4' } };
    const doomed = await open();
    doomed.client.onerror = () => {};
    let commands = [];
    const call = callTool(
      { name: 'asset_convert_file', arguments: { url: 'https://h/d.pptx' } },
      {
        onprogress: p => {
          if (JSON.parse(p.message).event === 'progress') {
            commands = commandsRunning(doomed.transport);
            process.kill(doomed.transport.pid, signal);
          }
        }
      },
      doomed.client
    ).catch(() => {});
    assert.ok(await until(() => commands.length > 0), 'the command never started');
    assert.ok(await until(() => commands.every(ended), 1000), `still running: ${commands.filter(p => !ended(p))}`);
    await call;
    await doomed.client.close().catch(() => {});
  });
}

// The 1.x client polls a task-augmented call (2025-11-25) instead of holding
// the request open.
test('a long call runs as a task the client polls', { skip: generation !== 'sdk-handshake' }, async () => {
  const { CallToolResultSchema } = require('@modelcontextprotocol/sdk/types.js');
  routes[`GET ${api}/asset/upload/createofficeconversiontask`] = { status: 0, data: { task_id: 'T1' } };
  const tools = await allTools();
  assert.deepEqual(tools.find(t => t.name === 'asset_convert_file').execution, { taskSupport: 'optional' });
  assert.equal(tools.find(t => t.name === 'course_get').execution, undefined);
  const messages = [];
  const stream = client.experimental.tasks.callToolStream(
    { name: 'asset_convert_file', arguments: { url: 'https://h/a.pptx' } },
    CallToolResultSchema,
    { task: { ttl: 60000 } }
  );
  for await (const message of stream) messages.push(message);
  assert.equal(messages[0].type, 'taskCreated');
  const last = messages.at(-1);
  assert.equal(last.type, 'result', JSON.stringify(last));
  assert.equal(last.result.isError, false);
  assert.deepEqual(last.result.structuredContent.images, ['https://i/1.png']);
  const listed = await client.experimental.tasks.listTasks();
  assert.equal(listed.tasks.find(t => t.taskId === messages[0].task.taskId).status, 'completed');
});
