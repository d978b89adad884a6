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

async function connect() {
  const params = { command: process.env.MCP_SERVER, args: ['--page-size', '40'], env: serverEnv(), stderr: 'pipe' };
  const info = { name: 'vantorel-mcp-test', version: '1.0.0' };
  if (generation === 'sdk-handshake') {
    const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
    const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');
    client = new Client(info);
    transport = new StdioClientTransport(params);
  } else {
    const { Client } = require('@modelcontextprotocol/client');
    const { StdioClientTransport } = require('@modelcontextprotocol/client/stdio');
    const mode = generation === 'client-modern' ? 'auto' : 'legacy';
    client = new Client(info, { versionNegotiation: { mode } });
    transport = new StdioClientTransport(params);
  }
  await client.connect(transport);
}

const modern = generation === 'client-modern';

// The 1.x client takes a result schema before the request options.
function callTool(params, options) {
  return generation === 'sdk-handshake' ? client.callTool(params, undefined, options) : client.callTool(params, options);
}

async function allTools() {
  const tools = [];
  let cursor;
  do {
    const page = await client.listTools(cursor === undefined ? undefined : { cursor });
    tools.push(...page.tools);
    cursor = page.nextCursor;
  } while (cursor !== undefined);
  return tools;
}

// Child processes of the server: the commands it runs.
function commandsRunning() {
  const server = transport.pid;
  return fs.readdirSync('/proc').filter(entry => {
    if (!/^\d+$/.test(entry)) return false;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]) === server;
    } catch {
      return false;
    }
  });
}

before(async () => {
  assert.ok(['sdk-handshake', 'client-handshake', 'client-modern'].includes(generation), `generation ${generation}`);
  home = fs.mkdtempSync(path.join(os.tmpdir(), 'vantorel-mcp-'));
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

test('lists one tool per command', async () => {
  const tools = await allTools();
  assert.equal(tools.length, 95);
  assert.equal(new Set(tools.map(t => t.name)).size, 95);
  const get = tools.find(t => t.name === 'course_get');
  assert.deepEqual(get.inputSchema.required, ['course_id']);
  assert.equal(get.inputSchema.properties.course_id.type, 'integer');
  assert.equal(get.annotations.readOnlyHint, true);
  assert.equal(tools.find(t => t.name === 'course_delete').annotations.destructiveHint, true);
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
