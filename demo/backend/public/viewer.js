// The demo workstation's viewer: files dropped on the window are read through
// the desktop shell, parsed with dicom-parser (window.dicomParser) and shown
// as one stack of slices, ordered by instance number, that the mouse wheel
// scrolls through; dragging on the image sets the window (DicomView).
//
// The page calls DemoViewer.attach(elements) once and DemoViewer.open(shell,
// paths) for each drop. The first file of a drop that can be drawn is shown
// as soon as it is read, and the stack grows around it as the rest arrive.
"use strict";
(function () {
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
  const kReadsInFlight = 4;

  const errorText = (error) => (typeof error === "string" ? error : String((error && error.message) || error));
  const baseName = (path) => path.slice(path.lastIndexOf("/") + 1) || path;

  // The bytes of one file: velmora.readFile where the shell has it, else the
  // command's array of numbers.
  async function readBytes(shell, path) {
    if (typeof shell.readFile === "function") {
      const bytes = await shell.readFile(path);
      return bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
    }
    return new Uint8Array(await shell.invoke("read_local_dicom_file", { filePath: path }));
  }

  // Text of an element, decoded with the file's character set where the
  // engine knows it; trailing blanks and NULs are padding.
  function text(dataSet, tag, decoder) {
    const element = dataSet.elements[tag];
    if (!element || !element.length) return "";
    const raw = dataSet.byteArray.subarray(element.dataOffset, element.dataOffset + element.length);
    return decoder.decode(raw).replace(/[\s\0]+$/, "").replace(/^\s+/, "");
  }

  function decoderFor(dataSet) {
    const charset = (dataSet.string("x00080005") || "").split("\\").pop().trim();
    const label = { "ISO_IR 192": "utf-8", "ISO_IR 100": "iso-8859-1", "ISO_IR 101": "iso-8859-2",
                    "ISO_IR 144": "iso-8859-5", "ISO_IR 127": "iso-8859-6", "ISO_IR 126": "iso-8859-7",
                    "ISO_IR 138": "iso-8859-8", "ISO_IR 148": "iso-8859-9", "ISO_IR 13": "shift_jis",
                    "GB18030": "gb18030", "GBK": "gbk" }[charset];
    return new TextDecoder(label || "iso-8859-1");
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

  function parse(bytes, inflater) {
    try {
      return window.dicomParser.parseDicom(bytes, { inflater });
    } catch (error) {
      if (error && error.inflateAt !== undefined) throw error;
      throw new Error("not readable as DICOM: " + errorText(error.exception || error));
    }
  }

  // One file's header fields and, when the demo can draw it, its frames'
  // layout. Throws an Error whose message says why the file is not DICOM.
  async function readDicom(bytes) {
    const marker = bytes.length >= 132 && String.fromCharCode(...bytes.subarray(128, 132)) === "DICM";
    if (!marker) throw new Error("not a DICOM file (no DICM marker at byte 128)");
    let dataSet;
    try {
      dataSet = parse(bytes, (_, position) => { throw { inflateAt: position }; });
    } catch (error) {
      if (error.inflateAt === undefined) throw error;
      let whole;
      try {
        whole = await inflated(bytes, error.inflateAt);
      } catch (inflateError) {
        throw new Error("not readable as DICOM: its deflated data set does not inflate (" + errorText(inflateError) + ")");
      }
      dataSet = parse(bytes, () => whole);
    }
    const decoder = decoderFor(dataSet);
    const uid = (dataSet.string("x00020010") || "").replace(/\0/g, "").trim();
    const [syntaxName, native] = kTransferSyntaxes[uid] || ["", false];
    const rows = dataSet.uint16("x00280010") || 0;
    const columns = dataSet.uint16("x00280011") || 0;
    const file = {
      fields: {
        patient: text(dataSet, "x00100010", decoder),
        study: text(dataSet, "x00081030", decoder),
        modality: text(dataSet, "x00080060", decoder),
        size: rows + " \u00d7 " + columns,
        "transfer-syntax": syntaxName ? syntaxName + " (" + uid + ")" : uid,
      },
      instanceNumber: dataSet.intString("x00200013"),
      rows,
      columns,
      frames: Math.max(1, dataSet.intString("x00280008") || 1),
      notDrawn: "",
    };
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
        const slope = dataSet.floatString("x00281053");
        const intercept = dataSet.floatString("x00281052");
        const offset = pixels.dataOffset;
        const data = dataSet.byteArray;  // the inflated one for a deflated file
        file.frameValues = (frame) =>
          DicomView.modalityValues(data.subarray(offset + frame * frameBytes, offset + (frame + 1) * frameBytes),
                                   rows * columns, layout, Number.isFinite(slope) ? slope : 1,
                                   Number.isFinite(intercept) ? intercept : 0);
        let min = Infinity;
        let max = -Infinity;
        for (let f = 0; f < file.frames; f++) {
          const r = DicomView.valueRange(file.frameValues(f));
          min = Math.min(min, r.min);
          max = Math.max(max, r.max);
        }
        file.range = { min, max };
        file.window = DicomView.chooseWindow(dataSet.floatString("x00281050"), dataSet.floatString("x00281051"), file.range);
        file.invert = photometric === "MONOCHROME1";
      }
    }
    return file;
  }

  // ---- the view ----

  let ui = null;
  let slices = [];       // {file, frame}
  let index = 0;
  let userWindow = null; // set by dragging; then kept for every slice
  let touched = false;   // the user has scrolled or windowed this stack
  let generation = 0;
  let cached = { slice: null, values: null };

  function windowOf(slice) {
    return userWindow || slice.file.window;
  }

  function valuesOf(slice) {
    if (cached.slice !== slice) cached = { slice, values: slice.file.frameValues(slice.frame) };
    return cached.values;
  }

  function fitCanvas() {
    const { canvas, stage } = ui;
    if (canvas.hidden || !canvas.width) return;
    const scale = Math.min((stage.clientWidth - 16) / canvas.width, (stage.clientHeight - 16) / canvas.height);
    canvas.style.width = Math.max(1, Math.floor(canvas.width * scale)) + "px";
    canvas.style.height = Math.max(1, Math.floor(canvas.height * scale)) + "px";
  }

  function draw() {
    const slice = slices[index];
    const { canvas } = ui;
    if (!slice || !slice.file.frameValues) return;
    const file = slice.file;
    if (canvas.width !== file.columns || canvas.height !== file.rows) {
      canvas.width = file.columns;
      canvas.height = file.rows;
    }
    const win = windowOf(slice);
    const context = canvas.getContext("2d");
    const image = context.createImageData(file.columns, file.rows);
    DicomView.render(valuesOf(slice), win, file.invert, image.data);
    context.putImageData(image, 0, 0);
    canvas.dataset.centre = String(win.centre);
    canvas.dataset.width = String(win.width);
    ui.overlay.textContent = "W " + formatNumber(win.width) + "  C " + formatNumber(win.centre) +
                             (userWindow ? "" : win.fromFile ? " (file)" : " (value range)");
  }

  function formatNumber(n) {
    return Number.isInteger(n) ? String(n) : n.toFixed(1);
  }

  // Where the slice on screen stands in the stack; all that changes while
  // slices arrive around it.
  function showPosition() {
    const slice = slices[index];
    const { stage, position } = ui;
    stage.dataset.slice = slices.length ? String(index + 1) : "0";
    stage.dataset.slices = String(slices.length);
    position.textContent = slices.length
      ? "Slice " + (index + 1) + " of " + slices.length + " \u2022 " + baseName(slice.file.path) +
        (slice.file.frames > 1 ? " frame " + (slice.frame + 1) + " of " + slice.file.frames : "")
      : "";
  }

  function show() {
    const slice = slices[index];
    const { canvas, message, fields } = ui;
    showPosition();
    for (const node of fields.querySelectorAll("[data-field]")) {
      node.textContent = slice ? slice.file.fields[node.dataset.field] ?? "" : "";
    }
    const drawable = Boolean(slice && slice.file.frameValues);
    ui.ring.hidden = Boolean(slice);
    canvas.hidden = !drawable;
    ui.overlay.hidden = !drawable;
    message.hidden = !slice || drawable;
    message.textContent = slice && !drawable ? slice.file.notDrawn : "";
    ui.stage.dataset.drawn = drawable ? "yes" : "no";
    if (drawable) {
      draw();
      fitCanvas();
    }
  }

  function step(by) {
    const next = Math.min(Math.max(index + by, 0), slices.length - 1);
    if (next === index || next < 0) return;
    index = next;
    touched = true;
    show();
  }

  function listFiles(results) {
    const list = ui.files;
    list.replaceChildren();
    for (const result of results) {
      const item = document.createElement("li");
      item.dataset.path = result.path;
      if (result.error) {
        item.className = "error";
        item.textContent = result.path + ": " + result.error;
      } else {
        const f = result.file;
        item.textContent = baseName(result.path) + " \u2014 " + result.size.toLocaleString("en-US") + " bytes, " +
                           (f.fields.modality || "no modality") + ", " + f.fields.size +
                           (f.frames > 1 ? ", " + f.frames + " frames" : "") +
                           (f.instanceNumber !== undefined ? ", instance " + f.instanceNumber : "");
      }
      list.append(item);
    }
  }

  const slicesOf = (file) =>
    Array.from({ length: file.frameValues ? file.frames : 1 }, (_, frame) => ({ file, frame }));

  // A new stack takes the screen from the one shown before.
  function replaceStack(stack, shown) {
    slices = stack;
    index = shown;
    userWindow = null;
    touched = false;
    cached = { slice: null, values: null };
  }

  async function open(shell, paths) {
    const mine = ++generation;
    const results = paths.map((path) => ({ path }));
    ui.status.textContent = "Reading " + paths.length + (paths.length === 1 ? " file" : " files") + " \u2026";
    ui.status.classList.remove("error");
    // The drop's stack, filled as files arrive; on screen from its first
    // drawable file on. Until then what was shown before stays.
    const stack = [];
    let onScreen = false;
    const arrive = (file) => {
      const own = slicesOf(file);
      if (onScreen) {
        index = DicomView.insertSlices(stack, index, own);
        showPosition();
        return;
      }
      DicomView.insertSlices(stack, -1, own);
      if (file.frameValues) {
        onScreen = true;
        replaceStack(stack, stack.indexOf(own[0]));
        show();
      }
    };
    let next = 0;
    let done = 0;
    const worker = async () => {
      while (next < results.length) {
        const dropped = next++;
        const result = results[dropped];
        try {
          const bytes = await readBytes(shell, result.path);
          result.size = bytes.length;
          result.file = await readDicom(bytes);
          result.file.path = result.path;
          result.file.dropped = dropped;
        } catch (error) {
          result.error = errorText(error);
        }
        if (mine !== generation) return;
        ui.status.textContent = "Read " + ++done + " of " + results.length + " \u2026";
        if (result.file) arrive(result.file);
      }
    };
    await Promise.all(Array.from({ length: Math.min(kReadsInFlight, results.length) }, worker));
    if (mine !== generation) return;
    listFiles(results);
    const read = results.filter((r) => r.file);
    const failed = results.length - read.length;
    if (!read.length) {
      // Nothing to show: what was on screen stays.
      ui.status.textContent = failed === 1 ? "The dropped file could not be shown (see below)."
                                           : "None of the " + failed + " dropped files could be shown (see below).";
      ui.status.classList.add("error");
      return;
    }
    // Whole, the stack opens at its first slice, unless the user has already
    // moved through it or set a window while it arrived.
    if (!onScreen) replaceStack(stack, 0);
    else if (!touched) index = 0;
    ui.status.textContent = slices.length + (slices.length === 1 ? " slice" : " slices") + " from " + read.length +
                            (read.length === 1 ? " file" : " files") + (failed ? "; " + failed + " not read" : "") +
                            (slices.length > 1 ? ". The mouse wheel scrolls through them." : ".");
    ui.status.classList.toggle("error", failed > 0);
    show();
  }

  function attach(elements) {
    ui = elements;
    const { stage, canvas } = ui;
    stage.addEventListener("wheel", (event) => {
      if (slices.length < 2 || !event.deltaY) return;
      event.preventDefault();
      step(event.deltaY > 0 ? 1 : -1);
    }, { passive: false });
    let drag = null;
    canvas.addEventListener("pointerdown", (event) => {
      const slice = slices[index];
      if (event.button !== 0 || !slice) return;
      canvas.setPointerCapture(event.pointerId);
      drag = { x: event.clientX, y: event.clientY, window: windowOf(slice), range: slice.file.range, frame: 0 };
    });
    canvas.addEventListener("pointermove", (event) => {
      if (!drag) return;
      userWindow = DicomView.dragWindow(drag.window, event.clientX - drag.x, event.clientY - drag.y, drag.range);
      touched = true;
      if (!drag.frame) drag.frame = requestAnimationFrame(() => { if (drag) drag.frame = 0; draw(); });
    });
    const end = () => {
      if (drag && drag.frame) cancelAnimationFrame(drag.frame);
      if (drag) draw();
      drag = null;
    };
    canvas.addEventListener("pointerup", end);
    canvas.addEventListener("pointercancel", end);
    // A double click gives each slice its own window back.
    canvas.addEventListener("dblclick", () => {
      userWindow = null;
      draw();
    });
    window.addEventListener("resize", fitCanvas);
  }

  window.DemoViewer = { attach, open };
})();
