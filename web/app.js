// The page: one file input for tubes and pictures, a card for each opened tube, and the form that makes a
// tube from PNG pictures. The work runs in worker.js.
'use strict';

const worker = new Worker('worker.js');
const pending = new Map();
let nextId = 1;

const status = document.getElementById('status');
const progress = document.getElementById('progress');

// Sends one job to the worker; `onProgress` hears fractions from 0 to 1.
function run(op, message, transfer = [], onProgress = showProgress) {
  const id = nextId++;
  return new Promise((resolve, reject) => {
    pending.set(id, { resolve, reject, onProgress });
    worker.postMessage({ id, op, ...message }, transfer);
  });
}

worker.onmessage = (event) => {
  const { id, progress: value, result, error } = event.data;
  const job = pending.get(id);
  if (!job) return;
  if (value !== undefined) {
    job.onProgress(value);
    return;
  }
  pending.delete(id);
  if (error !== undefined) job.reject(new Error(error));
  else job.resolve(result);
};

worker.onerror = (event) => {
  say(`The page's core failed to start: ${event.message || 'unknown error'}`);
};

function say(text) {
  status.textContent = text;
}

function showProgress(value) {
  progress.hidden = false;
  progress.value = value;
}

function busy(text) {
  say(text);
  showProgress(0);
}

function done(text) {
  progress.hidden = true;
  say(text);
}

function stemOf(name) {
  return name.replace(/\.[^.]*$/, '') || 'tube';
}

function download(bytes, name, type) {
  const url = URL.createObjectURL(new Blob([bytes], { type }));
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60000);
}

function element(tag, attributes = {}, ...children) {
  const e = document.createElement(tag);
  for (const [key, value] of Object.entries(attributes)) {
    if (key === 'class') e.className = value;
    else if (key.startsWith('on')) e.addEventListener(key.slice(2), value);
    else e.setAttribute(key, value);
  }
  e.append(...children);
  return e;
}

// A canvas showing RGBA (or RGB) pixels as they are.
function pictureCanvas(pixels, width, height, channels, label) {
  const canvas = element('canvas', { width, height, role: 'img', 'aria-label': label });
  const data = new ImageData(width, height);
  if (channels === 4) {
    data.data.set(pixels);
  } else {
    for (let i = 0, j = 0; i < width * height; ++i, j += 3) {
      data.data.set(pixels.subarray(j, j + 3), i * 4);
      data.data[i * 4 + 3] = 255;
    }
  }
  canvas.getContext('2d').putImageData(data, 0, 0);
  return canvas;
}

// Lines between the cells over the picture, scaled with it.
function gridOverlay(width, height, columns, rows) {
  const ns = 'http://www.w3.org/2000/svg';
  const svg = document.createElementNS(ns, 'svg');
  svg.setAttribute('viewBox', `0 0 ${width} ${height}`);
  svg.setAttribute('preserveAspectRatio', 'none');
  svg.setAttribute('class', 'grid');
  svg.setAttribute('aria-hidden', 'true');
  const cellWidth = Math.floor(width / columns);
  const cellHeight = Math.floor(height / rows);
  const line = (x1, y1, x2, y2) => {
    const l = document.createElementNS(ns, 'line');
    Object.entries({ x1, y1, x2, y2 }).forEach(([k, v]) => l.setAttribute(k, v));
    svg.append(l);
  };
  for (let c = 0; c <= columns; ++c) line(c * cellWidth, 0, c * cellWidth, rows * cellHeight);
  for (let r = 0; r <= rows; ++r) line(0, r * cellHeight, columns * cellWidth, r * cellHeight);
  return svg;
}

// The grid in krent's words: 1 column × 3 rows.
function gridText(columns, rows) {
  return `${columns} ${columns === 1 ? 'column' : 'columns'} × ${rows} ${rows === 1 ? 'row' : 'rows'}`;
}

function facts(entries) {
  const dl = element('dl', { class: 'facts' });
  for (const [term, value] of entries) dl.append(element('dt', {}, term), element('dd', {}, value));
  return dl;
}

function refusedCard(name, reason) {
  const card = element('article', { class: 'card refused', 'aria-label': name },
    element('h3', {}, name),
    element('p', { class: 'reason', role: 'alert' }, `Not opened: ${reason}`));
  document.getElementById('tubes').prepend(card);
}

function tubeCard(name, tube) {
  const { width, height, columns, rows, version, bytes: pixels } = tube;
  const stem = stemOf(name);
  const cellWidth = Math.floor(width / columns);
  const cellHeight = Math.floor(height / rows);
  const canvas = pictureCanvas(pixels, width, height, 4, `${name}: the picture, ${gridText(columns, rows)}`);
  canvas.className = 'picture';
  const view = element('div', { class: 'view checker' }, canvas, gridOverlay(width, height, columns, rows));
  // Small pictures are enlarged with sharp pixels.
  view.style.setProperty('--natural-width', `${width}px`);

  const thumbnailFacts = tube.thumbnailWidth > 0 ? `${tube.thumbnailWidth} × ${tube.thumbnailHeight}` : 'none';
  const actions = element('div', { class: 'actions' },
    element('button', {
      type: 'button',
      onclick: async () => {
        busy(`Encoding ${stem}.png…`);
        try {
          const png = await run('png', { pixels: pixels.slice().buffer, width, height, channels: 4 });
          download(png.bytes, `${stem}.png`, 'image/png');
          done(`${stem}.png is ready.`);
        } catch (error) {
          done(`${stem}.png: ${error.message}`);
        }
      },
    }, 'Picture as PNG'),
    element('button', {
      type: 'button',
      onclick: async () => {
        busy(`Cutting ${columns * rows} cells…`);
        try {
          const zip = await run('cells', { pixels: pixels.slice().buffer, width, height, columns, rows, stem });
          download(zip.bytes, `${stem}-cells.zip`, 'application/zip');
          done(`${stem}-cells.zip is ready.`);
        } catch (error) {
          done(`${stem}-cells.zip: ${error.message}`);
        }
      },
    }, 'Cells as PNGs (zip)'));
  if (tube.thumbnailWidth > 0) {
    actions.append(element('button', {
      type: 'button',
      onclick: async () => {
        try {
          const png = await run('png', {
            pixels: tube.thumbnail.slice().buffer, width: tube.thumbnailWidth, height: tube.thumbnailHeight,
            channels: 3,
          });
          download(png.bytes, `${stem}-thumbnail.png`, 'image/png');
          done(`${stem}-thumbnail.png is ready.`);
        } catch (error) {
          done(`${stem}-thumbnail.png: ${error.message}`);
        }
      },
    }, 'Thumbnail as PNG'));
  }

  const figure = [];
  if (tube.thumbnailWidth > 0) {
    const thumbnail = pictureCanvas(tube.thumbnail, tube.thumbnailWidth, tube.thumbnailHeight, 3,
      `${name}: the thumbnail`);
    thumbnail.className = 'thumbnail';
    figure.push(thumbnail);
  }
  const card = element('article', { class: 'card', 'aria-label': name },
    element('h3', {}, name),
    view,
    element('div', { class: 'about' },
      facts([
        ['Version', `${version}.${tube.minorVersion}`],
        ['Size', `${width} × ${height} pixels`],
        ['Grid', tube.hasTube ? gridText(columns, rows) : 'none: not a tube (opens as one cell)'],
        ['Cell', `${cellWidth} × ${cellHeight} pixels`],
        ['Thumbnail', thumbnailFacts],
      ]),
      ...figure),
    actions);
  document.getElementById('tubes').prepend(card);
}

// The pictures waiting to be made into a tube, in the order they were added.
const pictures = [];

async function openFile(file) {
  busy(`Reading ${file.name}…`);
  const bytes = await file.arrayBuffer();
  try {
    const result = await run('open', { bytes }, [bytes]);
    if (result.kind === 'png') {
      pictures.push({ name: file.name, width: result.width, height: result.height, channels: result.channels,
        pixels: result.bytes });
      await showPictures();
      done(`${file.name}: added to the pictures to make a tube of.`);
    } else {
      tubeCard(file.name, result);
      done(`${file.name}: opened.`);
    }
  } catch (error) {
    refusedCard(file.name, error.message);
    done(`${file.name}: not opened: ${error.message}`);
  }
}

async function openFiles(files) {
  for (const file of files) await openFile(file);
}

const input = document.getElementById('files');
input.addEventListener('change', async () => {
  const files = [...input.files];
  input.value = '';
  await openFiles(files);
});

const drop = document.getElementById('drop');
drop.addEventListener('dragover', (event) => {
  event.preventDefault();
  drop.classList.add('over');
});
drop.addEventListener('dragleave', () => drop.classList.remove('over'));
drop.addEventListener('drop', async (event) => {
  event.preventDefault();
  drop.classList.remove('over');
  await openFiles([...event.dataTransfer.files]);
});

const makeSection = document.getElementById('make');
const form = document.getElementById('make-form');
const columnsInput = document.getElementById('columns');
const rowsInput = document.getElementById('rows');
const gridFields = document.getElementById('grid-fields');
const gridRule = document.getElementById('grid-rule');
const makeButton = document.getElementById('make-button');
const addAlpha = document.getElementById('add-alpha');
let joinGrid = null;

function kind() {
  return form.elements.kind.value;
}

// The grid the tube will have and whether its cells meet the 2 x 2 pixel rule, shown as the user types.
function checkGrid() {
  const frame = kind() === 'frame';
  const joining = pictures.length > 1;
  gridFields.disabled = frame || joining;
  if (pictures.length === 0) return;
  let columns = Number(columnsInput.value);
  let rows = Number(rowsInput.value);
  let width = pictures[0].width;
  let height = pictures[0].height;
  let problem = '';
  if (joining) {
    const cellWidth = Math.max(...pictures.map((p) => p.width));
    const cellHeight = Math.max(...pictures.map((p) => p.height));
    if (frame) {
      [columns, rows] = [3, 3];
      if (pictures.length !== 9) problem = `a frame file is joined from exactly 9 pictures, not ${pictures.length}`;
    } else if (joinGrid && joinGrid.columns > 0) {
      ({ columns, rows } = joinGrid);
    } else {
      problem = joinGrid ? joinGrid.error : 'working out the grid…';
    }
    width = cellWidth * columns;
    height = cellHeight * rows;
  } else if (frame) {
    [columns, rows] = [3, 3];
    if (width < 3 || height < 3) problem = 'a frame needs at least 3 × 3 pixels';
  } else if (!Number.isInteger(columns) || !Number.isInteger(rows) || columns < 1 || columns > 50 || rows < 1 ||
             rows > 50) {
    problem = 'columns and rows are whole numbers from 1 to 50';
  } else if (width < 2 * columns || height < 2 * rows) {
    const most = (side) => Math.max(1, Math.min(50, Math.floor(side / 2)));
    problem = `each cell needs at least 2 × 2 pixels; a ${width} × ${height} picture takes at most ` +
      `${most(width)} columns × ${most(height)} rows`;
  }
  const cell = `${Math.floor(width / columns)} × ${Math.floor(height / rows)} pixels`;
  gridRule.textContent = problem
    ? `Cannot make it: ${problem}.`
    : `${gridText(columns, rows)} of ${cell}, from a ${width} × ${height} picture.`;
  gridRule.className = problem ? 'problem' : 'ok';
  makeButton.disabled = Boolean(problem);
}

async function showPictures() {
  const list = document.getElementById('pictures');
  list.replaceChildren(...pictures.map((picture, i) => element('li', {},
    `${picture.name} (${picture.width} × ${picture.height}${picture.channels === 4 ? '' : ', no transparency'}) `,
    element('button', {
      type: 'button',
      'aria-label': `Remove ${picture.name}`,
      onclick: async () => {
        pictures.splice(i, 1);
        await showPictures();
      },
    }, 'Remove'))));
  makeSection.hidden = pictures.length === 0;
  joinGrid = null;
  if (pictures.length > 1) {
    checkGrid();
    try {
      joinGrid = await run('joinGrid', { count: pictures.length }, [], () => {});
    } catch (error) {
      joinGrid = { columns: 0, rows: 0, error: error.message };
    }
  }
  checkGrid();
}

columnsInput.addEventListener('input', checkGrid);
rowsInput.addEventListener('input', checkGrid);
form.addEventListener('change', checkGrid);
document.getElementById('clear-pictures').addEventListener('click', async () => {
  pictures.length = 0;
  await showPictures();
  input.focus();
});

form.addEventListener('submit', async (event) => {
  event.preventDefault();
  if (pictures.length === 0) return;
  const frame = kind() === 'frame';
  const name = `${stemOf(pictures[0].name)}.${frame ? 'rfr' : 'tub'}`;
  busy(`Making ${name}…`);
  makeButton.disabled = true;
  try {
    const tube = await run('save', {
      pictures: pictures.map((p) => ({ pixels: p.pixels.slice().buffer, width: p.width, height: p.height,
        channels: p.channels })),
      columns: Number(columnsInput.value),
      rows: Number(rowsInput.value),
      frame,
      addAlpha: addAlpha.checked,
    });
    download(tube.bytes, name, 'application/octet-stream');
    done(`${name} is ready: ${gridText(tube.columns, tube.rows)}, ${tube.bytes.length} bytes.`);
  } catch (error) {
    done(`${name}: not made: ${error.message}`);
  } finally {
    checkGrid();
  }
});
