// Text from statement files and from people reaches the pages only through
// textContent, createElement and setAttribute: no file of the front end (its
// vendored and installed packages aside) holds a sink that parses markup or
// runs text as code.

import { test } from "node:test";
import assert from "node:assert/strict";
import { readdirSync, readFileSync, statSync } from "node:fs";
import path from "node:path";

const here = path.dirname(new URL(import.meta.url).pathname);
const root = process.env.CORVANE_FRONTEND_DIR || path.resolve(here, "../../frontend");

const SINKS = [
  ["innerHTML", /\binnerHTML\b/],
  ["outerHTML", /\bouterHTML\b/],
  ["insertAdjacentHTML", /\binsertAdjacentHTML\b/],
  ["document.write", /\bdocument\s*\.\s*write(ln)?\b/],
  ["eval", /(^|[^.\w$])eval\s*\(/],
  ["new Function", /\bnew\s+Function\s*\(/],
  ["d3 .html()", /\.html\s*\(/],
  ["string timers", /\bset(Timeout|Interval)\s*\(\s*["'`]/],
];

function files(dir) {
  const out = [];
  for (const name of readdirSync(dir)) {
    if (name === "node_modules" || name === "vendor") continue;
    const p = path.join(dir, name);
    if (statSync(p).isDirectory()) out.push(...files(p));
    else if (/\.(m?js|html|css)$/.test(name)) out.push(p);
  }
  return out;
}

test("no front-end file holds a markup or code sink", () => {
  const list = files(root);
  assert.ok(list.some((f) => f.endsWith("main.js")), `front-end files found under ${root}`);
  const found = [];
  for (const f of list) {
    const lines = readFileSync(f, "utf8").split("\n");
    lines.forEach((line, i) => {
      for (const [name, re] of SINKS) if (re.test(line)) found.push(`${path.relative(root, f)}:${i + 1}: ${name}`);
    });
  }
  assert.deepEqual(found, []);
});

test("the pages load no script from outside the machine", () => {
  for (const f of files(root).filter((x) => x.endsWith(".html"))) {
    const text = readFileSync(f, "utf8");
    for (const m of text.matchAll(/<(script|link)\b[^>]*\b(src|href)="([^"]*)"/g)) assert.ok(m[3].startsWith("/") || m[3].startsWith("data:"), `${path.basename(f)}: ${m[3]}`);
  }
});
