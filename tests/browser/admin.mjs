// The owner's page in headless Chromium, with JavaScript off: signs in with
// basic authentication, submits the demo form three times (through the form
// program and the delivery stage), finds them listed, filters, opens one,
// marks one as spam, deletes one and downloads the CSV; keeps screenshots of
// the list (wide and phone-sized) and of one submission.
// Usage: node admin.mjs BASE-URL USER PASSWORD ARTEFACT-DIR
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';

const [base, username, password, artefacts] = process.argv.slice(2);
const admin = `${base}/admin`;

function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const name of ['chromium', 'chromium-browser', 'google-chrome']) {
    try {
      return execFileSync('sh', ['-c', `command -v ${name}`]).toString().trim();
    } catch {}
  }
  throw new Error('no chromium on PATH (set CHROMIUM to its path)');
}

// RFC 4180, as the export writes it: quoted cells with doubled quotes, CR LF
// between records.
function parseCsv(text) {
  const rows = [];
  let row = [];
  let cell = '';
  let quoted = false;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (quoted) {
      if (c === '"' && text[i + 1] === '"') { cell += '"'; i++; }
      else if (c === '"') quoted = false;
      else cell += c;
    } else if (c === '"') quoted = true;
    else if (c === ',') { row.push(cell); cell = ''; }
    else if (c === '\r' && text[i + 1] === '\n') { row.push(cell); rows.push(row); row = []; cell = ''; i++; }
    else cell += c;
  }
  assert.equal(cell, '', 'the CSV ends with a record end');
  return rows;
}

const submissions = [
  { name: 'Ann Lee', message: 'Hello,\nsecond line', topic: 'question' },
  { name: 'Bob <b>Bold</b> "B"', message: 'Buy cheap things', topic: 'other' },
  { name: 'Zoë Quinn', message: 'An order, please', topic: 'order' },
];

const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
              '--disable-background-networking', '--disable-component-update', '--disable-sync'];
if (process.getuid?.() === 0) args.push('--no-sandbox');
const browser = await chromium.launch({ executablePath: findChromium(), args });
try {
  // Without credentials the server asks for them (Chromium then ends the
  // navigation itself), and the page says nothing.
  const stranger = await browser.newContext({ javaScriptEnabled: false });
  const challenged = [];
  const strangerPage = await stranger.newPage();
  strangerPage.on('response', (r) => challenged.push([r.status(), r.headers()['www-authenticate']]));
  await assert.rejects(strangerPage.goto(admin), /ERR_INVALID_AUTH_CREDENTIALS/);
  assert.deepEqual(challenged, [[401, 'Basic realm="formspool", charset="UTF-8"']]);
  await stranger.close();

  const context = await browser.newContext({
    httpCredentials: { username, password },
    javaScriptEnabled: false,
    acceptDownloads: true,
    viewport: { width: 1200, height: 800 },
  });
  const page = await context.newPage();
  // Whatever the browser complains of (a stylesheet or a form refused by the
  // policy among it), less the answers that the test asks for on purpose.
  const problems = [];
  const expected404 = new Set([`${base}/favicon.ico`]);
  page.on('console', (m) => {
    if (m.type() === 'error' && !expected404.has(m.location().url)) {
      problems.push(`${m.text()} (${m.location().url})`);
    }
  });
  page.on('pageerror', (e) => problems.push(String(e)));

  for (const s of submissions) {
    await page.goto(`${base}/`);
    await page.fill('#name', s.name);
    await page.fill('#message', s.message);
    await page.selectOption('#topic', s.topic);
    await Promise.all([page.waitForNavigation(), page.click('#send')]);
    assert.match(await page.content(), /Your information has been accepted/);
  }

  // The delivery stage runs detached: wait for all three to be stored.
  const rows = page.locator('table.submissions tbody tr');
  const deadline = Date.now() + 30000;
  for (;;) {
    const response = await page.goto(admin);
    assert.equal(response.status(), 200);
    if (await rows.count() === 3) break;
    assert.ok(Date.now() < deadline, 'the three submissions were not listed in time');
    await page.waitForTimeout(200);
  }
  const response = await page.goto(admin);
  const headers = response.headers();
  assert.match(headers['content-security-policy'], /default-src 'none'; style-src 'self'/);
  assert.equal(headers['x-content-type-options'], 'nosniff');
  assert.equal(headers['cache-control'], 'no-store');
  assert.equal(await page.locator('script').count(), 0);

  // Newest first, each with its first fields.
  const cells = await page.locator('table.submissions td.fields').allInnerTexts();
  assert.equal(cells.length, 3);
  assert.match(cells[0], /name: Zoë Quinn/);
  assert.match(cells[1], /name: Bob <b>Bold<\/b> "B"/);
  assert.match(cells[2], /name: Ann Lee/);
  assert.match(cells[2], /form: contact-v1/);
  assert.equal(await page.locator('td.fields b').count(), 0, 'a value became markup');

  // The stylesheet came, from the page's own address, under the policy.
  const styled = await page.evaluate(() => getComputedStyle(document.querySelector('.site')).display);
  assert.equal(styled, 'flex');
  // Every control has a label.
  const unlabelled = await page.evaluate(() =>
    [...document.querySelectorAll('input:not([type=hidden]), select, textarea')]
      .filter((e) => e.labels.length === 0).map((e) => e.outerHTML));
  assert.deepEqual(unlabelled, []);
  // The focus is shown: tab to the first link of the page.
  await page.keyboard.press('Tab');
  const focus = await page.evaluate(() => {
    const s = getComputedStyle(document.activeElement);
    return { tag: document.activeElement.tagName, style: s.outlineStyle, width: parseFloat(s.outlineWidth) };
  });
  assert.equal(focus.tag, 'A');
  assert.notEqual(focus.style, 'none');
  assert.ok(focus.width >= 2, `focus outline ${focus.width}px`);
  await page.screenshot({ path: path.join(artefacts, 'list.png'), fullPage: true });

  // On a phone the rows become cards, and nothing runs off the side.
  const phone = await context.newPage();
  await phone.setViewportSize({ width: 390, height: 844 });
  await phone.goto(admin);
  const phoneLayout = await phone.evaluate(() => ({
    row: getComputedStyle(document.querySelector('table.submissions tr')).display,
    wide: document.documentElement.scrollWidth > window.innerWidth,
  }));
  assert.deepEqual(phoneLayout, { row: 'block', wide: false });
  await phone.screenshot({ path: path.join(artefacts, 'list-phone.png'), fullPage: true });
  await phone.close();

  // Filters: a search, then a day range.
  await page.fill('#q', 'Zoë');
  await Promise.all([page.waitForNavigation(), page.click('button:has-text("Filter")')]);
  assert.equal(await rows.count(), 1);
  assert.match(await rows.first().innerText(), /Zoë Quinn/);
  assert.equal(await page.inputValue('#q'), 'Zoë');
  // The days the list shows them on (in the page's time zone), and the day after.
  await page.goto(admin);
  const days = (await page.locator('td.received').allInnerTexts()).map((t) => t.slice(0, 10)).sort();
  const next = new Date(`${days[days.length - 1]}T00:00:00Z`);
  next.setUTCDate(next.getUTCDate() + 1);
  const dayAfter = next.toISOString().slice(0, 10);
  await page.fill('#since', days[0]);
  await page.fill('#until', days[days.length - 1]);
  await Promise.all([page.waitForNavigation(), page.click('button:has-text("Filter")')]);
  assert.equal(await rows.count(), 3);
  await page.fill('#since', dayAfter);
  await page.fill('#until', dayAfter);
  await Promise.all([page.waitForNavigation(), page.click('button:has-text("Filter")')]);
  assert.equal(await rows.count(), 0);
  assert.match(await page.locator('main').innerText(), /No submission matches/);

  // One submission: every field, in order.
  await page.goto(admin);
  await Promise.all([page.waitForNavigation(), rows.nth(2).locator('td.id a').click()]);
  const annUrl = page.url();
  assert.match(await page.locator('h1').innerText(), /^Submission \d+$/);
  const fields = await page.locator('table.values tbody tr').evaluateAll((trs) =>
    trs.map((tr) => [tr.querySelector('th').innerText, tr.querySelector('td').innerText]));
  assert.deepEqual(fields, [['form', 'contact-v1'], ['name', 'Ann Lee'],
                            ['message', 'Hello,\n second line'], ['topic', 'question']]);
  assert.match(await page.locator('pre').innerText(), /message=Hello,\\r second line/);
  await page.screenshot({ path: path.join(artefacts, 'submission.png'), fullPage: true });

  // Bob is spam: marked, gone from the list, there under the spam filter.
  await page.goto(admin);
  await Promise.all([page.waitForNavigation(), rows.nth(1).locator('td.id a').click()]);
  assert.equal(await page.locator('table.values td b').count(), 0);
  assert.equal(await page.locator('table.values tbody tr').nth(1).locator('td').innerText(),
               'Bob <b>Bold</b> "B"');
  await Promise.all([page.waitForNavigation(), page.click('button:has-text("Mark as spam")')]);
  assert.match(await page.locator('.notice').innerText(), /Marked as spam/);
  assert.equal(await page.locator('.facts .status').innerText(), 'spam');
  await page.goto(admin);
  assert.equal(await rows.count(), 2);
  await page.selectOption('#status', 'spam');
  await Promise.all([page.waitForNavigation(), page.click('button:has-text("Filter")')]);
  assert.equal(await rows.count(), 1);
  assert.match(await rows.first().innerText(), /Bob/);

  // Ann is deleted, after the question.
  await page.goto(annUrl);
  await Promise.all([page.waitForNavigation(), page.click('text=Delete…')]);
  assert.match(await page.locator('h1').innerText(), /^Delete submission \d+\?$/);
  await Promise.all([page.waitForNavigation(), page.click('button:has-text("Delete for good")')]);
  assert.match(await page.locator('.notice').innerText(), /Submission \d+ is deleted\./);
  assert.equal(await rows.count(), 1);
  expected404.add(annUrl);
  const gone = await page.goto(annUrl);
  assert.equal(gone.status(), 404);

  // The CSV of every status: Bob and Zoë, oldest first.
  await page.goto(admin);
  await page.selectOption('#status', 'all');
  await Promise.all([page.waitForNavigation(), page.click('button:has-text("Filter")')]);
  assert.equal(await rows.count(), 2);
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('text=CSV')]);
  assert.equal(download.suggestedFilename(), 'submissions.csv');
  const csv = fs.readFileSync(await download.path(), 'utf8');
  assert.ok(csv.startsWith('\uFEFF'), 'the CSV starts with a byte-order mark');
  const table = parseCsv(csv.slice(1));
  assert.deepEqual(table[0], ['id', 'received', 'remote_addr', 'status', 'form', 'name', 'message',
                              'topic']);
  assert.equal(table.length, 3);
  assert.deepEqual(table.slice(1).map((r) => [r[2], r[3], r[4], r[5], r[6], r[7]]), [
    ['127.0.0.1', 'spam', 'contact-v1', 'Bob <b>Bold</b> "B"', 'Buy cheap things', 'other'],
    ['127.0.0.1', 'ok', 'contact-v1', 'Zoë Quinn', 'An order, please', 'order'],
  ]);
  assert.match(table[1][1], /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);

  assert.deepEqual(problems, [], 'the browser reported problems');
  console.log('browser: signed in, listed, filtered, opened, marked, deleted and downloaded');
} finally {
  await browser.close();
}
