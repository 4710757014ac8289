// What the demo viewer reads from one DICOM file, with no DOM: its header
// fields (text decoded with the file's character sets), each frame's rescale
// and window, and, for a damaged file, a sentence that says what is missing.
// The workstation page loads it as a script (window.DicomRead, after
// dicom-parser and dicom-view.js); node requires it.
"use strict";
(function (root, factory) {
  if (typeof module === "object" && module.exports) {
    module.exports = factory(require("../node_modules/dicom-parser/dist/dicomParser.min.js"), require("./dicom-view.js"));
  } else {
    root.DicomRead = factory(root.dicomParser, root.DicomView);
  }
})(typeof self !== "undefined" ? self : this, function (dicomParser, DicomView) {
  const kTransferSyntaxes = {
    "1.2.840.10008.1.2": ["Implicit VR Little Endian", true],
    "1.2.840.10008.1.2.1": ["Explicit VR Little Endian", true],
    "1.2.840.10008.1.2.2": ["Explicit VR Big Endian", true],
    "1.2.840.10008.1.2.1.99": ["Deflated Explicit VR Little Endian", true],
    "1.2.840.10008.1.2.4.50": ["JPEG Baseline (Process 1)", false],
    "1.2.840.10008.1.2.4.51": ["JPEG Extended (Process 2 & 4)", false],
    "1.2.840.10008.1.2.4.57": ["JPEG Lossless, Non-Hierarchical (Process 14)", false],
    "1.2.840.10008.1.2.4.70": ["JPEG Lossless, Non-Hierarchical, First-Order Prediction (Process 14 [Selection Value 1])", false],
    "1.2.840.10008.1.2.4.80": ["JPEG-LS Lossless Image Compression", false],
    "1.2.840.10008.1.2.4.81": ["JPEG-LS Lossy (Near-Lossless) Image Compression", false],
    "1.2.840.10008.1.2.4.90": ["JPEG 2000 Image Compression (Lossless Only)", false],
    "1.2.840.10008.1.2.4.91": ["JPEG 2000 Image Compression", false],
    "1.2.840.10008.1.2.5": ["RLE Lossless", false],
  };

  const errorText = (error) => (typeof error === "string" ? error : String((error && error.message) || error));

  // ---- character sets ----
  //
  // Each defined term of Specific Character Set (0008,0005) and what it puts
  // in G0 (bytes below 0x80) and G1 (bytes from 0x80): `g1` is a TextDecoder
  // label, or one of the double-byte sets below; `escape` is the sequence
  // that designates the term's set within a value (ISO 2022 terms only).
  // Terms without code extensions decode the whole value with `whole`.
  const kTerms = {
    "": { g0: "ascii" },
    "ISO_IR 6": { g0: "ascii" },
    "ISO 2022 IR 6": { g0: "ascii", escape: "\x1b(B" },
    "ISO_IR 192": { whole: "utf-8" },
    "GB18030": { whole: "gb18030" },
    "GBK": { whole: "gbk" },
    "ISO_IR 13": { whole: "shift_jis" },
    "ISO 2022 IR 13": { g0: "ascii", g1: "shift_jis", escape: "\x1b)I", g0escape: "\x1b(J" },
    "ISO 2022 IR 87": { g0: "jis-x-0208", escape: "\x1b$B" },
    "ISO 2022 IR 159": { g0: "jis-x-0212", escape: "\x1b$(D" },
    "ISO 2022 IR 149": { g1: "euc-kr", escape: "\x1b$)C" },
    "ISO 2022 IR 58": { g1: "gbk", escape: "\x1b$)A" },
  };
  // The single-byte sets: ISO_IR n, and ISO 2022 IR n with its G1 escape.
  for (const [number, label, final] of [
    [100, "iso-8859-1", "A"], [101, "iso-8859-2", "B"], [109, "iso-8859-3", "C"], [110, "iso-8859-4", "D"],
    [144, "iso-8859-5", "L"], [127, "iso-8859-6", "G"], [126, "iso-8859-7", "F"], [138, "iso-8859-8", "H"],
    [148, "iso-8859-9", "M"], [203, "iso-8859-15", "b"], [166, "windows-874", "T"],
  ]) {
    kTerms["ISO_IR " + number] = { g0: "ascii", g1: label };
    kTerms["ISO 2022 IR " + number] = { g0: "ascii", g1: label, escape: "\x1b-" + final };
  }

  const decoders = new Map();
  const decoderFor = (label) => {
    if (!decoders.has(label)) decoders.set(label, new TextDecoder(label));
    return decoders.get(label);
  };

  // Bytes of one run in one set, made into text. JIS X 0208 and 0212 come
  // 7-bit in ISO 2022; EUC-JP holds the same characters with the high bit set.
  function decodeRun(set, bytes) {
    if (!bytes.length) return "";
    if (set === "jis-x-0208") return decoderFor("euc-jp").decode(bytes.map((b) => b | 0x80));
    if (set === "jis-x-0212") {
      const euc = new Uint8Array((bytes.length >> 1) * 3);
      for (let i = 0, o = 0; i + 1 < bytes.length; i += 2) {
        euc[o++] = 0x8f;
        euc[o++] = bytes[i] | 0x80;
        euc[o++] = bytes[i + 1] | 0x80;
      }
      return decoderFor("euc-jp").decode(euc);
    }
    return decoderFor(set === "ascii" ? "windows-1252" : set).decode(bytes);
  }

  // The decoder of a data set's text: its (0008,0005) values, unknown terms
  // read as the default repertoire. `personName` also resets the sets at "^"
  // and "=", where each name component (group) starts afresh.
  function textDecoder(charsetValue) {
    const values = String(charsetValue || "").split("\\").map((v) => v.trim());
    const terms = values.map((v) => kTerms[v] || kTerms[""]);
    const first = terms[0];
    if (first.whole) {
      const decoder = decoderFor(first.whole);
      return (bytes) => decoder.decode(bytes);
    }
    // Escapes of the terms given, and nothing else, switch sets.
    const escapes = [];
    for (const term of terms) {
      if (term.escape) escapes.push([term.escape, term.g0 && term.g0 !== "ascii" ? { g0: term.g0 } : term.g1 ? { g1: term.g1 } : { g0: "ascii" }]);
      if (term.g0escape) escapes.push([term.g0escape, { g0: "ascii" }]);
    }
    if (terms.some((t) => t.escape)) escapes.push(["\x1b(B", { g0: "ascii" }]);
    const initial = { g0: first.g0 || "ascii", g1: first.g1 || "windows-1252" };
    return (bytes, personName = false) => {
      let g0 = initial.g0;
      let g1 = initial.g1;
      let out = "";
      let run = [];
      let runSet = null;
      const flush = () => {
        out += decodeRun(runSet, Uint8Array.from(run));
        run = [];
      };
      const put = (set, ...values) => {
        if (set !== runSet) {
          flush();
          runSet = set;
        }
        run.push(...values);
      };
      for (let i = 0; i < bytes.length;) {
        const b = bytes[i];
        if (b === 0x1b) {
          const found = escapes.find(([seq]) => [...seq].every((c, k) => bytes[i + k] === c.charCodeAt(0)));
          if (found) {
            if (found[1].g0) g0 = found[1].g0;
            if (found[1].g1) g1 = found[1].g1;
            i += found[0].length;
          } else {
            // An escape of a set the data set does not name is dropped whole:
            // ESC, its intermediate bytes (0x20-0x2F), its final byte.
            for (i++; i < bytes.length && bytes[i] >= 0x20 && bytes[i] <= 0x2f; i++);
            i++;
          }
          continue;
        }
        if (b < 0x80 && (g0 === "jis-x-0208" || g0 === "jis-x-0212") && b > 0x20) {
          put(g0, b, bytes[i + 1] ?? 0x21);
          i += 2;
          continue;
        }
        const doubleG1 = g1 === "euc-kr" || g1 === "gbk";
        if (b >= 0x80) {
          if (doubleG1) {
            put(g1, b, bytes[i + 1] ?? 0xa1);
            i += 2;
          } else {
            put(g1, b);
            i++;
          }
          continue;
        }
        put("ascii", b);
        i++;
        // Control characters and delimiters bring back the initial sets.
        if (b === 0x0a || b === 0x0c || b === 0x0d || b === 0x09 || b === 0x5c || (personName && (b === 0x5e || b === 0x3d))) {
          g0 = initial.g0;
          g1 = initial.g1;
        }
      }
      flush();
      return out;
    };
  }

  // Text of an element, decoded with the data set's character sets; trailing
  // blanks and NULs are padding.
  function text(dataSet, tag, decode) {
    const element = dataSet.elements[tag];
    if (!element || !element.length) return "";
    const raw = dataSet.byteArray.subarray(element.dataOffset, element.dataOffset + element.length);
    const name = element.vr === "PN" || tag === "x00100010";
    const value = decode(raw, name).replace(/[\s\0]+$/, "").replace(/^\s+/, "");
    // Empty trailing component groups of a name are padding too.
    return name ? value.replace(/=+$/, "") : value;
  }

  // ---- per-frame values ----

  const itemOf = (dataSet, tag, index = 0) => {
    const element = dataSet && dataSet.elements[tag];
    return element && element.items && element.items[index] ? element.items[index].dataSet : undefined;
  };
  const numbers = (dataSet, tags) => tags.map((tag) => (dataSet && dataSet.elements[tag] ? dataSet.floatString(tag) : undefined));

  // A frame's rescale and window. Enhanced images keep them per frame, in
  // functional groups: the frame's own groups first, then the shared ones,
  // then the top level (where every other image keeps them).
  function frameParameters(dataSet, frame) {
    const groups = [itemOf(dataSet, "x52009230", frame), itemOf(dataSet, "x52009229")];
    const pick = (macro, tags) => {
      for (const holder of [...groups.map((group) => itemOf(group, macro)), dataSet]) {
        const values = numbers(holder, tags);
        if (values.some((v) => Number.isFinite(v))) return values;
      }
      return [undefined, undefined];
    };
    const [intercept, slope] = pick("x00289145", ["x00281052", "x00281053"]);
    const [centre, width] = pick("x00289132", ["x00281050", "x00281051"]);
    return {
      slope: Number.isFinite(slope) ? slope : 1,
      intercept: Number.isFinite(intercept) ? intercept : 0,
      centre,
      width,
    };
  }

  // ---- damaged files ----

  const hex4 = (n) => n.toString(16).toUpperCase().padStart(4, "0");

  // What is missing when the parser stopped inside `dataSet` (the elements it
  // read before): the element after the last one read, and how many of its
  // bytes the file still holds.
  function damageSentence(bytes, dataSet, syntax) {
    const sentence = (group, number, there, length) => {
      const what = group === 0x7fe0 && number === 0x0010 ? "pixel bytes" : `bytes of element (${hex4(group)},${hex4(number)})`;
      return `The file ends inside its data: ${there} of ${length} ${what} are there.`;
    };
    let end = 132;
    for (const element of Object.values(dataSet ? dataSet.elements : {})) {
      if (!Number.isFinite(element.dataOffset) || !Number.isFinite(element.length) || element.length < 0) continue;
      // The parser may keep the element it stopped in, with the length it claims.
      if (element.dataOffset + element.length > bytes.length) {
        const tag = Number.parseInt(element.tag.slice(1), 16);
        return sentence(Math.floor(tag / 0x10000), tag % 0x10000, Math.max(0, bytes.length - element.dataOffset), element.length);
      }
      end = Math.max(end, element.dataOffset + element.length);
    }
    const explicit = syntax !== "1.2.840.10008.1.2";
    const little = syntax !== "1.2.840.10008.1.2.2";
    const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    if (end + 8 <= bytes.length) {
      const group = view.getUint16(end, little);
      const number = view.getUint16(end + 2, little);
      let length;
      let start;
      const vr = String.fromCharCode(bytes[end + 4], bytes[end + 5]);
      if (!explicit) {
        length = view.getUint32(end + 4, little);
        start = end + 8;
      } else if (["OB", "OD", "OF", "OL", "OW", "SQ", "UC", "UN", "UR", "UT", "OV", "SV", "UV"].includes(vr)) {
        length = end + 12 <= bytes.length ? view.getUint32(end + 8, little) : undefined;
        start = end + 12;
      } else {
        length = view.getUint16(end + 6, little);
        start = end + 8;
      }
      const there = Math.max(0, bytes.length - start);
      if (length !== undefined && length !== 0xffffffff && there < length) return sentence(group, number, there, length);
    }
    return `The file is damaged: it can be read only up to byte ${end} of ${bytes.length}.`;
  }

  // ---- one file ----

  // The transfer syntax from the file's meta header alone (a damaged file's
  // partial data set lacks it).
  function metaSyntax(bytes) {
    try {
      return dicomParser.readPart10Header(bytes).string("x00020010") || "";
    } catch {
      return "";
    }
  }

  // A deflated file's data set, inflated by the engine: the meta header as it
  // is, then the inflated rest. Writers may pad the deflated stream, and the
  // engine fails on bytes after its end, dropping the output of the write
  // that held them: the last bytes go in one at a time, so all the output
  // comes before the failure. Parsing then tells whether it is whole.
  async function inflated(bytes, position) {
    const inflater = new DecompressionStream("deflate-raw");
    const writer = inflater.writable.getWriter();
    const reader = inflater.readable.getReader();
    const data = bytes.subarray(position);
    const split = Math.max(0, data.length - 64);
    const pieces = [data.subarray(0, split), ...Array.from(data.subarray(split), (b) => Uint8Array.of(b))];
    const writing = (async () => {
      for (const piece of pieces) await writer.write(piece);
      await writer.close();
    })().catch(() => {});
    const chunks = [];
    let length = position;
    try {
      for (let chunk = await reader.read(); !chunk.done; chunk = await reader.read()) {
        chunks.push(chunk.value);
        length += chunk.value.length;
      }
    } catch (error) {
      if (!chunks.length) throw error;
    }
    await writing;
    const whole = new Uint8Array(length);
    whole.set(bytes.subarray(0, position));
    let at = position;
    for (const chunk of chunks) {
      whole.set(chunk, at);
      at += chunk.length;
    }
    return whole;
  }

  // The data set, or {damaged, dataSet} when the parser stopped inside the
  // file with some elements read.
  function parse(bytes, inflater) {
    try {
      return { dataSet: dicomParser.parseDicom(bytes, { inflater }) };
    } catch (error) {
      if (error && error.inflateAt !== undefined) throw error;
      const detail = errorText((error && error.exception) || error);
      const partial = error && error.dataSet;
      if (!partial || !Object.keys(partial.elements).some((tag) => !tag.startsWith("x0002")))
        throw new Error("not readable as DICOM: " + detail);
      return { dataSet: partial, damaged: detail };
    }
  }

  // One file's header fields and, when the demo can draw it, its frames'
  // layout and values. Throws an Error whose message says why the file is
  // not DICOM.
  async function readDicom(bytes) {
    const marker = bytes.length >= 132 && String.fromCharCode(...bytes.subarray(128, 132)) === "DICM";
    if (!marker) throw new Error("not a DICOM file (no DICM marker at byte 128)");
    let parsed;
    try {
      parsed = parse(bytes, (_, position) => { throw { inflateAt: position }; });
    } catch (error) {
      if (error.inflateAt === undefined) throw error;
      let whole;
      try {
        whole = await inflated(bytes, error.inflateAt);
      } catch (inflateError) {
        throw new Error("not readable as DICOM: its deflated data set does not inflate (" + errorText(inflateError) + ")");
      }
      parsed = parse(bytes, () => whole);
    }
    const { dataSet } = parsed;
    const decode = textDecoder(dataSet.string("x00080005"));
    const uid = (dataSet.string("x00020010") || metaSyntax(bytes)).replace(/\0/g, "").trim();
    const [syntaxName, native] = kTransferSyntaxes[uid] || ["", false];
    const rows = dataSet.uint16("x00280010") || 0;
    const columns = dataSet.uint16("x00280011") || 0;
    const file = {
      fields: {
        patient: text(dataSet, "x00100010", decode),
        study: text(dataSet, "x00081030", decode),
        modality: text(dataSet, "x00080060", decode),
        size: rows + " \u00d7 " + columns,
        "transfer-syntax": syntaxName ? syntaxName + " (" + uid + ")" : uid,
      },
      series: (dataSet.string("x0020000e") || "").trim(),
      seriesDescription: text(dataSet, "x0008103e", decode),
      instanceNumber: dataSet.intString("x00200013"),
      rows,
      columns,
      frames: Math.max(1, dataSet.intString("x00280008") || 1),
      notDrawn: "",
    };
    if (parsed.damaged) {
      file.damaged = damageSentence(dataSet.byteArray, dataSet, uid) + " (" + parsed.damaged + ")";
      file.notDrawn = file.damaged;
      return file;
    }
    const pixels = dataSet.elements.x7fe00010;
    const photometric = (dataSet.string("x00280004") || "").trim();
    const bitsAllocated = dataSet.uint16("x00280100");
    if (!pixels || !rows || !columns) {
      file.notDrawn = "This file holds no image.";
    } else if (!native || pixels.encapsulatedPixelData) {
      file.notDrawn = "Not drawn by the demo: " + (syntaxName || uid || "its transfer syntax") +
                      " is compressed, and the demo draws uncompressed images only.";
    } else if ((dataSet.uint16("x00280002") || 1) !== 1 || !/^MONOCHROME[12]$/.test(photometric)) {
      file.notDrawn = "Not drawn by the demo: " + (photometric || "colour") + " images are not drawn, only greyscale ones.";
    } else if (bitsAllocated !== 8 && bitsAllocated !== 16 && bitsAllocated !== 32) {
      file.notDrawn = "Not drawn by the demo: " + bitsAllocated + "-bit samples are not drawn, only 8-, 16- and 32-bit ones.";
    } else {
      const frameBytes = rows * columns * (bitsAllocated / 8);
      if (pixels.length < frameBytes * file.frames) {
        file.notDrawn = "The pixel data holds " + pixels.length + " bytes where " + rows + " \u00d7 " + columns +
                        " \u00d7 " + file.frames + " frames need " + frameBytes * file.frames + ".";
      } else {
        const layout = {
          bitsAllocated,
          bitsStored: dataSet.uint16("x00280101") || bitsAllocated,
          highBit: dataSet.uint16("x00280102"),
          pixelRepresentation: dataSet.uint16("x00280103") || 0,
          littleEndian: uid !== "1.2.840.10008.1.2.2",
        };
        const parameters = Array.from({ length: file.frames }, (_, f) => frameParameters(dataSet, f));
        const offset = pixels.dataOffset;
        const data = dataSet.byteArray;  // the inflated one for a deflated file
        const frameSamples = (frame) => data.subarray(offset + frame * frameBytes, offset + (frame + 1) * frameBytes);
        file.frameValues = (frame) =>
          DicomView.modalityValues(frameSamples(frame), rows * columns, layout, parameters[frame].slope,
                                   parameters[frame].intercept);
        // The value range is one more pass over every sample of every frame.
        // A stack's files name their windows as a rule, so it is taken only
        // when something asks: a frame without a window of its own, or the
        // user's first drag on the image.
        let range = null;
        Object.defineProperty(file, "range", {
          enumerable: true,
          get() {
            if (range) return range;
            let min = Infinity;
            let max = -Infinity;
            for (let f = 0; f < file.frames; f++) {
              const r = DicomView.modalityRange(frameSamples(f), rows * columns, layout, parameters[f].slope,
                                                parameters[f].intercept);
              min = Math.min(min, r.min);
              max = Math.max(max, r.max);
            }
            range = { min, max };
            return range;
          },
        });
        file.windows = parameters.map((p) => DicomView.chooseWindow(p.centre, p.width, () => file.range));
        file.invert = photometric === "MONOCHROME1";
      }
    }
    return file;
  }

  return { readDicom, textDecoder, frameParameters, damageSentence };
});
