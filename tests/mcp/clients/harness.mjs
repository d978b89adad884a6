// What the client tests against the real sandbox share: the sandbox
// process, a client of the generation under test on a server of its own,
// and calls that must succeed.
//   MCP_SERVER: vantorel-mcp; MCP_CLIENTS: the folder with the pinned
//   clients' node_modules; MCP_SANDBOX: vantorel-sandbox.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';

export const generation = process.argv[2];
const require = createRequire(path.resolve(process.env.MCP_CLIENTS, 'node_modules') + '/');

export const TOKEN = 'sandbox-token-mcp';
export const TENANT = '6f1c2a3b-0000-4000-8000-00000000a021';

export async function startSandbox() {
  const child = spawn(process.env.MCP_SANDBOX, ['--listen', '127.0.0.1:0', '--token', TOKEN, '--tenant-uuid', TENANT], {
    stdio: ['ignore', 'pipe', 'pipe']
  });
  let stderr = '';
  child.stderr.on('data', d => (stderr += d));
  const url = await new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', d => {
      out += d;
      if (out.includes('\n')) resolve(out.slice(0, out.indexOf('\n')));
    });
    child.on('exit', code => reject(new Error(`sandbox ended with ${code}: ${stderr}`)));
  });
  return {
    url,
    async admin(method, what, body) {
      const answer = await fetch(`${url}/_sandbox/${what}`, {
        method,
        body: body === undefined ? undefined : JSON.stringify(body),
        headers: { 'content-type': 'application/json' }
      });
      assert.equal(answer.status, 200, `${method} ${what}: ${await answer.clone().text()}`);
      return answer.json();
    },
    stop: () =>
      new Promise(resolve => {
        child.once('exit', resolve);
        child.kill('SIGTERM');
      })
  };
}

export function tempHome() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'vantorel-mcp-job-'));
  fs.mkdirSync(path.join(home, 'work'));
  return home;
}

// `extensions`: client extensions to install (the newer clients only).
export async function open({ sandbox, home, args = [], extensions }) {
  const params = {
    command: process.env.MCP_SERVER,
    args,
    stderr: 'pipe',
    env: {
      PATH: process.env.PATH,
      HOME: home,
      XDG_CONFIG_HOME: path.join(home, 'config'),
      VANTOREL_BASE_URL: sandbox.url,
      VANTOREL_JWT_TOKEN: TOKEN,
      VANTOREL_TENANT_UUID: TENANT
    }
  };
  const info = { name: 'vantorel-mcp-job', version: '1.0.0' };
  let client, transport;
  if (generation === 'sdk-handshake') {
    const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
    const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');
    client = new Client(info);
    transport = new StdioClientTransport(params);
  } else {
    const { Client } = require('@modelcontextprotocol/client');
    const { StdioClientTransport } = require('@modelcontextprotocol/client/stdio');
    client = new Client(info, {
      versionNegotiation: { mode: generation === 'client-modern' ? 'auto' : 'legacy' },
      extensions
    });
    transport = new StdioClientTransport(params);
  }
  await client.connect(transport);
  return { client, transport };
}

// What a client of the newer packages loads, by its package path.
export function clientPackage(name) {
  return require(name);
}

// A process's state letter and parent, or undefined once it is gone.
export function statOf(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return { state: fields[0], parent: Number(fields[1]) };
  } catch {
    return undefined;
  }
}

// Live child processes of the server (the commands it runs), zombies left out.
export function commandsRunning(transport) {
  return fs
    .readdirSync('/proc')
    .filter(entry => /^\d+$/.test(entry))
    .map(entry => ({ pid: entry, stat: statOf(entry) }))
    .filter(({ stat }) => stat?.parent === transport.pid && stat.state !== 'Z')
    .map(({ pid }) => pid);
}

export async function until(condition, ms = 5000) {
  const deadline = Date.now() + ms;
  while (!condition()) {
    if (Date.now() > deadline) return false;
    await new Promise(r => setTimeout(r, 10));
  }
  return true;
}

export async function listAll(client) {
  const tools = [];
  let cursor;
  do {
    const page = await client.listTools(cursor === undefined ? undefined : { cursor });
    tools.push(...page.tools);
    cursor = page.nextCursor;
  } while (cursor !== undefined);
  return tools;
}

// The 1.x client takes a result schema before the request options.
export function call(client, name, args, options) {
  const params = { name, arguments: args };
  return generation === 'sdk-handshake' ? client.callTool(params, undefined, options) : client.callTool(params, options);
}

// A call that must succeed at the first try; its data.
export async function ok(client, name, args, options) {
  const result = await call(client, name, args, options);
  assert.equal(result.isError, false, `${name} ${JSON.stringify(args)}: ${JSON.stringify(result.content)}`);
  const data = result.structuredContent;
  return data !== undefined && generation !== 'client-modern' && Object.keys(data).length === 1 && 'result' in data
    ? data.result
    : data;
}

// A valid PDF of `pages` pages, each a filled rectangle.
export function minimalPdf(pages) {
  const objects = ['<< /Type /Catalog /Pages 2 0 R >>'];
  let kids = '';
  for (let i = 0; i < pages; i++) kids += `${3 + 2 * i} 0 R `;
  objects.push(`<< /Type /Pages /Kids [${kids}] /Count ${pages} >>`);
  for (let i = 0; i < pages; i++) {
    const content = `0 0 1 rg 10 10 ${20 + 10 * i} 50 re f`;
    objects.push(`<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Resources << >> /Contents ${4 + 2 * i} 0 R >>`);
    objects.push(`<< /Length ${content.length} >>\nstream\n${content}\nendstream`);
  }
  let pdf = '%PDF-1.4\n';
  const offsets = [];
  objects.forEach((object, i) => {
    offsets.push(pdf.length);
    pdf += `${i + 1} 0 obj\n${object}\nendobj\n`;
  });
  const xref = pdf.length;
  pdf += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const offset of offsets) pdf += `${String(offset).padStart(10, '0')} 00000 n \n`;
  pdf += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return pdf;
}
