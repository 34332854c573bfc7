// Drives the agent's admin page in Debian's Chromium against a running agent.
// Usage: node page_test.mjs <base-url> <output-dir>
// Env: EXPECT_BOX_ID, EXPECT_PING_TEXT, EXPECT_LOG_TEXT (required), CHROMIUM (optional).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';

const [baseArg, outDir] = process.argv.slice(2);
const expectBoxId = process.env.EXPECT_BOX_ID;
const expectPing = process.env.EXPECT_PING_TEXT;
const expectLog = process.env.EXPECT_LOG_TEXT;
if (!baseArg || !outDir || !expectBoxId || !expectPing || !expectLog) {
  console.error('usage: EXPECT_BOX_ID=.. EXPECT_PING_TEXT=.. EXPECT_LOG_TEXT=.. node page_test.mjs <base-url> <output-dir>');
  process.exit(2);
}
const base = baseArg.replace(/\/+$/, '');
const adminUrl = `${base}/admin/`;
fs.mkdirSync(outDir, { recursive: true });

const PHONE = { width: 360, height: 640 };
const DESKTOP = { width: 1280, height: 800 };
// Bounded waits only; the page gives up on an /api request after 10 s.
const WAIT = { timeout: 20000 };
const LOG_MARKUP = '<script>window.__pwned=1</script>';
const NIC_MARKUP = '<img src=x onerror=window.__pwned=2>';

let passed = 0;
function pass(name) {
  passed++;
  console.log(`ok ${passed} - ${name}`);
}

// The page may load nothing but itself and /api: no CDN, no /favicon.ico.
const allowed = new Set([adminUrl, `${adminUrl}app.js`, `${adminUrl}style.css`]);
function watch(page) {
  const errors = [];
  page.on('pageerror', (err) => errors.push(`page error: ${err.message}`));
  page.on('request', (req) => {
    const u = req.url();
    if (!allowed.has(u) && !u.startsWith(`${base}/api/`) && !u.startsWith('data:')) {
      errors.push(`unexpected request: ${u}`);
    }
  });
  return errors;
}

async function openPage(context, setup) {
  const page = await context.newPage();
  const errors = watch(page);
  if (setup) await setup(page);
  await page.goto(adminUrl);
  await page.waitForSelector('body[data-loaded], body[data-error]', WAIT);
  const err = await page.evaluate(() => document.body.dataset.error);
  assert.equal(err, undefined, `device-info failed on the page: ${err}`);
  return { page, errors };
}

function noErrors(errors) {
  assert.deepEqual(errors, [], 'the page raised errors or made unexpected requests');
}

async function noSideScroll(page, what) {
  const { sw, cw } = await page.evaluate(() => ({
    sw: document.documentElement.scrollWidth,
    cw: document.documentElement.clientWidth,
  }));
  assert.ok(sw <= cw, `${what}: the document scrolls sideways (scrollWidth ${sw} > clientWidth ${cw})`);
}

async function dialogResult(page) {
  await page.waitForSelector('#dialog[data-state="done"], #dialog[data-state="error"]', WAIT);
  const state = await page.getAttribute('#dialog', 'data-state');
  const message = state === 'error' ? await page.textContent('#message-text') : '';
  assert.equal(state, 'done', `the dialog request failed: ${message}`);
  return page.textContent('#dialog-output');
}

async function closeDialog(page) {
  await page.click('#dialog-close');
  await page.waitForSelector('#dialog', { ...WAIT, state: 'hidden' });
}

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
try {
  const context = await browser.newContext({ viewport: PHONE });
  const { page, errors } = await openPage(context);

  assert.equal((await page.textContent('#box-id')).trim(), expectBoxId, '#box-id');
  const lo = page.locator('#netcards tbody tr[data-nic="lo"]');
  assert.equal(await lo.count(), 1, 'netcards table has one row for lo');
  assert.equal(await lo.locator('td.mac').textContent(), '', 'lo has no MAC');
  assert.match(await lo.locator('td.ip4').textContent(), /127\.0\.0\.1/, 'lo Ip4');
  await noSideScroll(page, 'phone');
  await page.screenshot({ path: path.join(outDir, 'admin-phone.png'), fullPage: true });
  noErrors(errors);
  pass('phone: page loads, box id, lo row, no sideways scroll');

  await page.setViewportSize(DESKTOP);
  await noSideScroll(page, 'desktop');
  await page.screenshot({ path: path.join(outDir, 'admin-desktop.png'), fullPage: true });
  pass('desktop: screenshot');
  await page.setViewportSize(PHONE);

  const pingBodies = [];
  page.on('request', (req) => {
    if (req.url() === `${base}/api/ping-nic`) pingBodies.push(req.postDataJSON());
  });
  await page.click('[data-nic="lo"] button.ping');
  await page.waitForSelector('#dialog[open] #ping-target', WAIT);
  await page.fill('#ping-target', 'example.test');
  await page.click('#ping-run');
  const pingOut = await dialogResult(page);
  assert.deepEqual(pingBodies, [{ nic: 'lo', target: 'example.test' }], 'ping request body');
  assert.ok(pingOut.includes(expectPing), `ping output lacks ${JSON.stringify(expectPing)}: ${pingOut}`);
  noErrors(errors);
  pass('ping on lo shows the ping output');

  await page.fill('#ping-target', '-x');
  await page.click('#ping-run');
  await page.waitForSelector('#message-box[open]', WAIT);
  const msg = await page.textContent('#message-box');
  assert.ok(msg.includes('bad praram'), `message box lacks "bad praram": ${msg}`);
  await page.click('#message-close');
  await page.waitForSelector('#message-box', { ...WAIT, state: 'hidden' });
  await closeDialog(page);
  noErrors(errors);
  pass('ping with a bad target shows the error in the message box');

  await page.click('#btn-log');
  const logOut = await dialogResult(page);
  assert.ok(logOut.includes(expectLog), `log lacks ${JSON.stringify(expectLog)}`);
  assert.ok(logOut.includes(LOG_MARKUP), 'log markup is not shown as literal text');
  assert.equal(await page.locator('#dialog script').count(), 0, 'a script element was created from the log');
  assert.equal(await page.evaluate(() => typeof window.__pwned), 'undefined', 'log markup ran');
  const atEnd = await page.$eval('#dialog-output', (el) => el.scrollTop + el.clientHeight >= el.scrollHeight - 2);
  assert.ok(atEnd, 'the log is not scrolled to its end');
  await noSideScroll(page, 'phone with the log open');
  await page.screenshot({ path: path.join(outDir, 'admin-phone-log.png') });
  await closeDialog(page);
  noErrors(errors);
  pass('log dialog shows the log as text, scrolled to the end');

  await page.click('#btn-verify');
  const verifyOut = await dialogResult(page);
  assert.ok(verifyOut.includes('check bash ok'), `verify output lacks "check bash ok": ${verifyOut}`);
  await closeDialog(page);
  noErrors(errors);
  pass('verify dialog shows the check result');
  await page.close();

  const card = { Index: 99, MTU: 1500, Name: NIC_MARKUP, MAC: '', Flags: '0', Ip4: '', Ip6: '' };
  const marked = await openPage(context, (p) => p.route('**/api/device-info', async (route) => {
    const response = await route.fetch();
    const json = await response.json();
    json.netcards = [...(json.netcards || []), card];
    await route.fulfill({ response, json });
  }));
  const names = await marked.page.$$eval('#netcards tbody td.name', (tds) => tds.map((td) => td.textContent));
  assert.ok(names.includes(NIC_MARKUP), `the marked-up netcard name is not shown as text: ${JSON.stringify(names)}`);
  assert.equal(await marked.page.locator('#netcards img').count(), 0, 'an img element was created from a netcard name');
  assert.equal(await marked.page.evaluate(() => typeof window.__pwned), 'undefined', 'netcard name markup ran');
  noErrors(marked.errors);
  await marked.page.close();
  pass('a netcard name holding markup is shown as text');

  const failed = await context.newPage();
  const failedErrors = watch(failed);
  await failed.route('**/api/device-info', (route) => route.fulfill({ status: 500, body: 'device info broke' }));
  await failed.goto(adminUrl);
  await failed.waitForSelector('body[data-error]', WAIT);
  await failed.waitForSelector('#message-box[open]', WAIT);
  const failMsg = await failed.textContent('#message-text');
  assert.equal(failMsg, 'device info broke', 'message box shows the error answer body');
  assert.equal(await failed.getAttribute('body', 'data-loaded'), null, 'a failed load is not marked loaded');
  noErrors(failedErrors);
  await failed.close();
  pass('a failed device-info answer shows the message box');

  console.log(`${passed} passed, 0 failed`);
} catch (err) {
  console.error(`FAIL: ${err.message}`);
  console.log(`${passed} passed, 1 failed`);
  process.exitCode = 1;
} finally {
  await browser.close();
}
