#!/usr/bin/env node
// The page's benchmark: for the largest image (1 2 2 0 3 1 1 256 3, 52,247,303 bytes), the time
// from pressing "Make image" in mkzwtk.html (headless Chromium) to the saved file being complete,
// next to the native mkzwtk writing the same image to a tmpfs; and the page's memory: the
// renderer's peak resident size before and after making it, against the image's size.
//
// Usage: node page_bench.cjs PAGE MKZWTK [RUNS] [TMPFS]   (RUNS default 7, TMPFS /dev/shm)
// playwright-core is found through NODE_PATH, as for the page's test. Exit status: 0 done, 1 a
// failed run, 2 bad arguments, 77 no Chromium or no playwright-core.
"use strict";

const fs = require("fs");
const os = require("os");
const path = require("path");
const { spawnSync } = require("child_process");
const { pathToFileURL } = require("url");

const [pagePath, mkzwtkArg, runsArg, tmpfsArg] = process.argv.slice(2);
if (!mkzwtkArg) {
  console.error("usage: node page_bench.cjs PAGE MKZWTK [RUNS] [TMPFS]");
  process.exit(2);
}
const runs = runsArg ? Number(runsArg) : 7;
const tmpfs = tmpfsArg || "/dev/shm";
if (!Number.isInteger(runs) || runs < 1 || runs > 1000) {
  console.error("RUNS must be 1 to 1000");
  process.exit(2);
}
const { browserFlags, findChromium } = require("../web/test/chromium.cjs");
const { chromium, chromiumPath } = findChromium();

const codes = ["1", "2", "2", "0", "3", "1", "1", "256", "3"];
const imageLength = 52247303;
const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};
const mib = (bytes) => (bytes / 1048576).toFixed(1) + " MiB";

// kB figures of /proc/PID/status.
function status(pid) {
  const text = fs.readFileSync(`/proc/${pid}/status`, "utf8");
  const field = (name) => Number((text.match(new RegExp(`^${name}:\\s+(\\d+) kB`, "m")) || [0, 0])[1]) * 1024;
  return { rss: field("VmRSS"), peak: field("VmHWM") };
}

// This benchmark's own Chromium processes of `type` ("renderer", or "browser" for the main one):
// the descendants of this process, told apart by their command lines.
function processes(type) {
  const parents = new Map();
  for (const entry of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, "utf8");
      parents.set(Number(entry), Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]));
    } catch (error) {
      // gone meanwhile
    }
  }
  const mine = (pid) => {
    for (let p = pid; p > 1; p = parents.get(p) || 0) if (p === process.pid) return true;
    return false;
  };
  return [...parents.keys()].filter((pid) => {
    if (!mine(pid)) return false;
    try {
      const cmdline = fs.readFileSync(`/proc/${pid}/cmdline`, "utf8");
      if (type === "browser") return parents.get(pid) === process.pid;
      return cmdline.includes(`--type=${type}`);
    } catch (error) {
      return false;
    }
  });
}

async function main() {
  const mkzwtk = path.resolve(mkzwtkArg);
  const work = fs.mkdtempSync(path.join(os.tmpdir(), "mkzwtk-page-bench."));
  const nativeDir = fs.mkdtempSync(path.join(tmpfs, "mkzwtk-page-bench."));
  try {
    // Native: mkzwtk writing the image to the tmpfs, a new file each time.
    const native = [];
    for (let i = 0; i < runs; ++i) {
      const target = path.join(nativeDir, "disk.img");
      fs.rmSync(target, { force: true });
      const started = process.hrtime.bigint();
      const run = spawnSync(mkzwtk, [target, ...codes]);
      native.push(Number(process.hrtime.bigint() - started) / 1e6);
      if (run.status !== 0) throw new Error(`mkzwtk failed: ${run.stdout}`);
    }

    const profile = fs.mkdtempSync(path.join(work, "profile."));
    const downloads = fs.mkdtempSync(path.join(tmpfs, "mkzwtk-page-downloads."));
    const context = await chromium.launchPersistentContext(profile, {
      executablePath: chromiumPath, headless: true, acceptDownloads: true, downloadsPath: downloads,
      args: browserFlags,
    });
    const page = [];
    const memory = [];
    try {
      for (let i = 0; i < runs; ++i) {
        // A fresh page (and renderer) each time, so its peak is this run's.
        const tab = await context.newPage();
        await tab.addInitScript(() => { delete window.showSaveFilePicker; });
        await tab.goto(pathToFileURL(path.resolve(pagePath)).href);
        await tab.waitForSelector("html[data-ready=true]");
        await tab.fill("#arguments", codes.join(" "));
        // Chromium may keep a spare renderer: the page's is the one that grows.
        const mine = processes("renderer");
        const loaded = mine.map(status);
        const browser = processes("browser");
        const browserLoaded = browser.map(status);
        const started = process.hrtime.bigint();
        const [download] = await Promise.all([tab.waitForEvent("download"), tab.click("#make-button")]);
        const saved = await download.path();  // resolves once the file is complete
        page.push(Number(process.hrtime.bigint() - started) / 1e6);
        if (fs.statSync(saved).size !== imageLength) throw new Error("the saved file is not whole");
        const after = mine.map(status);
        const heap = await tab.evaluate(() => Module.HEAPU8.length);
        let grown = 0;
        for (let k = 1; k < mine.length; ++k) {
          if (after[k].peak - loaded[k].rss > after[grown].peak - loaded[grown].rss) grown = k;
        }
        // The browser process keeps the Blob's bytes and writes the file: its growth counts too.
        const browserAfter = browser.map(status);
        const browserGrowth = Math.max(0, ...browser.map((pid, k) =>
          browserAfter[k].peak - browserLoaded[k].rss));
        memory.push({ loaded: loaded[grown].rss, peak: after[grown].peak, heap, browserGrowth });
        await download.delete();
        await tab.close();
      }
    } finally {
      await context.close();
      fs.rmSync(downloads, { recursive: true, force: true });
    }

    const nativeMs = median(native);
    const pageMs = median(page);
    console.log(`largest image: ${imageLength} bytes (${mib(imageLength)}), ${runs} runs each`);
    console.log(`native mkzwtk to ${tmpfs}: median ${nativeMs.toFixed(1)} ms`);
    console.log(`page, Make image to file complete: median ${pageMs.toFixed(1)} ms ` +
                `(${(pageMs / nativeMs).toFixed(2)} x native; target at most 3 x)`);
    const loaded = median(memory.map((m) => m.loaded));
    const peak = median(memory.map((m) => m.peak));
    console.log(`page's renderer: resident ${mib(loaded)} when loaded, peak ${mib(peak)} ` +
                `after making the image: ${mib(peak - loaded)} more, ` +
                `${((peak - loaded) / imageLength).toFixed(2)} x the image (target at most 2 x); ` +
                `module memory ${mib(memory[0].heap)}`);
    const browserGrowth = median(memory.map((m) => m.browserGrowth));
    console.log(`browser process: peak ${mib(browserGrowth)} over its size before; renderer and ` +
                `browser together ${((peak - loaded + browserGrowth) / imageLength).toFixed(2)} x ` +
                "the image");
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
    fs.rmSync(nativeDir, { recursive: true, force: true });
  }
}

main().catch((error) => {
  console.log(`failed: ${error.stack}`);
  process.exit(1);
});
