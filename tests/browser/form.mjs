// Fills the demo form in headless Chromium, submits it, and checks the answer
// page and the spool record byte for byte against the body Chromium sent; then
// follows the Return link back to the form.
// Usage: node form.mjs BASE-URL SPOOL-FILE
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import { chromium } from 'playwright-core';

const [base, spoolFile] = process.argv.slice(2);

function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const name of ['chromium', 'chromium-browser', 'google-chrome']) {
    try {
      return execFileSync('sh', ['-c', `command -v ${name}`]).toString().trim();
    } catch {}
  }
  throw new Error('no chromium on PATH (set CHROMIUM to its path)');
}

// The record's field lines, decoded independently of the program.
function expectedFields(body) {
  const lines = [];
  const percent = (bytes) => {
    const out = [];
    for (let i = 0; i < bytes.length; i++) {
      const hex = /^[0-9A-Fa-f]{2}$/;
      if (bytes[i] !== 0x25) out.push(bytes[i]);
      else if (hex.test(String.fromCharCode(bytes[i + 1] ?? 0, bytes[i + 2] ?? 0))) {
        out.push(parseInt(String.fromCharCode(bytes[i + 1], bytes[i + 2]), 16));
        i += 2;
      }
    }
    return Buffer.from(out);
  };
  for (const item of body.toString('latin1').split('&').filter((s) => s.length > 0)) {
    const eq = item.indexOf('=');
    const name = eq < 0 ? item : item.slice(0, eq);
    const value = eq < 0 ? '' : item.slice(eq + 1);
    const decodedValue = Buffer.from(
      percent(Buffer.from(value.replaceAll('+', ' '), 'latin1')).map((b) => (b === 10 ? 32 : b)));
    lines.push(Buffer.concat([percent(Buffer.from(name, 'latin1')), Buffer.from('='), decodedValue,
                              Buffer.from('\n')]));
  }
  return Buffer.concat(lines);
}

const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
              '--disable-background-networking', '--disable-component-update', '--disable-sync'];
if (process.getuid?.() === 0) args.push('--no-sandbox');
const browser = await chromium.launch({ executablePath: findChromium(), args });
try {
  const page = await browser.newPage();
  const formUrl = `${base}/`;
  await page.goto(formUrl);

  const name = 'Zoë + Ann & Co = 100%';
  await page.fill('#name', name);
  await page.fill('#message', 'first line\nsecond line, with é');
  await page.selectOption('#topic', 'order');
  await page.check('#newsletter');

  const [request, response] = await Promise.all([
    page.waitForRequest((r) => r.method() === 'POST'),
    page.waitForResponse((r) => r.request().method() === 'POST'),
    page.click('#send'),
  ]);
  const sent = request.postDataBuffer();
  // Chromium's own encoding: spaces as "+", the rest percent-encoded as UTF-8,
  // the textarea's newline as CR LF.
  assert.equal(sent.toString('latin1'),
      'form=contact-v1&name=Zo%C3%AB+%2B+Ann+%26+Co+%3D+100%25' +
      '&message=first+line%0D%0Asecond+line%2C+with+%C3%A9&topic=order&newsletter=yes');
  assert.equal(request.headers()['content-type'], 'application/x-www-form-urlencoded');

  assert.equal(response.status(), 200);
  assert.equal((await response.body()).toString('latin1'),
      '<HEAD><TITLE>Submitted OK</TITLE></HEAD>\n' +
      '<BODY><h2>Your information has been accepted.  Thank You!</h2>\n' +
      `<h3><A href="${formUrl}">Return</a></h3></BODY>\n`);

  const record = fs.readFileSync(spoolFile);
  const header = /^URL=127\.0\.0\.1\nDate=\d\d\/\d\d\/\d\d\nTime=\d\d:\d\d:\d\d\n/;
  const match = record.toString('latin1').match(header);
  assert.ok(match, `record header: ${record}`);
  const fields = record.subarray(match[0].length);
  assert.deepEqual(fields, expectedFields(sent));
  assert.ok(fields.includes(Buffer.from('name=Zoë + Ann & Co = 100%\n')), fields.toString());
  assert.ok(fields.includes(Buffer.from('message=first line\r second line, with é\n')),
            fields.toString());

  await Promise.all([page.waitForNavigation(), page.click('text=Return')]);
  assert.equal(page.url(), formUrl);
  assert.equal(await page.locator('form').count(), 1);
  console.log('browser: form, accepted page, record and Return link all as expected');
} finally {
  await browser.close();
}
