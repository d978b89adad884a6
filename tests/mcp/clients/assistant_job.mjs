// An assistant's whole job through the official client, against the real
// sandbox, every call succeeding at the first try: a course with a training
// element (its content passed as an object), a task and a condition, a
// learn-material element from a PDF in an allowed directory, publishing
// with progress, an image build, and a lab run to its verdict.
//   node assistant_job.mjs <sdk-handshake|client-handshake|client-modern>
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test, before, after } from 'node:test';

import { call, listAll, minimalPdf, ok, open, startSandbox, tempHome } from './harness.mjs';

let sandbox;
let home;
let client;

before(async () => {
  sandbox = await startSandbox();
  home = tempHome();
  ({ client } = await open({
    sandbox,
    home,
    args: ['--allow-dir', path.join(home, 'work'), '--progress-interval-ms', '300']
  }));
});

after(async () => {
  await client?.close();
  await sandbox?.stop();
  fs.rmSync(home, { recursive: true, force: true });
});

test('an assistant authors, publishes, builds and runs a lab', async () => {
  await ok(client, 'registry_create', {});

  const course = await ok(client, 'course_create', { name: '容器入门', period: 2, description: '动手学容器' });
  // A client that fills in every advertised default changes nothing it did not mean to.
  const tools = await listAll(client);
  const withDefaults = (name, args) => {
    const filled = { ...args };
    for (const [key, p] of Object.entries(tools.find(t => t.name === name).inputSchema.properties)) {
      if ('default' in p && !(key in filled)) filled[key] = p.default;
    }
    return filled;
  };
  await ok(client, 'course_update', withDefaults('course_update', { course_id: course.id, name: '容器入门（第二版）' }));
  assert.equal((await ok(client, 'course_get', { course_id: course.id })).period, 2);

  const chapter = await ok(client, 'chapter_create', { name: '第一章', course_id: course.id });
  const scenario = await ok(client, 'scenario_create', { name: '第一节', chapter_id: chapter.id });
  const training = await ok(client, 'element_init', {
    scenario_id: scenario.id,
    type: 'training',
    name: '动手实验',
    content: { name_config: { task_list_name: '任务', knowledge_name: '知识点' }, knowledge: [{ name: 'k', describe: 'd', order: '1' }] }
  });
  const element = training.element.id;
  const stored = await ok(client, 'element_get', { element_id: element });
  assert.deepEqual(JSON.parse(stored.content).knowledge, [{ name: 'k', describe: 'd', order: '1' }]);

  const task = await ok(client, 'task_create', { element_id: element, name: '启动容器', layer: 1 });
  const condition = await ok(client, 'task_condition_create', {
    element_id: element,
    task_id: task.id,
    name: '检测文件',
    type: 0,
    layer: 1,
    score: 5,
    script: { cmd: 'test -f /tmp/ok' }
  });
  // A default-filled update of the condition keeps its score.
  await ok(
    client,
    'task_condition_update',
    withDefaults('task_condition_update', { element_id: element, task_id: task.id, condition_id: condition.id, name: '检测' })
  );

  fs.writeFileSync(path.join(home, 'work', 'slides.pdf'), minimalPdf(2), 'latin1');
  const material = await ok(client, 'element_create_or_update_learn_material', {
    scenario_id: scenario.id,
    file: path.join(home, 'work', 'slides.pdf')
  });
  assert.ok(material);

  // Publishing waits for the review; the call keeps reporting while it does.
  await sandbox.admin('POST', 'jobs', { kind: 'review', outcome: 'success', seconds: 1.5 });
  const progress = [];
  const published = await ok(
    client,
    'course_publish',
    { course_id: course.id, name: '发布', description: '第一版' },
    { onprogress: p => progress.push(p) }
  );
  assert.equal(published.testing_status, 1);
  assert.ok(progress.length >= 1, 'no progress while publishing');

  // An image: build from a Dockerfile in the allowed directory, wait, save.
  await sandbox.admin('POST', 'jobs', { kind: 'build', outcome: 'success', seconds: 0.5 });
  fs.writeFileSync(path.join(home, 'work', 'Dockerfile'), 'FROM vantorel/ubuntu:22.04\nRUN apt-get update\n');
  const started = await ok(client, 'image_build_start', {
    name: 'labimg',
    tag: 'v1',
    dockerfile: `@${path.join(home, 'work', 'Dockerfile')}`
  });
  const built = await ok(client, 'image_build_wait', {
    region_url: started.region_url,
    region_token: started.region_token,
    build_id: started.build_id,
    poll_interval_seconds: 1
  });
  assert.equal(built.raw_status, 'success');
  const saved = await ok(client, 'image_build_save', {
    platform_build_id: started.platform_build_id,
    platform_tag_id: started.platform_tag_id,
    conn_config: { ssh: { param: [] }, console: { param: [] } }
  });
  assert.deepEqual(saved.image.connection_types, ['console', 'ssh']);

  // A lab run on the new image, to its verdict.
  const resource = await ok(client, 'resource_course_create', {
    course_id: course.id,
    name: 'web',
    image_name: 'labimg',
    image_tag: 'v1',
    connections: ['ssh'],
    identifier: 'container',
    cpu: 0.5,
    memory: 1024
  });
  const classroom = (await ok(client, 'scenario_preview', { scenario_id: scenario.id })).classroom_id;
  const uuid = (await ok(client, 'playground_init', { business_id: classroom, content_id: element })).uuid;
  const listed = await ok(client, 'playground_task_list', { uuid });
  assert.equal(listed.list[0].conditions[0].score, 5);
  const catalog = await ok(client, 'playground_catalog', { business_id: classroom });
  const cert = (await ok(client, 'playground_deduction_cert', { content_resource_id: resource.id, business_id: classroom })).cert;
  const content = (await ok(client, 'playground_payload', { business_id: classroom, content_resource_ids: [resource.id] })).content;
  const created = await ok(client, 'region_resource_create', {
    base_url: catalog.base_url,
    token: catalog.vr_manager.token,
    content_base64: content,
    cert
  });
  assert.equal(created.status, 'running');
  const verdict = await ok(client, 'playground_detect_wait', {
    uuid,
    condition_id: condition.id,
    base_url: catalog.base_url,
    token: catalog.vr_manager.token,
    business_id: classroom,
    user_id: 1,
    timeout: 20
  });
  assert.equal(verdict.condition_id, condition.id);
  assert.equal(verdict.is_pass, 1);

  // Nothing along the way was refused.
  const refusals = (await sandbox.admin('GET', 'requests')).filter(r => r.status >= 400);
  assert.deepEqual(refusals, []);
});

test('a path outside the allowed directory never reaches the sandbox', async () => {
  const before = (await sandbox.admin('GET', 'requests')).length;
  const refused = await call(client, 'image_build_start', { name: 'x', tag: 'v1', dockerfile: '@/etc/passwd' });
  assert.equal(refused.isError, true);
  assert.match(refused.content[0].text, /"dockerfile".*allowed directories/);
  assert.equal((await sandbox.admin('GET', 'requests')).length, before);
});
