// Long calls as tasks of the newer revision (the tasks extension), through
// the official client's extension against the real sandbox: the server
// answers the long tools with a task the client polls to its result, the
// other tools as always, and a cancelled task ends its command.
//   node tasks.mjs client-modern
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test, before, after } from 'node:test';

import { clientPackage, commandsRunning, generation, minimalPdf, ok, open, startSandbox, tempHome, until } from './harness.mjs';

const { TasksClientExtension } = clientPackage('@modelcontextprotocol/client/ext/tasks');

let sandbox;
let home;
let client;
let transport;
let tasks;
let course;

before(async () => {
  assert.equal(generation, 'client-modern', 'the tasks extension belongs to the newer revision');
  sandbox = await startSandbox();
  home = tempHome();
  tasks = new TasksClientExtension();
  ({ client, transport } = await open({ sandbox, home, args: ['--allow-dir', path.join(home, 'work')], extensions: [tasks] }));
  course = await ok(client, 'course_create', { name: '任务课程', period: 1, description: '长调用' });
});

after(async () => {
  await client?.close();
  await sandbox?.stop();
  fs.rmSync(home, { recursive: true, force: true });
});

// Polls a task (faster than the server suggests, to keep the test short).
function finished(taskId, updates = []) {
  return tasks.waitFor(taskId, { pollIntervalMs: 20, onUpdate: task => void updates.push(task) });
}

test('a long call is a task the client polls to its result; a quick one answers at once', async () => {
  assert.equal(client.getNegotiatedProtocolVersion(), '2026-07-28');

  const quick = await tasks.callTool({ name: 'course_get', arguments: { course_id: course.id } });
  assert.equal(quick.kind, 'result');
  assert.equal(quick.result.isError, false);
  assert.equal(quick.result.structuredContent.id, course.id);

  // A conversion: its progress shows in the task's status message.
  const chapter = await ok(client, 'chapter_create', { name: '第一章', course_id: course.id });
  const scenario = await ok(client, 'scenario_create', { name: '第一节', chapter_id: chapter.id });
  fs.writeFileSync(path.join(home, 'work', 'slides.pdf'), minimalPdf(2), 'latin1');
  const converting = await tasks.callTool({
    name: 'element_create_or_update_learn_material',
    arguments: { scenario_id: scenario.id, file: path.join(home, 'work', 'slides.pdf') }
  });
  assert.equal(converting.kind, 'task');
  assert.equal(converting.task.status, 'working');
  assert.match(converting.task.taskId, /^[0-9a-f]{32}$/);
  const updates = [];
  const converted = await finished(converting.task.taskId, updates);
  assert.equal(converted.status, 'completed', JSON.stringify(converted));
  assert.equal(converted.result.isError, false, JSON.stringify(converted.result));
  assert.ok(converted.ttlMs > 0);
  assert.ok(updates.every(u => u.status === 'working' || u === updates.at(-1)));
  assert.equal(typeof JSON.parse(converted.statusMessage).event, 'string');

  // Publishing waits for the review.
  await sandbox.admin('POST', 'jobs', { kind: 'review', outcome: 'success', seconds: 0.2 });
  const publishing = await tasks.callTool({
    name: 'course_publish',
    arguments: { course_id: course.id, name: '发布', description: '第一版' }
  });
  assert.equal(publishing.kind, 'task');
  const published = await finished(publishing.task.taskId);
  assert.equal(published.status, 'completed');
  assert.equal(published.result.isError, false, JSON.stringify(published.result));
  assert.equal(published.result.structuredContent.testing_status, 1);
  // Still there to read again.
  assert.deepEqual((await tasks.get(publishing.task.taskId)).result, published.result);
});

test('a cancelled task ends its command', async () => {
  await sandbox.admin('POST', 'jobs', { kind: 'review', outcome: 'success', seconds: 600 });
  const publishing = await tasks.callTool({
    name: 'course_publish',
    arguments: { course_id: course.id, name: '再发布', description: '第二版' }
  });
  assert.equal(publishing.kind, 'task');
  const taskId = publishing.task.taskId;
  assert.ok(await until(() => commandsRunning(transport).length > 0), 'the command never started');
  assert.equal((await tasks.get(taskId)).status, 'working');

  await tasks.cancel(taskId);
  assert.ok(await until(() => commandsRunning(transport).length === 0, 2000), `still running: ${commandsRunning(transport)}`);
  const cancelled = await tasks.get(taskId);
  assert.equal(cancelled.status, 'cancelled');
  assert.equal(cancelled.result, undefined);
  // The connection is unharmed.
  assert.equal((await ok(client, 'course_get', { course_id: course.id })).id, course.id);
});
