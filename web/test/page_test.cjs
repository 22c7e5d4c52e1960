#!/usr/bin/env node
// Drives mkzwtk.html in the system's Chromium (headless, through playwright-core, which downloads
// no browser) and holds every answer of the page against the native tools run on the same input:
//   - the common disk types, the largest disk and a few hundred random code sets, valid and
//     invalid: the page's line equals mkzwtk's (summary, or message and status), and the file the
//     page saves equals the file mkzwtk writes (sha256);
//   - zwtkinfo's line for a good, a damaged, a truncated and a huge sparse file equals the page's;
//   - the page, opened from file://, logs no console error and makes no request but for itself;
//   - an image made with the keyboard alone (Tab, arrows, Enter);
//   - screenshots (default choice, an error, dark, phone-sized at 200 %) in OUT.
//
// Usage: node page_test.cjs PAGE MKZWTK ZWTKINFO OUT [SEED]   (the random sets' seed, default 1)
// playwright-core is found through NODE_PATH (the build folder's web-test/node_modules, filled by
// `npm ci` from the lock file). Exit status: 0 all passed, 1 a check failed, 77 skipped (no
// Chromium or no playwright-core), with the reason.
"use strict";

const fs = require("fs");
const os = require("os");
const path = require("path");
const crypto = require("crypto");
const { spawnSync } = require("child_process");
const { pathToFileURL } = require("url");

const [pagePath, mkzwtkArg, zwtkinfoArg, outDir, seedArg] = process.argv.slice(2);
if (!outDir) {
  console.error("usage: node page_test.cjs PAGE MKZWTK ZWTKINFO OUT [SEED]");
  process.exit(2);
}
const mkzwtk = path.resolve(mkzwtkArg);
const zwtkinfo = path.resolve(zwtkinfoArg);
const { browserFlags, findChromium } = require("./chromium.cjs");
const { chromium, chromiumPath } = findChromium();

let failures = 0;
let checks = 0;
function check(ok, what) {
  checks += 1;
  if (!ok) {
    failures += 1;
    console.log(`FAIL: ${what}`);
  }
}
function equal(actual, expected, what) {
  check(actual === expected, `${what}\n  page:   ${JSON.stringify(actual)}\n  native: ${JSON.stringify(expected)}`);
}

const sha256 = (file) => crypto.createHash("sha256").update(fs.readFileSync(file)).digest("hex");

// A small seeded generator, so a failing set can be run again (the seed is printed).
function generator(seed) {
  let state = seed >>> 0;
  return () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const work = fs.mkdtempSync(path.join(os.tmpdir(), "mkzwtk-page-test."));
fs.mkdirSync(outDir, { recursive: true });

// The native mkzwtk on `codes`, writing NAME in a folder of its own: its first line, status and
// the image's sha256 (status 0).
function native(codes) {
  const dir = fs.mkdtempSync(path.join(work, "native."));
  const run = spawnSync(mkzwtk, ["disk.img", ...codes], { cwd: dir, encoding: "latin1" });
  const lines = run.stdout.split("\n");
  const result = { status: run.status, line: lines[0] };
  if (run.status === 0) result.sha = sha256(path.join(dir, "disk.img"));
  fs.rmSync(dir, { recursive: true, force: true });
  return result;
}

function zwtkinfoLine(dir, name) {
  const run = spawnSync(zwtkinfo, [name], { cwd: dir, encoding: "utf8" });
  return { status: run.status, line: run.stdout.replace(/\n$/, "") };
}

async function main() {
  const seed = seedArg ? Number(seedArg) : 1;
  console.log(`seed ${seed}`);
  const profile = fs.mkdtempSync(path.join(work, "profile."));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath, headless: true, args: browserFlags, acceptDownloads: true,
    ignoreDefaultArgs: ["--enable-automation"],
  });
  const pageUrl = pathToFileURL(path.resolve(pagePath)).href;
  const requests = [];
  const errors = [];
  context.on("request", (request) => requests.push(request.url()));
  context.on("weberror", (error) => errors.push(`page error: ${error.error().message}`));

  async function open(options = {}) {
    const page = await context.newPage();
    page.on("console", (message) => {
      if (message.type() === "error" || message.type() === "warning") {
        errors.push(`console ${message.type()}: ${message.text()}`);
      }
    });
    // No save-file picker: the image comes as a download, which the test can take.
    await page.addInitScript(() => { delete window.showSaveFilePicker; });
    if (options.viewport) await page.setViewportSize(options.viewport);
    if (options.colorScheme) await page.emulateMedia({ colorScheme: options.colorScheme });
    await page.goto(pageUrl);
    await page.waitForSelector("html[data-ready=true]", { timeout: 60000 });
    return page;
  }

  const page = await open();
  const line = () => page.textContent("#line");

  async function choose(codes) {
    await page.fill("#arguments", codes.join(" "));
    return line();
  }

  // Makes the image on the page and returns the saved file's sha256.
  // Headless Chromium now and then drops a download the page has made (seen about once in a
  // hundred: the page says "Downloaded" and no download event comes, under load or not; the next
  // click brings it). A click that brings none is said and tried again, up to four times; a page
  // that never saves still fails.
  async function make(p = page) {
    const attempts = 4;
    let download;
    for (let attempt = 1; !download; ++attempt) {
      try {
        [download] = await Promise.all([
          p.waitForEvent("download", { timeout: 30000 }), p.click("#make-button"),
        ]);
      } catch (error) {
        const said = await p.textContent("#made");
        if (attempt === attempts) {
          throw new Error(`no download in ${attempts} clicks; the page says: ${said}; ${error}`);
        }
        console.log(`no download within 30 s (the page says: ${said}); clicking once more`);
      }
    }
    const saved = path.join(work, "saved.img");
    await download.saveAs(saved);
    const sha = sha256(saved);
    fs.rmSync(saved);
    return { sha, name: download.suggestedFilename() };
  }

  // One set of codes, on the page and natively; the image too when `bytes` is set.
  async function compare(codes, bytes) {
    const shown = await choose(codes);
    const expected = native(codes);
    const what = `mkzwtk disk.img ${codes.join(" ")}`;
    if (expected.status === 0) {
      equal(shown, expected.line, `${what}: summary line`);
      check(await page.isEnabled("#make-button"), `${what}: Make image is enabled`);
      if (bytes) {
        const made = await make();
        equal(made.sha, expected.sha, `${what}: image sha256`);
        equal(made.name, "disk.img", `${what}: saved file name`);
      }
    } else {
      equal(shown, `${expected.line} (exit status ${expected.status})`, `${what}: message`);
      check(await page.isDisabled("#make-button"), `${what}: Make image is disabled`);
    }
    return expected.status;
  }

  // Default choice and its screenshot.
  await page.fill("#name", "disk.img");
  await page.screenshot({ path: path.join(outDir, "page-default.png"), fullPage: true });

  // The common disk types, by their one-click buttons, and the largest disk.
  const disks = await page.$$eval("#disks button", (buttons) =>
    buttons.map((b) => ({ name: b.textContent, codes: b.dataset.codes.split(" ") })));
  check(disks.length === 6, `six common disk types, found ${disks.length}`);
  for (const disk of disks) {
    await page.click(`#disks button:text-is(${JSON.stringify(disk.name)})`);
    const expected = native(disk.codes);
    equal(await line(), expected.line, `${disk.name}: summary line`);
    equal(await page.getAttribute(`#disks button:text-is(${JSON.stringify(disk.name)})`,
                                  "aria-pressed"), "true", `${disk.name}: shown as chosen`);
    equal((await make()).sha, expected.sha, `${disk.name}: image sha256`);
  }
  await compare(["1", "2", "2", "0", "3", "1", "1", "256", "3"], true);

  // An error shown, and its screenshot.
  await choose(["1", "3", "2", "0", "0", "1", "0", "80"]);
  await page.screenshot({ path: path.join(outDir, "page-error.png"), fullPage: true });

  // Random sets: mostly valid codes, some out of range or not numbers, some too few or too many.
  const random = generator(seed);
  const pick = (list) => list[Math.floor(random() * list.length)];
  const valid = [["0", "1"], ["0", "1", "2"], ["1", "2"], ["0", "1"], ["0", "1", "2", "3", "5"],
    ["0", "1"], ["0", "1"], null, ["0", "1", "2", "3"]];
  const wrong = ["-1", "2", "3", "4", "6", "7", "9", "257", "0", "x", "+1", "01", "1x", "-0",
    "2147483648", "99999999999"];
  let made = 0;
  let refused = 0;
  for (let n = 0; n < 300; ++n) {
    let count = random() < 0.5 ? 9 : 8;
    if (random() < 0.05) count = Math.floor(random() * 12);
    const codes = [];
    for (let i = 0; i < count; ++i) {
      if (random() < 0.06) codes.push(pick(wrong));
      else if (valid[i] === null) codes.push(String(random() < 0.9 ? 1 + Math.floor(random() * 12) : 1 + Math.floor(random() * 256)));
      else codes.push(pick(valid[Math.min(i, valid.length - 1)] || ["0"]));
    }
    const status = await compare(codes, true);
    if (status === 0) made += 1; else refused += 1;
  }
  console.log(`random sets: ${made} made, ${refused} refused`);
  check(made >= 50 && refused >= 50, "the random sets hold both valid and invalid ones");

  // zwtkinfo's line for a good, a damaged, a truncated and a huge sparse file.
  const files = fs.mkdtempSync(path.join(work, "files."));
  spawnSync(mkzwtk, ["good.img", "1", "1", "2", "0", "0", "1", "0", "80"], { cwd: files });
  const good = fs.readFileSync(path.join(files, "good.img"));
  const damaged = Buffer.from(good);
  damaged[1031 + 2] = 0x01;  // track 0's first side word
  fs.writeFileSync(path.join(files, "damaged.img"), damaged);
  const flags = Buffer.from(good);
  flags[1031] = 0x04;  // an unknown data rate code in track 0's flags
  fs.writeFileSync(path.join(files, "flags.img"), flags);
  fs.writeFileSync(path.join(files, "short.img"), good.subarray(0, 2000));
  fs.writeFileSync(path.join(files, "empty.img"), Buffer.alloc(0));
  const huge = path.join(files, "huge sparse.img");
  fs.writeFileSync(huge, good);
  fs.truncateSync(huge, 20 * 1024 ** 3);
  for (const name of ["good.img", "damaged.img", "flags.img", "short.img", "empty.img",
                      "huge sparse.img"]) {
    const expected = zwtkinfoLine(files, name);
    const started = Date.now();
    await page.setInputFiles("#check-file", path.join(files, name));
    // (Polled from here: waiting inside the page would evaluate a string, which the page's
    // content security policy forbids.)
    for (let waited = 0; !(await page.textContent("#check-line")).startsWith(name + ": ");
         waited += 50) {
      if (waited > 120000) throw new Error(`no line for ${name} after 120 s`);
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    equal(await page.textContent("#check-line"), expected.line, `zwtkinfo ${name}`);
    const good_ = await page.getAttribute("#check-line", "class");
    equal(good_.includes("good"), expected.status === 0, `zwtkinfo ${name}: shown as good or bad`);
    if (name.startsWith("huge")) console.log(`20 GiB sparse file answered in ${Date.now() - started} ms`);
    await page.setInputFiles("#check-file", []);
  }

  // The keyboard alone: Tab to the first disk type, Enter; Tab to the track width, an arrow;
  // Enter makes the image.
  const keys = await open();
  async function tabTo(selector) {
    for (let i = 0; i < 60; ++i) {
      await keys.keyboard.press("Tab");
      if (await keys.evaluate((s) => document.activeElement.matches(s), selector)) return true;
    }
    return false;
  }
  check(await tabTo("#disks button:first-child"), "Tab reaches the first disk type");
  await keys.keyboard.press("Enter");
  check(await tabTo("input[name=TRACK_WIDTH]"), "Tab reaches the track width");
  await keys.keyboard.press("ArrowDown");
  const keyCodes = ["1", "0", "2", "0", "2", "1", "0", "40"];
  const expected = native(keyCodes);
  equal(await keys.textContent("#line"), expected.line, "keyboard: the changed disk's line");
  const [download] = await Promise.all([
    keys.waitForEvent("download", { timeout: 120000 }), keys.keyboard.press("Enter"),
  ]);
  const saved = path.join(work, "keyboard.img");
  await download.saveAs(saved);
  equal(sha256(saved), expected.sha, "keyboard: image sha256");

  // Dark, and a phone-sized screen at 200 % zoom.
  const dark = await open({ colorScheme: "dark" });
  await dark.screenshot({ path: path.join(outDir, "page-dark.png"), fullPage: true });
  const small = await open({ viewport: { width: 180, height: 370 } });
  await small.screenshot({ path: path.join(outDir, "page-phone-200.png"), fullPage: true });
  const overflow = await small.evaluate(() =>
    document.documentElement.scrollWidth - document.documentElement.clientWidth);
  check(overflow <= 0, `no sideways scrolling on a phone at 200 % (${overflow} px too wide)`);

  await context.close();

  // Nothing was asked of the network: every request was for the page itself.
  const others = requests.filter((url) => url !== pageUrl && !url.startsWith("blob:"));
  check(others.length === 0, `requests beyond the page: ${others.join(", ")}`);
  check(requests.includes(pageUrl), "the page was loaded from file://");
  check(errors.length === 0, `console errors:\n  ${errors.join("\n  ")}`);

  console.log(`${checks} checks, ${failures} failed; screenshots in ${outDir}`);
}

main().then(() => {
  fs.rmSync(work, { recursive: true, force: true });
  process.exit(failures === 0 ? 0 : 1);
}, (error) => {
  console.log(`FAIL: ${error.stack}`);
  fs.rmSync(work, { recursive: true, force: true });
  process.exit(1);
});
