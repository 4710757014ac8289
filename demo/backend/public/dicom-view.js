// The demo viewer's pixel arithmetic, with no DOM and no DICOM parsing: the
// workstation page loads it as a script (window.DicomView), node requires it.
//
// A stored sample becomes a displayed grey level in two steps:
//   modality value  v = stored * RescaleSlope + RescaleIntercept
//   linear window   y = ((v - (c - 0.5)) / (w - 1) + 0.5) * 255, held to [0, 255]
//                   (0 when v <= c - 0.5 - (w - 1) / 2, 255 when v > c - 0.5 + (w - 1) / 2),
// rounded to the nearest integer; MONOCHROME1 shows 255 - y. A file without a
// usable window (no centre, or a width below 1) gets the one that spans its
// modality values exactly: c = (min + max + 1) / 2, w = max - min + 1, so the
// smallest value is black and the largest white.
"use strict";
(function (root, factory) {
  if (typeof module === "object" && module.exports) module.exports = factory();
  else root.DicomView = factory();
})(typeof self !== "undefined" ? self : this, function () {
  // How a frame's samples lie in the file.
  //   bitsAllocated 8, 16 or 32; bitsStored <= bitsAllocated; highBit is
  //   bitsStored - 1 in as good as every file (the stored bits are taken
  //   from highBit down); pixelRepresentation 0 unsigned, 1 two's complement;
  //   littleEndian.
  function sampleReader(bytes, layout) {
    const { bitsAllocated, pixelRepresentation, littleEndian } = layout;
    const size = bitsAllocated / 8;
    if (size !== 1 && size !== 2 && size !== 4) throw new Error(`${bitsAllocated}-bit samples are not drawn by the demo`);
    const stored = Math.min(Math.max(layout.bitsStored || bitsAllocated, 1), bitsAllocated);
    const shift = Math.max(0, Math.min((layout.highBit ?? stored - 1) + 1 - stored, bitsAllocated - stored));
    const signed = pixelRepresentation === 1;
    const span = 2 ** stored;
    const word = [
      null,
      (i) => bytes[i],
      littleEndian ? (i) => bytes[2 * i] | (bytes[2 * i + 1] << 8) : (i) => (bytes[2 * i] << 8) | bytes[2 * i + 1],
      null,
      littleEndian
        ? (i) => (bytes[4 * i] | (bytes[4 * i + 1] << 8) | (bytes[4 * i + 2] << 16) | (bytes[4 * i + 3] << 24)) >>> 0
        : (i) => ((bytes[4 * i] << 24) | (bytes[4 * i + 1] << 16) | (bytes[4 * i + 2] << 8) | bytes[4 * i + 3]) >>> 0,
    ][size];
    // Bits above the stored ones may hold overlays in old files: they are
    // dropped. 8- and 16-bit words fit JS's bit operators; 32-bit ones take
    // plain arithmetic, since they do not fit them as unsigned numbers.
    const half = span / 2;
    if (size < 4) {
      const mask = span - 1;
      if (!signed) return (i) => (word(i) >> shift) & mask;
      return (i) => {
        const v = (word(i) >> shift) & mask;
        return v >= half ? v - span : v;
      };
    }
    const divisor = 2 ** shift;
    return (i) => {
      const v = Math.floor(word(i) / divisor) % span;
      return signed && v >= half ? v - span : v;
    };
  }

  // The modality values of `count` samples starting at `bytes` (a Uint8Array
  // whose first byte is the first sample's), as a Float64Array.
  function modalityValues(bytes, count, layout, slope = 1, intercept = 0) {
    const read = checkedReader(bytes, count, layout);
    const out = new Float64Array(count);
    for (let i = 0; i < count; i++) out[i] = read(i) * slope + intercept;
    return out;
  }

  function checkedReader(bytes, count, layout) {
    const read = sampleReader(bytes, layout);
    const needed = count * (layout.bitsAllocated / 8);
    if (bytes.length < needed) throw new Error(`the pixel data holds ${bytes.length} bytes where ${needed} are needed`);
    return read;
  }

  // valueRange(modalityValues(...)) without keeping the values: every slice
  // of a stack is ranged as it arrives, and only the one on screen is drawn.
  // The rescale is monotonic (also as rounded), so the extreme values come
  // from the extreme stored samples, swapped by a negative slope.
  function modalityRange(bytes, count, layout, slope = 1, intercept = 0) {
    if (count === 0 || !Number.isFinite(slope) || !Number.isFinite(intercept))
      return valueRange(modalityValues(bytes, count, layout, slope, intercept));
    const read = checkedReader(bytes, count, layout);
    let low = Infinity;
    let high = -Infinity;
    for (let i = 0; i < count; i++) {
      const stored = read(i);
      if (stored < low) low = stored;
      if (stored > high) high = stored;
    }
    const a = low * slope + intercept;
    const b = high * slope + intercept;
    return a <= b ? { min: a, max: b } : { min: b, max: a };
  }

  function valueRange(values) {
    let min = Infinity;
    let max = -Infinity;
    for (const v of values) {
      if (v < min) min = v;
      if (v > max) max = v;
    }
    return { min, max };
  }

  // The file's window when it has a usable one, else the one spanning the
  // value range [min, max]: given, or a function that gives it, asked only
  // then (the range costs a pass over every sample).
  function chooseWindow(centre, width, rangeOrGetter) {
    if (Number.isFinite(centre) && Number.isFinite(width) && width >= 1) return { centre, width, fromFile: true };
    const range = typeof rangeOrGetter === "function" ? rangeOrGetter() : rangeOrGetter;
    return { centre: (range.min + range.max + 1) / 2, width: range.max - range.min + 1, fromFile: false };
  }

  function windowLevel(v, centre, width) {
    const w = Math.max(width, 1);
    const c = centre - 0.5;
    if (v <= c - (w - 1) / 2) return 0;
    if (v > c + (w - 1) / 2) return 255;
    return Math.round(((v - c) / (w - 1) + 0.5) * 255);
  }

  // Grey levels of `values` into `rgba` (4 bytes a pixel, opaque).
  function render(values, window, invert, rgba) {
    for (let i = 0; i < values.length; i++) {
      const y = windowLevel(values[i], window.centre, window.width);
      const g = invert ? 255 - y : y;
      rgba[4 * i] = rgba[4 * i + 1] = rgba[4 * i + 2] = g;
      rgba[4 * i + 3] = 255;
    }
    return rgba;
  }

  // Dragging by (dx, dy) screen pixels: right widens the window (less
  // contrast), down darkens the image and up brightens it, on MONOCHROME2 and
  // on inverted MONOCHROME1 images alike: down raises the centre of a
  // MONOCHROME2 window and lowers that of a MONOCHROME1 one. One pixel moves
  // either by a 256th of the image's value range, so a drag across the view
  // covers the whole range.
  function dragWindow(window, dx, dy, range, invert = false) {
    const step = Math.max((range.max - range.min) / 256, 1 / 64);
    return {
      centre: window.centre + (invert ? -dy : dy) * step,
      width: Math.max(1, window.width + dx * step),
      fromFile: window.fromFile,
    };
  }

  // Files dropped together form one stack: in instance-number order, files
  // without a number (or with one that does not parse) after the numbered
  // ones, and files that tie in the order they were dropped. They arrive in
  // any order, so each file's slices are put where that order places them
  // among those already there, and whatever slice is on screen stays on
  // screen: the user is not moved by slices arriving before it.
  //   stack   slices ({file, frame}) in that order; file.instanceNumber and
  //           file.dropped, the file's place in the drop
  //   shown   the index in `stack` of the slice on screen, -1 for none
  //   slices  one arriving file's slices, in frame order
  // Returns the index of the slice on screen once they are in.
  function insertSlices(stack, shown, slices) {
    if (!slices.length) return shown;
    const key = (file) => [Number.isFinite(file.instanceNumber) ? file.instanceNumber : Infinity, file.dropped];
    const [number, dropped] = key(slices[0].file);
    let at = stack.length;
    // Files mostly arrive in order: the place is near the end.
    for (; at > 0; at--) {
      const [n, d] = key(stack[at - 1].file);
      if (n < number || (n === number && d < dropped)) break;
    }
    stack.splice(at, 0, ...slices);
    return shown >= at ? shown + slices.length : shown;
  }

  return { modalityValues, modalityRange, valueRange, chooseWindow, windowLevel, render, dragWindow, insertSlices };
});
