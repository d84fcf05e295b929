// lint.markdown-links: every relative link of the Markdown documents named
// leads somewhere: to a file or folder of the tree, and with a #fragment to a
// heading of that document as the forge anchors it (or of the document
// itself, for a bare #fragment).
//   node markdown-links.cjs ROOT DOCUMENT...   (each DOCUMENT from ROOT)
// ROOT is the top of the tree, which a link starting with "/" is read from
// and no link may leave. Prints one line per broken link; exits with status 1
// if there is any.
"use strict";

const fs = require("node:fs");
const path = require("node:path");

// The lines outside fenced code blocks, each with its number; code spans
// blanked out, so that a link or a heading shown as code is neither.
function prose(text) {
  const lines = [];
  let fence = null;
  text.split(/\r?\n/).forEach((line, index) => {
    const opening = /^ {0,3}(`{3,}|~{3,})/.exec(line);
    if (fence !== null) {
      if (opening && opening[1][0] === fence[0] && opening[1].length >= fence.length &&
          line.trim() === opening[1]) {
        fence = null;
      }
      return;
    }
    if (opening) {
      fence = opening[1];
      return;
    }
    lines.push({ number: index + 1, text: line.replace(/(`+)[^`]*?\1/g, (m) => " ".repeat(m.length)) });
  });
  return lines;
}

// The forge's anchor of a heading's text: its words as shown, lower case,
// punctuation dropped but for "-" and "_", each space a "-"; a second
// heading of the same anchor gets "-1", a third "-2".
function anchorOf(heading) {
  return heading
    .replace(/!?\[([^\]]*)\]\([^)]*\)/g, "$1")  // a link: its text
    .replace(/<[^>]*>/g, "")
    .replace(/[*`]/g, "")
    .trim()
    .toLowerCase()
    .replace(/[^\p{L}\p{M}\p{N}\p{Pc} -]/gu, "")
    .replace(/ /g, "-");
}

const anchorsCache = new Map();
function anchors(file) {
  if (!anchorsCache.has(file)) {
    const seen = new Map();
    const all = new Set();
    const raw = fs.readFileSync(file, "utf8");
    // Code spans stay in a heading's text: only fences matter here.
    const rawLines = raw.split(/\r?\n/);
    for (const { number } of prose(raw)) {
      const m = /^ {0,3}#{1,6}[ \t]+(.*?)(?:[ \t]+#+)?[ \t]*$/.exec(rawLines[number - 1]);
      if (!m) continue;
      const base = anchorOf(m[1]);
      const count = seen.get(base) || 0;
      seen.set(base, count + 1);
      all.add(count === 0 ? base : `${base}-${count}`);
    }
    anchorsCache.set(file, all);
  }
  return anchorsCache.get(file);
}

// [text](target "title"), ![alt](target) and [label]: target, from a line.
function targets(line) {
  const found = [];
  const inline = /!?\[(?:[^\]\\]|\\.)*\]\(\s*<?([^)\s>]*)>?(?:\s+"[^"]*")?\s*\)/g;
  let m;
  while ((m = inline.exec(line)) !== null) found.push(m[1]);
  const reference = /^ {0,3}\[[^\]]+\]:\s*<?(\S+?)>?(?:\s+"[^"]*")?\s*$/.exec(line);
  if (reference) found.push(reference[1]);
  return found;
}

function check(root, document, findings) {
  const where = path.relative(root, document);
  const text = fs.readFileSync(document, "utf8");
  for (const { number, text: line } of prose(text)) {
    for (const target of targets(line)) {
      if (target === "" || /^[a-z][a-z0-9+.-]*:/i.test(target)) continue;  // a URL: not ours
      const hash = target.indexOf("#");
      const filePart = decodeURI(hash < 0 ? target : target.slice(0, hash));
      const fragment = hash < 0 ? null : decodeURIComponent(target.slice(hash + 1));
      const file = filePart === "" ? document
        : filePart.startsWith("/") ? path.join(root, filePart)
          : path.resolve(path.dirname(document), filePart);
      const link = `${where}:${number}: ${target}`;
      const fromRoot = path.relative(root, file);
      if (fromRoot.startsWith("..") || path.isAbsolute(fromRoot)) {
        findings.push(`${link}: leads out of the tree`);
        continue;
      }
      if (!fs.existsSync(file)) {
        findings.push(`${link}: no such file or folder ${fromRoot || "."}`);
        continue;
      }
      if (fragment === null) continue;
      if (!/\.md$/i.test(file) || fs.statSync(file).isDirectory()) {
        findings.push(`${link}: a fragment of ${fromRoot}, which has no headings to lead to`);
      } else if (!anchors(file).has(fragment)) {
        findings.push(`${link}: ${fromRoot} has no heading #${fragment}`);
      }
    }
  }
}

const [root, ...documents] = process.argv.slice(2);
if (root === undefined || documents.length === 0) {
  process.stderr.write("usage: node markdown-links.cjs ROOT DOCUMENT...\n");
  process.exit(2);
}
const findings = [];
for (const document of documents) check(path.resolve(root), path.resolve(root, document), findings);
for (const finding of findings) console.log(finding);
process.exit(findings.length > 0 ? 1 : 0);
