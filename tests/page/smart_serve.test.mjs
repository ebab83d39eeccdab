// The meaning search from the page of `velmo --serve`, with the real agent in one-shot mode
// against the scripted model API: a slow answer to an older question never shows under the
// question asked since.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { mkdirSync, readFileSync, symlinkSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { join } from 'node:path';
import { launch, openPage, root, startServe, waitFor } from './support.mjs';
import { binary, skip } from './agent-lab.mjs';
import { FixtureHome } from './fixture-home.mjs';

const lab = join(root, 'tests', 'agent-lab');
const key = 'sk-ant-api03-velmolabvelmolabvelmolabvelmolabvelmolab-0123456789abcdefAA';

const freePort = () => new Promise((resolve) => {
  const s = createServer();
  s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
});

function transcript(prompts, at) {
  return prompts.map((text, i) => JSON.stringify({
    type: 'user', message: { role: 'user', content: text },
    timestamp: new Date(at + i * 1000).toISOString(), uuid: `u${at}${i}`, sessionId: 's',
  })).join('\n') + '\n';
}

let browser;
let fx;
let api;
before(async () => { if (!skip) browser = await launch(); });
after(async () => {
  if (browser) await browser.close();
  if (api) api.kill('SIGTERM');
  if (fx) fx.close();
});

test('a slow meaning search is not shown under a newer question', { skip }, async () => {
  fx = new FixtureHome();
  const projects = join(fx.home, '.claude', 'projects', '-home-dana-shop');
  mkdirSync(projects, { recursive: true });
  writeFileSync(join(projects, 'login-1.jsonl'), transcript(['fix the login page'], Date.parse('2026-12-01T10:00:00Z')));
  writeFileSync(join(projects, 'build-1.jsonl'), transcript(['why does the build fail'], Date.parse('2026-12-02T10:00:00Z')));
  // Where velmo looks for the agent first.
  mkdirSync(join(fx.home, '.local', 'bin'), { recursive: true });
  const agent = spawnSync(join(lab, 'agent-path'), [], { encoding: 'utf8' }).stdout.trim();
  symlinkSync(agent, join(fx.home, '.local', 'bin', 'claude'));

  const port = await freePort();
  const apiLog = join(fx.home, 'fake_api.log');
  api = spawn('python3', [join(lab, 'model-api.py'), String(port), apiLog], { stdio: 'ignore' });
  const serve = await startServe({
    binary,
    env: fx.env({
      VELMO_LANG: 'en', ANTHROPIC_BASE_URL: `http://127.0.0.1:${port}`, ANTHROPIC_API_KEY: key,
      ANTHROPIC_AUTH_TOKEN: undefined, DISABLE_AUTOUPDATER: '1',
      CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1', DISABLE_TELEMETRY: '1',
    }),
  });
  const read = (path) => { try { return readFileSync(path, 'utf8'); } catch { return ''; } };
  const smartLog = () => read(join(fx.home, '.claude', 'velmo-smart.log'));
  const p = await openPage(browser, { url: serve.url });
  try {
    const { page } = p;
    await page.click('#searchbtn');
    const box = '#searchview .searchbox';
    const section = '#searchview [data-section="smart"]';
    const whys = () => page.$$eval(`${section} .searchcard`, (cards) => cards.map((c) => c.textContent));

    // The held-back question, then a new one before its answer is in.
    await page.fill(box, 'SLOWFIND login page');
    await page.press(box, 'Enter');
    await waitFor('the first question to be with the agent', () => /SLOWFIND/.test(read(apiLog)), 60, 200);
    await page.fill(box, 'the build failure');
    await page.press(box, 'Enter');

    // The new answer (two rows), and then the old run ends too.
    await waitFor('the new answer', async () => (await whys()).length === 2, 90, 200);
    await waitFor('the old run to end', () => /1 results · SLOWFIND login page/.test(smartLog()), 60, 200);
    // Give its result the time a repaint takes, then it must not have replaced the new rows.
    await new Promise((r) => setTimeout(r, 3000));
    const shown = await whys();
    assert.equal(shown.length, 2, shown.join(' | '));
    assert.ok(shown.every((t) => !t.includes('held back')), shown.join(' | '));
    assert.match(shown.join(' '), /the conversation about the login page/);
    assert.equal(await page.inputValue(box), 'the build failure');
    assert.match(smartLog(), /asked from the page: the build failure/);
    assert.deepEqual(p.errors.map(String), []);
  } finally {
    await p.close();
    await serve.stop();
  }
});
