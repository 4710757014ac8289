// The demo viewer's pixel arithmetic (demo/backend/public/dicom-view.js):
// how stored samples are read, and the linear window of the DICOM standard.
"use strict";

const assert = require("node:assert/strict");
const path = require("node:path");
const { test } = require("node:test");

const view = require(path.resolve(__dirname, "../../demo/backend/public/dicom-view.js"));

const LE = true;
const BE = false;

test("stored samples become modality values", () => {
  const cases = [
    // bytes, layout, slope, intercept, values
    [[0, 0x7f, 0x80, 0xff], { bitsAllocated: 8, pixelRepresentation: 0, littleEndian: LE }, 1, 0, [0, 127, 128, 255]],
    [[0, 0x7f, 0x80, 0xff], { bitsAllocated: 8, pixelRepresentation: 1, littleEndian: LE }, 1, 0, [0, 127, -128, -1]],
    [[0xff, 0xff, 0x00, 0x80], { bitsAllocated: 16, pixelRepresentation: 0, littleEndian: LE }, 1, 0, [65535, 32768]],
    [[0xff, 0xff, 0x00, 0x80], { bitsAllocated: 16, pixelRepresentation: 1, littleEndian: LE }, 1, 0, [-1, -32768]],
    [[0x80, 0x00, 0x12, 0x34], { bitsAllocated: 16, pixelRepresentation: 1, littleEndian: BE }, 1, 0, [-32768, 0x1234]],
    // 12 of 16 bits: the top four may carry an overlay and are not the value.
    [[0xff, 0xf7, 0x00, 0xf8], { bitsAllocated: 16, bitsStored: 12, highBit: 11, pixelRepresentation: 0, littleEndian: LE }, 1, 0, [2047, 2048]],
    [[0xff, 0xf7, 0x00, 0xf8], { bitsAllocated: 16, bitsStored: 12, highBit: 11, pixelRepresentation: 1, littleEndian: LE }, 1, 0, [2047, -2048]],
    [[1, 0, 0, 0x80], { bitsAllocated: 32, pixelRepresentation: 0, littleEndian: LE }, 1, 0, [2 ** 31 + 1]],
    [[1, 0, 0, 0x80], { bitsAllocated: 32, pixelRepresentation: 1, littleEndian: LE }, 1, 0, [1 - 2 ** 31]],
    [[0x18, 0xfc, 0xe8, 0x03], { bitsAllocated: 16, pixelRepresentation: 1, littleEndian: LE }, 1, -1024, [-2024, -24]],
    [[10, 20], { bitsAllocated: 8, pixelRepresentation: 0, littleEndian: LE }, 0.5, 100, [105, 110]],
    [[10, 20, 15], { bitsAllocated: 8, pixelRepresentation: 0, littleEndian: LE }, -2, 5, [-15, -35, -25]],
    [[0x01, 0x00, 0xff, 0x0f], { bitsAllocated: 16, bitsStored: 12, highBit: 11, pixelRepresentation: 0, littleEndian: BE }, 1, 0, [0x100, 0xf0f]],
  ];
  for (const [bytes, layout, slope, intercept, values] of cases) {
    const count = values.length;
    const what = JSON.stringify({ bytes, layout, slope, intercept });
    assert.deepEqual([...view.modalityValues(new Uint8Array(bytes), count, layout, slope, intercept)], values, what);
    // The range read without keeping the values is the range of the values.
    assert.deepEqual(view.modalityRange(new Uint8Array(bytes), count, layout, slope, intercept),
                     { min: Math.min(...values), max: Math.max(...values) }, what);
  }
  assert.deepEqual(view.modalityRange(new Uint8Array(0), 0, { bitsAllocated: 8, littleEndian: LE }),
                   { min: Infinity, max: -Infinity });
  assert.throws(() => view.modalityRange(new Uint8Array(3), 2, { bitsAllocated: 16, littleEndian: LE }), /holds 3 bytes where 4/);
  assert.throws(() => view.modalityValues(new Uint8Array(3), 2, { bitsAllocated: 16, littleEndian: LE }), /holds 3 bytes where 4/);
  assert.throws(() => view.modalityValues(new Uint8Array(2), 2, { bitsAllocated: 1, littleEndian: LE }), /1-bit/);
});

test("the linear window maps the centre to mid-grey and holds its edges", () => {
  // centre 40, width 400: black at or below -160, white above 239.
  const cases = [
    [-1000, 0], [-160, 0], [-159, 1], [40, 128], [239, 255], [239.5, 255], [240, 255], [3000, 255],
  ];
  for (const [value, grey] of cases) assert.equal(view.windowLevel(value, 40, 400), grey, `value ${value}`);
  // Width 1 is a threshold at the centre.
  assert.deepEqual([99, 99.5, 99.6, 100].map((v) => view.windowLevel(v, 100, 1)), [0, 0, 255, 255]);
});

test("a file without a usable window gets the one spanning its values", () => {
  for (const range of [{ min: -1024, max: 3071 }, { min: 0, max: 255 }, { min: 795000, max: 1254000 }, { min: 7, max: 7 }]) {
    for (const [centre, width] of [[undefined, undefined], [40, undefined], [40, 0.5], [NaN, 400]]) {
      const window = view.chooseWindow(centre, width, range);
      assert.equal(window.fromFile, false);
      assert.equal(view.windowLevel(range.min, window.centre, window.width), 0);
      if (range.max > range.min) assert.equal(view.windowLevel(range.max, window.centre, window.width), 255);
    }
  }
  assert.deepEqual(view.chooseWindow(40, 400, { min: 0, max: 1 }), { centre: 40, width: 400, fromFile: true });
  // A range given by a function is asked for only when the file has no usable window.
  const unasked = () => assert.fail("the range was taken though the file names a window");
  assert.deepEqual(view.chooseWindow(40, 400, unasked), { centre: 40, width: 400, fromFile: true });
  assert.deepEqual(view.chooseWindow(undefined, undefined, () => ({ min: 0, max: 255 })),
                   { centre: 128, width: 256, fromFile: false });
});

test("rendering writes opaque grey, inverted for MONOCHROME1", () => {
  const values = Float64Array.from([-160, 40, 240]);
  const rgba = new Uint8ClampedArray(12);
  view.render(values, { centre: 40, width: 400 }, false, rgba);
  assert.deepEqual([...rgba], [0, 0, 0, 255, 128, 128, 128, 255, 255, 255, 255, 255]);
  view.render(values, { centre: 40, width: 400 }, true, rgba);
  assert.deepEqual([...rgba], [255, 255, 255, 255, 127, 127, 127, 255, 0, 0, 0, 255]);
});

test("a drag means the same visible change on MONOCHROME2 and inverted MONOCHROME1 images", () => {
  const range = { min: 0, max: 2560 };
  const start = { centre: 40, width: 400, fromFile: true };
  const grey = (window, invert) => {
    const rgba = new Uint8ClampedArray(4);
    view.render(Float64Array.of(40), window, invert, rgba);
    return rgba[0];
  };
  for (const invert of [false, true]) {
    const before = grey(start, invert);
    // dx, dy, how the grey of a value inside the window moves
    for (const [dx, dy, change] of [[0, 10, "darker"], [0, -10, "brighter"]]) {
      const after = grey(view.dragWindow(start, dx, dy, range, invert), invert);
      assert.equal(change === "darker" ? after < before : after > before, true,
                   `invert ${invert}, dy ${dy}: ${before} -> ${after}`);
    }
    // Right widens the window, and it stays at least 1 wide.
    assert.equal(view.dragWindow(start, 10, 0, range, invert).width, 500);
    assert.equal(view.dragWindow(start, 10, 0, range, invert).centre, 40);
    assert.equal(view.dragWindow(start, -1000, 0, range, invert).width, 1);
  }
});

test("files arriving in any order build the stack in instance order around the slice on screen", () => {
  // Dropped in this order: ties keep it, files without a usable number go last.
  const files = [
    { name: "a", instanceNumber: 10, frames: 1 },
    { name: "b", instanceNumber: 6, frames: 1 },
    { name: "c", instanceNumber: undefined, frames: 1 },
    { name: "d", instanceNumber: 9, frames: 3 },
    { name: "e", instanceNumber: 6, frames: 1 },
    { name: "f", instanceNumber: NaN, frames: 1 },
    { name: "g", instanceNumber: -2, frames: 1 },
  ].map((file, dropped) => ({ ...file, dropped }));
  const whole = ["g", "b", "e", "d0", "d1", "d2", "a", "c", "f"];
  const label = (slice) => slice.file.name + (slice.file.frames > 1 ? slice.frame : "");
  const permutations = (list) =>
    list.length < 2 ? [list] : list.flatMap((x, i) => permutations([...list.slice(0, i), ...list.slice(i + 1)]).map((p) => [x, ...p]));

  for (const arrival of permutations(files)) {
    const order = arrival.map((f) => f.name).join("");
    const stack = [];
    let shown = -1;
    let onScreen = null;
    for (const [n, file] of arrival.entries()) {
      const slices = Array.from({ length: file.frames }, (_, frame) => ({ file, frame }));
      shown = view.insertSlices(stack, shown, slices);
      // The first arrival is put on screen; from then on it stays there.
      if (!onScreen) [onScreen, shown] = [slices[0], stack.indexOf(slices[0])];
      assert.equal(stack[shown], onScreen, order);
      const arrived = new Set(arrival.slice(0, n + 1).map((f) => f.name));
      assert.deepEqual(stack.map(label), whole.filter((l) => arrived.has(l[0])), order);
    }
  }
  assert.equal(view.insertSlices([], -1, [{ file: files[0], frame: 0 }]), -1);
  assert.equal(view.insertSlices([], 3, []), 3);
});
