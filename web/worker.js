// Runs the WebAssembly core off the page's thread, so that a large file never freezes the page. Each request
// { id, op, ... } is answered by { id, result } or { id, error }, with `fatal` when the core can take no more
// jobs; long jobs also send { id, progress }. The core answers every rule and limit: this script only moves
// bytes in and out of it.
/* global KrentCore, fflate */
'use strict';

importScripts('krent_web.js', 'fflate.js');

// The numbers of a result, in the order of KrentField in web/core/krent_web.cpp.
const FIELDS = ['version', 'width', 'height', 'columns', 'rows', 'channels', 'thumbnailWidth', 'thumbnailHeight',
  'minorVersion', 'hasTube', 'isPng', 'cellWidth', 'cellHeight', 'cellCount', 'gridGiven', 'minGrid', 'maxGrid',
  'defaultGrid', 'frameGrid', 'layers', 'layerPictures', 'pictureSource', 'cells', 'step', 'placement',
  'selection', 'minStep', 'maxStep', 'defaultStep', 'defaultPlacement', 'defaultSelection', 'valuesAsked', 'tubeColumns', 'tubeRows'];

let currentId = 0;
// Set for the length of a cells job: hears each cell's name and PNG.
let cellSink = null;
const core = KrentCore({
  onProgress: (value) => postMessage({ id: currentId, progress: value }),
  onCell: (name, bytes) => cellSink && cellSink(name, bytes),
});

// Copies bytes into the core's memory for the length of one call, which gets their address and length.
function withBytes(core, bytes, use) {
  const pointer = core._malloc(Math.max(bytes.length, 1));
  if (!pointer) throw new Error('out of memory');
  try {
    core.HEAPU8.set(bytes, pointer);
    return use(pointer, bytes.length);
  } finally {
    core._free(pointer);
  }
}

// Reads one KrentResult and frees it: its fields, text, bytes and thumbnail; or throws its reason, with the
// fields that came with it.
function take(core, result) {
  if (!result) throw new Error('out of memory');
  try {
    const fields = {};
    const at = core._krent_fields(result) >> 2;
    FIELDS.forEach((name, i) => { fields[name] = core.HEAP32[at + i]; });
    fields.text = core.UTF8ToString(core._krent_text(result));
    // Lines of a label and a value, as the core words them.
    fields.values = core.UTF8ToString(core._krent_values(result)).split('\n').filter((line) => line)
      .map((line) => line.split('\t'));
    const error = core._krent_error(result);
    if (error) throw Object.assign(new Error(core.UTF8ToString(error)), { fields });
    const bytesAt = core._krent_bytes(result);
    fields.bytes = core.HEAPU8.slice(bytesAt, bytesAt + core._krent_bytes_size(result));
    const thumbnailAt = core._krent_thumbnail(result);
    fields.thumbnail = core.HEAPU8.slice(thumbnailAt, thumbnailAt + core._krent_thumbnail_size(result));
    return fields;
  } finally {
    core._krent_free(result);
  }
}

// Copies the pictures into the core's memory, as the table of seven numbers each that krent_join reads: the
// tube grid a picture's PNG records goes with it (0 × 0 when it records none).
function withPictures(core, pictures, use) {
  const entry = 7;
  const table = core._malloc(pictures.length * entry * 4);
  if (!table) throw new Error('out of memory');
  const pointers = [];
  try {
    for (const [i, picture] of pictures.entries()) {
      const bytes = new Uint8Array(picture.pixels);
      const p = core._malloc(Math.max(bytes.length, 1));
      if (!p) throw new Error('out of memory');
      pointers.push(p);
      core.HEAPU8.set(bytes, p);
      core.HEAPU32.set([p, bytes.length, picture.width, picture.height, picture.channels, picture.tubeColumns ?? 0,
        picture.tubeRows ?? 0], (table >> 2) + i * entry);
    }
    return use(table, pictures.length * entry);
  } finally {
    pointers.forEach((p) => core._free(p));
    core._free(table);
  }
}

const operations = {
  rules(core) {
    return take(core, core._krent_rules());
  },

  // A tube, a PNG or a GIMP image hose, told apart by the core.
  open(core, { bytes, name }) {
    return withBytes(core, new TextEncoder().encode(name), (n, nameLength) =>
      withBytes(core, new Uint8Array(bytes), (p, length) => take(core, core._krent_open(p, length, n, nameLength))));
  },

  // The pictures a PSP file's layers give to a join (its visible raster layers, bottom first), as krent join
  // takes them.
  layers(core, { bytes, count }) {
    return withBytes(core, new Uint8Array(bytes), (p, length) => {
      const layers = [];
      for (let k = 0; k < count; k += 1) {
        const { width, height, channels, bytes: pixels } = take(core, core._krent_layer(p, length, k));
        layers.push({ width, height, channels, pixels });
      }
      return { layers };
    });
  },

  png(core, { pixels, width, height, channels }) {
    const { bytes } = withBytes(core, new Uint8Array(pixels),
      (p, length) => take(core, core._krent_png_encode(p, length, width, height, channels)));
    return { bytes };
  },

  // Every cell as a PNG, in one zip, named by the core.
  cells(core, { pixels, width, height, columns, rows, cellCount, stem }) {
    const files = {};
    // PNGs are compressed already: stored as they are.
    cellSink = (name, bytes) => { files[name] = [bytes, { level: 0 }]; };
    const name = new TextEncoder().encode(stem);
    try {
      withBytes(core, name, (s, stemLength) => withBytes(core, new Uint8Array(pixels),
        (p, length) => take(core, core._krent_cells(p, length, width, height, columns, rows, cellCount, s, stemLength))));
    } finally {
      cellSink = null;
    }
    return { bytes: fflate.zipSync(files) };
  },

  // The tube as a GIMP image hose, written by the core from the values it read.
  gih(core, { pixels, width, height, columns, rows, cells, step, placement, selection, stem }) {
    return withBytes(core, new TextEncoder().encode(stem), (s, stemLength) => withBytes(core, new Uint8Array(pixels),
      (p, length) => take(core, core._krent_gih(p, length, width, height, columns, rows, cells, step, placement,
        selection, s, stemLength))));
  },

  // What the make form would make: the grid, the picture's and the cells' sizes, or why not.
  plan(core, { shapes, frame, columns, rows, addAlpha, values = {} }) {
    const numbers = new Int32Array(shapes.flat());
    return withBytes(core, new Uint8Array(numbers.buffer), (p) => {
      try {
        return take(core, core._krent_make_plan(p, numbers.length, frame ? 1 : 0, columns, rows, addAlpha ? 1 : 0,
          values.cells, values.step, values.placement, values.selection));
      } catch (error) {
        // A plan that cannot be made still shows its grid and sizes.
        return { ...error.fields, problem: error.message };
      }
    });
  },

  // The pictures joined as the tube made of them would hold them.
  join(core, { pictures, frame }) {
    return withPictures(core, pictures,
      (table, length) => take(core, core._krent_join(table, length, frame ? 1 : 0, 0, NaN, NaN, -1, -1)));
  },

  // One picture is cut by the grid given; several are joined by krent's join rules first.
  save(core, { pictures, columns, rows, frame, addAlpha, values = {} }) {
    if (pictures.length > 1) {
      return withPictures(core, pictures, (table, length) => take(core, core._krent_join(table, length,
        frame ? 1 : 0, 1, values.cells, values.step, values.placement, values.selection)));
    }
    const [picture] = pictures;
    return withBytes(core, new Uint8Array(picture.pixels), (p, length) =>
      take(core, core._krent_tube_save(p, length, picture.width, picture.height, picture.channels, columns, rows,
        frame ? 1 : 0, addAlpha ? 1 : 0, values.cells, values.step, values.placement, values.selection)));
  },
};

// A core that trapped or never started takes no more jobs: the page starts a new worker.
function isFatal(error) {
  return error instanceof WebAssembly.RuntimeError || error instanceof WebAssembly.CompileError ||
    error instanceof WebAssembly.LinkError;
}

// One job at a time, in the order asked.
let queue = Promise.resolve();
onmessage = (event) => {
  const { id, op } = event.data;
  queue = queue.then(async () => {
    currentId = id;
    try {
      const result = operations[op](await core, event.data);
      const transfer = [result.bytes, result.thumbnail].filter((b) => b && b.buffer).map((b) => b.buffer);
      postMessage({ id, result }, transfer);
    } catch (error) {
      // Emscripten's advice about its own build options means nothing to the page's users.
      const message = (error.message || String(error)).replace(/ Build with -s ASSERTIONS=1 for more info\.$/, '');
      postMessage({ id, error: message, fatal: isFatal(error) });
    }
  });
};
