// The headless Chromium the page's test and benchmark drive: Debian's browser (or
// MKZWTK_CHROMIUM), through playwright-core found by NODE_PATH, with the flags that keep it off
// the network and away from the user's profile.
"use strict";

const fs = require("fs");

const browserFlags = [
  "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync",
];

// Result: { chromium, chromiumPath }. Where the browser or its driver is missing, says why and
// ends the process with status 77 (skipped).
function findChromium() {
  const chromiumPath = process.env.MKZWTK_CHROMIUM || "/usr/bin/chromium";
  if (!fs.existsSync(chromiumPath)) {
    console.log(`skipped: ${chromiumPath} is missing (apt-get install chromium)`);
    process.exit(77);
  }
  try {
    const { chromium } = require("playwright-core");
    return { chromium, chromiumPath };
  } catch (error) {
    console.log("skipped: playwright-core is not installed (npm ci in the build's web-test folder)");
    process.exit(77);
  }
}

module.exports = { browserFlags, findChromium };
