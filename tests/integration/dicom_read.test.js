// What the demo viewer reads from real DICOM files (demo/backend/public/
// dicom-read.js with the demo's own dicom-parser), against pydicom reading
// the same files: Debian's python3-pydicom and the sample files it ships,
// read in place.
"use strict";

const assert = require("node:assert/strict");
const { execFileSync } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { test } = require("node:test");

const read = require(path.resolve(__dirname, "../../demo/backend/public/dicom-read.js"));
const view = require(path.resolve(__dirname, "../../demo/backend/public/dicom-view.js"));

const python = process.env.VELMORA_DEBIAN_PYTHON || "/usr/bin/python3";
const pydicomData = execFileSync(python, ["-c", "import os, pydicom.data; print(os.path.dirname(pydicom.data.__file__), end='')"],
                                 { encoding: "utf8" });
const charsets = path.join(pydicomData, "charset_files");
const samples = path.join(pydicomData, "test_files");

const readFile = (file) => read.readDicom(new Uint8Array(fs.readFileSync(file)));
const expected = (file, frame) =>
  JSON.parse(execFileSync(python, [path.join(__dirname, "dicom_expected.py"), file, "--frame", String(frame)], { encoding: "utf8" }));

test("patient names read as pydicom reads them, in every character set its samples use", async () => {
  // Single-byte sets, UTF-8 and GB18030, and ISO 2022 code extensions:
  // Japanese (IR 13 and IR 87, with and without an explicit IR 6) and Korean
  // (IR 149), in all three component groups of a name.
  const files = fs.readdirSync(charsets).filter((name) => name.endsWith(".dcm")).sort();
  assert.ok(files.length >= 15, `pydicom's character-set samples in ${charsets}`);
  const script = "import json, sys, pydicom\n" +
                 "print(json.dumps([str(pydicom.dcmread(f).get('PatientName', '')) for f in sys.argv[1:]]))";
  const names = JSON.parse(execFileSync(python, ["-c", script, ...files.map((f) => path.join(charsets, f))], { encoding: "utf8" }));
  for (const [i, name] of files.entries()) {
    const file = await readFile(path.join(charsets, name));
    assert.equal(file.fields.patient, names[i], name);
    assert.doesNotMatch(file.fields.patient, /[\x1b\ufffd]/, name);
  }
});

test("code extensions switch only to the sets the data set names, and delimiters bring back the first", () => {
  const bytes = (...parts) => Uint8Array.from(parts.flatMap((p) => (typeof p === "string" ? [...p].map((c) => c.charCodeAt(0)) : p)));
  const jisYama = ["\x1b$B", 0x3b, 0x33, "\x1b(B"];  // 山 in JIS X 0208
  const cases = [
    // (0008,0005), bytes, person name?, text
    ["\\ISO 2022 IR 87", bytes("A^", ...jisYama, "=B"), true, "A^\u5c71=B"],
    // IR 87 is not named: its escape is dropped, the bytes stay ASCII.
    ["ISO 2022 IR 100", bytes(...jisYama), false, ";3"],
    // An unknown term reads as the default repertoire.
    ["ISO_IR 999", bytes("Ab", 0xe9), false, "Ab\u00e9"],
    // Latin-1 in G1 by its escape, then back to the first set's G1 after "^".
    ["ISO 2022 IR 6\\ISO 2022 IR 144", bytes("\x1b-L", 0xbb, "^", 0xbb), true, "\u041b^\u00bb"],
    // Korean in G1 stays until a backslash ends the value.
    ["\\ISO 2022 IR 149", bytes("\x1b$)C", 0xc8, 0xab, "\\", 0xc8), false, "\ud64d\\\u00c8"],
    ["ISO_IR 192", bytes(0xe7, 0x8e, 0x8b, "^", 0xc3, 0xa9), true, "\u738b^\u00e9"],
  ];
  for (const [charset, raw, personName, text] of cases) {
    assert.equal(read.textDecoder(charset)(raw, personName), text, JSON.stringify(charset));
  }
});

test("an enhanced image takes each frame's rescale and window from its own group, then the shared one", async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "velmora-enhanced-"));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const file = path.join(dir, "enhanced.dcm");
  execFileSync(python, [path.join(__dirname, "enhanced_sample.py"), file]);
  const shown = await readFile(file);
  assert.equal(shown.notDrawn, "");
  assert.equal(shown.frames, 3);
  for (let frame = 0; frame < 3; frame++) {
    const want = expected(file, frame);
    const window = shown.windows[frame];
    assert.deepEqual({ centre: window.centre, width: window.width }, want.window, `frame ${frame + 1}`);
    const rgba = new Uint8ClampedArray(4 * shown.rows * shown.columns);
    view.render(shown.frameValues(frame), window, shown.invert, rgba);
    assert.deepEqual(rgba.filter((_, i) => i % 4 === 0).reduce((a, g) => [...a, g], []), want.grey, `frame ${frame + 1}`);
  }
});

test("a damaged file says what is missing, keeps what was read before, and a file that is not DICOM says why", async () => {
  const cases = [
    // file, sentence, parser's detail, patient
    ["MR_truncated.dcm", "The file ends inside its data: 8130 of 8192 pixel bytes are there.",
     "dicomParser:parseDicomDataSetExplicit: buffer overrun", "CompressedSamples^MR1"],
    ["rtplan_truncated.dcm", "The file ends inside its data: 711 of 976 bytes of element (300A,00B0) are there.",
     "dicomParser.parseDicomDataSetImplicit", "Last^First^mid^pre"],
  ];
  for (const [name, sentence, detail, patient] of cases) {
    const file = await readFile(path.join(samples, name));
    assert.ok(file.damaged.startsWith(sentence + " ("), file.damaged);
    assert.ok(file.damaged.includes(detail), file.damaged);
    assert.equal(file.notDrawn, file.damaged);
    assert.equal(file.fields.patient, patient, name);
    assert.equal(file.frameValues, undefined, name);
  }
  await assert.rejects(readFile(path.join(samples, "README.txt")), /not a DICOM file \(no DICM marker at byte 128\)/);
  // The marker, then nothing a parser can read.
  const bad = new Uint8Array(200);
  bad.set([0x44, 0x49, 0x43, 0x4d], 128);
  bad.fill(0xff, 132);
  await assert.rejects(read.readDicom(bad), /^Error: not readable as DICOM: /);
});
