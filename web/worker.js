// Runs the WebAssembly core off the page's thread, so that a large file never freezes the page. Each request
// { id, op, ... } is answered by { id, result } or { id, error }; long jobs also send { id, progress }.
/* global KrentCore, fflate */
'use strict';

importScripts('krent_web.js', 'fflate.js');

// The numbers of a result, in the order of KrentField in web/core/krent_web.cpp.
const FIELDS = ['version', 'width', 'height', 'columns', 'rows', 'channels', 'thumbnailWidth', 'thumbnailHeight',
  'minorVersion', 'hasTube'];
// The largest picture opened or made unless told otherwise: 16384 x 16384, as krent.
const MAX_PIXELS = 16384 * 16384;
const PNG_SIGNATURE = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];

let currentId = 0;
const core = KrentCore({
  onProgress: (value) => postMessage({ id: currentId, progress: value }),
});

// Copies bytes into the core's memory for the length of one call.
function withBytes(core, bytes, use) {
  const pointer = core._malloc(Math.max(bytes.length, 1));
  if (!pointer) throw new Error('out of memory');
  try {
    core.HEAPU8.set(bytes, pointer);
    return use(pointer);
  } finally {
    core._free(pointer);
  }
}

// Reads one KrentResult and frees it: its fields, its bytes and its thumbnail, or throws its reason.
function take(core, result) {
  if (!result) throw new Error('out of memory');
  try {
    const error = core._krent_error(result);
    if (error) throw new Error(core.UTF8ToString(error));
    const fields = {};
    const at = core._krent_fields(result) >> 2;
    FIELDS.forEach((name, i) => { fields[name] = core.HEAP32[at + i]; });
    const bytesAt = core._krent_bytes(result);
    fields.bytes = core.HEAPU8.slice(bytesAt, bytesAt + core._krent_bytes_size(result));
    const thumbnailAt = core._krent_thumbnail(result);
    fields.thumbnail = core.HEAPU8.slice(thumbnailAt, thumbnailAt + core._krent_thumbnail_size(result));
    return fields;
  } finally {
    core._krent_free(result);
  }
}

function isPng(bytes) {
  return bytes.length >= 8 && PNG_SIGNATURE.every((b, i) => bytes[i] === b);
}

function encodePng(core, pixels, width, height, channels) {
  return withBytes(core, pixels, (p) => take(core, core._krent_png_encode(p, width, height, channels))).bytes;
}

const operations = {
  // A tube or a PNG, told apart by the PNG signature.
  open(core, { bytes }) {
    const data = new Uint8Array(bytes);
    const png = isPng(data);
    const open = png ? core._krent_png_open : core._krent_tube_open;
    const result = withBytes(core, data, (p) => take(core, open(p, data.length, MAX_PIXELS)));
    result.kind = png ? 'png' : 'tube';
    return result;
  },

  png(core, { pixels, width, height, channels }) {
    return { bytes: encodePng(core, new Uint8Array(pixels), width, height, channels) };
  },

  // Every cell as a PNG, in one zip: stem-01.png and on, row by row. The remainder column and row that no
  // cell covers belong to no cell.
  cells(core, { pixels, width, height, columns, rows, stem }) {
    const source = new Uint8Array(pixels);
    const cellWidth = Math.floor(width / columns);
    const cellHeight = Math.floor(height / rows);
    const count = columns * rows;
    const digits = String(count).length;
    const files = {};
    const cell = new Uint8Array(cellWidth * cellHeight * 4);
    for (let k = 0; k < count; ++k) {
      const x = (k % columns) * cellWidth;
      const y = Math.floor(k / columns) * cellHeight;
      for (let row = 0; row < cellHeight; ++row) {
        const from = ((y + row) * width + x) * 4;
        cell.set(source.subarray(from, from + cellWidth * 4), row * cellWidth * 4);
      }
      const name = `${stem}-${String(k + 1).padStart(digits, '0')}.png`;
      // PNGs are compressed already: stored as they are.
      files[name] = [encodePng(core, cell, cellWidth, cellHeight, 4), { level: 0 }];
      postMessage({ id: currentId, progress: (k + 1) / count });
    }
    return { bytes: fflate.zipSync(files) };
  },

  joinGrid(core, { count }) {
    return take(core, core._krent_join_grid(count));
  },

  // One picture is cut by the grid given; several are joined by krent's join rules first.
  save(core, { pictures, columns, rows, frame, addAlpha }) {
    let picture = pictures[0];
    if (pictures.length > 1) {
      const joined = joinPictures(core, pictures, frame);
      picture = { pixels: joined.bytes, width: joined.width, height: joined.height, channels: 4 };
      columns = joined.columns;
      rows = joined.rows;
    }
    const pixels = new Uint8Array(picture.pixels);
    return withBytes(core, pixels, (p) =>
      take(core, core._krent_tube_save(p, picture.width, picture.height, picture.channels, columns, rows,
        frame ? 1 : 0, addAlpha ? 1 : 0)));
  },
};

function joinPictures(core, pictures, frame) {
  const n = pictures.length;
  const table = core._malloc(n * 16);
  const pointers = [];
  try {
    for (const [i, picture] of pictures.entries()) {
      const bytes = new Uint8Array(picture.pixels);
      const p = core._malloc(Math.max(bytes.length, 1));
      if (!p) throw new Error('out of memory');
      pointers.push(p);
      core.HEAPU8.set(bytes, p);
      const at = table >> 2;
      core.HEAP32[at + i] = p;
      core.HEAP32[at + n + i] = picture.width;
      core.HEAP32[at + 2 * n + i] = picture.height;
      core.HEAP32[at + 3 * n + i] = picture.channels;
    }
    return take(core, core._krent_join(table, table + 4 * n, table + 8 * n, table + 12 * n, n, frame ? 1 : 0));
  } finally {
    pointers.forEach((p) => core._free(p));
    core._free(table);
  }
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
      postMessage({ id, error: error.message || String(error) });
    }
  });
};
