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
  const kReadsInFlight = 4;

  const errorText = (error) => (typeof error === "string" ? error : String((error && error.message) || error));
  // A dropped path is a string, or {text, bytes} for a name that is not
  // Unicode text: `text` is for showing, and the object goes back whole.
  const pathText = (path) => (typeof path === "string" ? path : String((path && path.text) || ""));
  const baseName = (path) => {
    const text = pathText(path);
    return text.slice(Math.max(text.lastIndexOf("/"), text.lastIndexOf("\\")) + 1) || text;
  };

  // The bytes of one file: velmora.readFile where the shell has it, else the
  // command's array of numbers. `path` goes back as the drop gave it.
  async function readBytes(shell, path) {
    if (typeof shell.readFile === "function") {
      const bytes = await shell.readFile(path);
      return bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
    }
    return new Uint8Array(await shell.invoke("read_local_dicom_file", { filePath: path }));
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
    return userWindow || slice.file.windows[slice.frame];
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
    listFiles();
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

  // The drop as the user thinks of it: one line per series (its
  // description, its count of slices, the slice on screen when it is there),
  // then one line per file that could not be read or is damaged. The list
  // box scrolls; it never takes room from the image.
  let listed = [];
  function listFiles() {
    const list = ui.files;
    const onScreen = slices[index];
    const series = new Map();
    for (const [at, slice] of slices.entries()) {
      const key = slice.file.series || "file:" + slice.file.dropped;
      if (!series.has(key)) series.set(key, { file: slice.file, count: 0, shown: 0 });
      const entry = series.get(key);
      entry.count++;
      if (slice === onScreen) entry.shown = entry.count;
      entry.last = at;
    }
    const items = [];
    for (const entry of series.values()) {
      const item = document.createElement("li");
      const f = entry.file;
      item.className = "series";
      item.textContent = (f.seriesDescription || (f.series ? "Series without a description" : baseName(f.path))) +
                         " \u2014 " + (f.fields.modality || "no modality") + ", " + entry.count +
                         (entry.count === 1 ? " slice" : " slices") +
                         (entry.shown ? " \u2022 slice " + entry.shown + " on screen" : "");
      items.push(item);
    }
    for (const result of listed) {
      const problem = result.error || (result.file && result.file.damaged);
      if (!problem) continue;
      const item = document.createElement("li");
      item.className = "error";
      item.title = pathText(result.path);
      item.textContent = baseName(result.path) + ": " + problem;
      items.push(item);
    }
    list.replaceChildren(...items);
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
    listed = results;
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
          result.file = await DicomRead.readDicom(bytes);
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
    const read = results.filter((r) => r.file);
    const failed = results.length - read.length;
    const damaged = read.filter((r) => r.file.damaged).length;
    if (!read.length) {
      // Nothing to show: what was on screen stays.
      ui.status.textContent = failed === 1 ? "The dropped file could not be shown (see below)."
                                           : "None of the " + failed + " dropped files could be shown (see below).";
      ui.status.classList.add("error");
      listFiles();
      return;
    }
    // Whole, the stack opens at its first slice, unless the user has already
    // moved through it or set a window while it arrived.
    if (!onScreen) replaceStack(stack, 0);
    else if (!touched) index = 0;
    ui.status.textContent = slices.length + (slices.length === 1 ? " slice" : " slices") + " from " + read.length +
                            (read.length === 1 ? " file" : " files") + (failed ? "; " + failed + " not read" : "") + (damaged ? "; " + damaged + " damaged" : "") +
                            (slices.length > 1 ? ". The mouse wheel scrolls through them." : ".");
    ui.status.classList.toggle("error", failed + damaged > 0);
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
      drag = { x: event.clientX, y: event.clientY, window: windowOf(slice), range: slice.file.range, frame: 0, slice };
    });
    canvas.addEventListener("pointermove", (event) => {
      if (!drag) return;
      userWindow = DicomView.dragWindow(drag.window, event.clientX - drag.x, event.clientY - drag.y, drag.range,
                                        drag.slice.file.invert);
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

  // A drop in a few words: how many files, and the folder that holds them
  // all ("3 files in /data/ct"); the full paths would fill the screen.
  function describeDrop(paths) {
    const texts = paths.map(pathText);
    const folders = texts.map((t) => t.slice(0, Math.max(t.lastIndexOf("/"), t.lastIndexOf("\\"))));
    let common = folders[0] || "";
    for (const folder of folders) {
      while (common && folder !== common && !folder.startsWith(common + "/") && !folder.startsWith(common + "\\"))
        common = common.slice(0, Math.max(common.lastIndexOf("/"), common.lastIndexOf("\\")));
    }
    return texts.length + (texts.length === 1 ? " file in " : " files in ") + (common || "/");
  }

  window.DemoViewer = { attach, open, describeDrop, pathText };
})();
