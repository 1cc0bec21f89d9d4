// The page: one file input for tubes and pictures, a card for each opened tube, and the form that makes a
// tube from PNG pictures. The work runs in worker.js; every rule, limit and refusal comes from the core there,
// and this script only displays them.
'use strict';

const status = document.getElementById('status');
const progress = document.getElementById('progress');
const notice = document.getElementById('notice');
const input = document.getElementById('files');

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

// A page opened as a file cannot start its worker: the browser refuses scripts of the origin "null".
function cannotRun(reason) {
  notice.replaceChildren(
    `This page cannot work when opened as a file${reason ? ` (${reason})` : ''}. Serve its folder over HTTP and `,
    'open the address the server prints: run ', element('code', {}, 'python3 -m http.server'),
    ' in the folder, or ', element('code', {}, 'scripts/web'), ' in the source tree.');
  notice.hidden = false;
  input.disabled = true;
  done('The page cannot open files until it is served over HTTP.');
}

const pending = new Map();
let nextId = 1;
let worker = null;

// Rejects every job waiting on the worker and lets the next job start a fresh one.
function workerFailed(reason) {
  if (worker) worker.terminate();
  worker = null;
  const jobs = [...pending.values()];
  pending.clear();
  jobs.forEach((job) => job.reject(new Error(reason)));
  done(reason.charAt(0).toUpperCase() + reason.slice(1));
}

function startWorker() {
  const started = new Worker('worker.js');
  started.onmessage = (event) => {
    if (worker !== started) return;
    const { id, progress: value, result, error, fatal } = event.data;
    const job = pending.get(id);
    if (!job) return;
    if (value !== undefined) {
      job.onProgress(value);
      return;
    }
    // A core that can take no more jobs fails this one and every one waiting.
    if (fatal) {
      workerFailed(`the page's core stopped: ${error}`);
      return;
    }
    pending.delete(id);
    if (error !== undefined) job.reject(new Error(error));
    else job.resolve(result);
  };
  started.onerror = (event) => {
    event.preventDefault();
    if (worker !== started) return;
    workerFailed(`the page's core stopped: ${event.message || 'it could not be loaded'}`);
  };
  return started;
}

// Sends one job to the worker; `onProgress` hears fractions from 0 to 1.
function run(op, message, transfer = [], onProgress = showProgress) {
  return new Promise((resolve, reject) => {
    if (!worker) {
      try {
        worker = startWorker();
      } catch (error) {
        cannotRun(error.message);
        reject(error);
        return;
      }
    }
    const id = nextId++;
    pending.set(id, { resolve, reject, onProgress });
    try {
      worker.postMessage({ id, op, ...message }, transfer);
    } catch (error) {
      // A message that cannot be sent (a buffer already handed over) is no job to wait for.
      pending.delete(id);
      reject(error);
    }
  });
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

// Lines between the cells the core measured, over the picture and scaled with it; none when the core cuts no
// cells.
function gridOverlay({ width, height, columns, rows, cellWidth, cellHeight }) {
  const ns = 'http://www.w3.org/2000/svg';
  const svg = document.createElementNS(ns, 'svg');
  svg.setAttribute('viewBox', `0 0 ${width} ${height}`);
  svg.setAttribute('preserveAspectRatio', 'none');
  svg.setAttribute('class', 'grid');
  svg.setAttribute('aria-hidden', 'true');
  if (!(cellWidth > 0 && cellHeight > 0)) return svg;
  const line = (x1, y1, x2, y2) => {
    const l = document.createElementNS(ns, 'line');
    Object.entries({ x1, y1, x2, y2 }).forEach(([k, v]) => l.setAttribute(k, v));
    svg.append(l);
  };
  for (let c = 0; c <= columns; ++c) line(c * cellWidth, 0, c * cellWidth, rows * cellHeight);
  for (let r = 0; r <= rows; ++r) line(0, r * cellHeight, columns * cellWidth, r * cellHeight);
  return svg;
}

// A picture on a checkerboard with its grid over it; small pictures are enlarged with sharp pixels.
function pictureView(canvas, grid) {
  canvas.classList.add('picture');
  const view = element('div', { class: 'view checker' }, canvas, gridOverlay(grid));
  view.style.setProperty('--natural-width', `${grid.width}px`);
  return view;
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

// A card's heading with the button that removes the card; its canvases let go of their pixels at once.
function cardHead(name) {
  return element('div', { class: 'card-head' }, element('h3', {}, name), element('button', {
    type: 'button',
    class: 'remove',
    'aria-label': `Remove ${name}`,
    onclick: (event) => {
      const card = event.currentTarget.closest('.card');
      card.querySelectorAll('canvas').forEach((canvas) => {
        canvas.width = 0;
        canvas.height = 0;
      });
      card.remove();
      say(`${name}: removed.`);
    },
  }, 'Remove'));
}

function refusedCard(name, reason) {
  const card = element('article', { class: 'card refused', 'aria-label': name },
    cardHead(name),
    element('p', { class: 'reason', role: 'alert' }, `Not opened: ${reason}`));
  document.getElementById('tubes').prepend(card);
}

// A button that runs one job and says how it went.
function action(label, product, job) {
  return element('button', {
    type: 'button',
    onclick: async () => {
      busy(`Making ${product}…`);
      try {
        await job();
        done(`${product} is ready.`);
      } catch (error) {
        done(`${product}: ${error.message}`);
      }
    },
  }, label);
}

// The pictures waiting to be made into a tube, in the order they were added.
const pictures = [];

function tubeCard(name, tube, fileBytes) {
  const { width, height, columns, rows, version, bytes: pixels } = tube;
  const stem = stemOf(name);
  const canvas = pictureCanvas(pixels, width, height, 4, `${name}: the picture, ${gridText(columns, rows)}`);
  const view = pictureView(canvas, tube);

  const actions = element('div', { class: 'actions' },
    action('Picture as PNG', `${stem}.png`, async () => {
      const png = await run('png', { pixels: pixels.slice().buffer, width, height, channels: 4 });
      download(png.bytes, `${stem}.png`, 'image/png');
    }),
    action('Cells as PNGs (zip)', `${stem}-cells.zip`, async () => {
      const zip = await run('cells', {
        pixels: pixels.slice().buffer, width, height, columns, rows, cellCount: tube.cellCount, stem,
      });
      download(zip.bytes, `${stem}-cells.zip`, 'application/zip');
    }));
  if (tube.thumbnailWidth > 0) {
    actions.append(action('Thumbnail as PNG', `${stem}-thumbnail.png`, async () => {
      const png = await run('png', {
        pixels: tube.thumbnail.slice().buffer, width: tube.thumbnailWidth, height: tube.thumbnailHeight, channels: 3,
      });
      download(png.bytes, `${stem}-thumbnail.png`, 'image/png');
    }));
  }
  // A layered file gives its visible raster layers to the make form, each as one picture, as krent join takes
  // them.
  if (tube.layerPictures > 1 && fileBytes) {
    const count = tube.layerPictures;
    actions.append(action(`Layers to the make form (${count})`, `${count} layers of ${name}`, async () => {
      const { layers } = await run('layers', { bytes: fileBytes.slice(0), count });
      layers.forEach((layer, k) => pictures.push({ name: `${name} layer ${k + 1}`, ...layer }));
      picturesChanged();
    }));
  }
  if (tube.cellCount > 0) {
    actions.append(action('Hose for GIMP (.gih)', `${stem}.gih`, async () => {
      const hose = await run('gih', {
        pixels: pixels.slice().buffer, width, height, columns, rows, cells: tube.cellCount, step: tube.step,
        placement: tube.placement, selection: tube.selection, stem,
      });
      download(hose.bytes, `${stem}.gih`, 'application/octet-stream');
    }));
  }

  const figure = [];
  if (tube.thumbnailWidth > 0) {
    const thumbnail = pictureCanvas(tube.thumbnail, tube.thumbnailWidth, tube.thumbnailHeight, 3,
      `${name}: the thumbnail`);
    thumbnail.className = 'thumbnail';
    figure.push(thumbnail);
  }
  let grid = tube.hasTube ? gridText(columns, rows) : 'none: not a tube (opens as one cell)';
  if (tube.text) grid += ` (${tube.text})`;
  const card = element('article', { class: 'card', 'aria-label': name },
    cardHead(name),
    view,
    element('div', { class: 'about' },
      facts([
        ['Version', `${version}.${tube.minorVersion}`],
        ['Size', `${width} × ${height} pixels`],
        ['Grid', grid],
        ...tube.values,
        ['Cell', tube.cellWidth > 0 ? `${tube.cellWidth} × ${tube.cellHeight} pixels` : 'none'],
        ['Thumbnail', tube.thumbnailWidth > 0 ? `${tube.thumbnailWidth} × ${tube.thumbnailHeight}` : 'none'],
        ...(tube.layers > 1 ? [['Layers', `${tube.layers}`],
          ['Picture', tube.pictureSource === 2 ? "the file's composite" : `merged from ${tube.layers} layers`]] : []),
      ]),
      ...figure),
    actions);
  document.getElementById('tubes').prepend(card);
}

// Opens a tube into a card, or adds a PNG to the pictures; a refusal gets a card of its own. True when opened.
async function openBytes(name, bytes) {
  // Kept for a layered file, whose layers the make form may take later; the worker is handed the original.
  const kept = bytes.slice(0);
  try {
    const result = await run('open', { bytes, name }, [bytes]);
    if (result.isPng) {
      pictures.push({ name, width: result.width, height: result.height, channels: result.channels,
        tubeColumns: result.tubeColumns, tubeRows: result.tubeRows, pixels: result.bytes });
      picturesChanged();
      done(`${name}: added to the pictures to make a tube of.`);
    } else {
      tubeCard(name, result, result.layerPictures > 1 ? kept : null);
      done(`${name}: opened.`);
    }
    return true;
  } catch (error) {
    refusedCard(name, error.message);
    done(`${name}: not opened: ${error.message}`);
    return false;
  }
}

async function openFile(file) {
  busy(`Reading ${file.name}…`);
  let bytes;
  try {
    bytes = await file.arrayBuffer();
  } catch (error) {
    const reason = `cannot read it: ${error.message}`;
    refusedCard(file.name, reason);
    done(`${file.name}: not opened: ${reason}`);
    return;
  }
  await openBytes(file.name, bytes);
}

async function openFiles(files) {
  for (const file of files) await openFile(file);
}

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
  if (!input.disabled) await openFiles([...event.dataTransfer.files]);
});

const makeSection = document.getElementById('make');
const form = document.getElementById('make-form');
const columnsInput = document.getElementById('columns');
const rowsInput = document.getElementById('rows');
const gridFields = document.getElementById('grid-fields');
const gridRule = document.getElementById('grid-rule');
const makeButton = document.getElementById('make-button');
const addAlpha = document.getElementById('add-alpha');
const valueFields = document.getElementById('tube-values');
const cellsInput = document.getElementById('cells');
const stepInput = document.getElementById('step');
const placementInput = document.getElementById('placement');
const selectionInput = document.getElementById('selection');

// The tube values as the form holds them, for the core to judge: no cells typed stands for the default.
function formValues() {
  return {
    cells: cellsInput.value === '' ? NaN : Number(cellsInput.value),
    step: stepInput.value === '' ? NaN : Number(stepInput.value),
    placement: Number(placementInput.value),
    selection: Number(selectionInput.value),
  };
}
const preview = document.getElementById('preview');

function kind() {
  return form.elements.kind.value;
}

// The canvas the preview shows: the one picture, or the pictures joined as the tube will hold them. Made again
// only when the pictures or the kind change; questions asked meanwhile share the answer.
let previewKey = null;
let previewCanvas = null;
let picturesVersion = 0;
// Answers to older questions are dropped: the form shows the latest.
let planSequence = 0;

async function makePreview(frame) {
  if (pictures.length === 1) {
    const [p] = pictures;
    return pictureCanvas(p.pixels, p.width, p.height, p.channels, `${p.name}: the picture`);
  }
  const joined = await run('join', {
    pictures: pictures.map((p) => ({ pixels: p.pixels.slice().buffer, width: p.width, height: p.height,
      channels: p.channels, tubeColumns: p.tubeColumns, tubeRows: p.tubeRows })),
    frame,
  }, [], () => {});
  return pictureCanvas(joined.bytes, joined.width, joined.height, joined.channels, 'the pictures joined');
}

function previewOf(frame) {
  const key = `${picturesVersion} ${frame}`;
  if (previewKey !== key) {
    previewKey = key;
    previewCanvas = makePreview(frame);
  }
  return previewCanvas;
}

// The grid the tube will have, the cut over the picture, and why it cannot be made, as the core answers them
// while the user types.
async function checkGrid() {
  if (pictures.length === 0) return;
  const mine = ++planSequence;
  gridRule.setAttribute('aria-busy', 'true');
  makeButton.disabled = true;
  const frame = kind() === 'frame';
  let plan;
  try {
    plan = await run('plan', {
      shapes: pictures.map((p) => [p.width, p.height, p.channels, p.tubeColumns ?? 0, p.tubeRows ?? 0]),
      frame,
      columns: columnsInput.value === '' ? NaN : Number(columnsInput.value),
      rows: rowsInput.value === '' ? NaN : Number(rowsInput.value),
      addAlpha: addAlpha.checked,
      values: formValues(),
    }, [], () => {});
  } catch (error) {
    plan = { problem: error.message };
  }
  if (mine !== planSequence) return;
  gridFields.hidden = !plan.gridGiven;
  valueFields.hidden = !plan.valuesAsked;
  const problem = plan.problem || '';
  gridRule.textContent = problem
    ? `Cannot make it: ${problem}.`
    : `${gridText(plan.columns, plan.rows)} of ${plan.cellWidth} × ${plan.cellHeight} pixels, from a ` +
      `${plan.width} × ${plan.height} picture.`;
  gridRule.className = problem ? 'problem' : 'ok';
  makeButton.disabled = Boolean(problem);
  gridRule.removeAttribute('aria-busy');
  // The preview follows; a join it cannot make is told by the rule already.
  try {
    const canvas = await previewOf(frame);
    if (mine !== planSequence) return;
    preview.replaceChildren(pictureView(canvas, { ...plan, width: canvas.width, height: canvas.height }));
  } catch {
    if (mine === planSequence) preview.replaceChildren();
  }
}

function picturesChanged() {
  picturesVersion += 1;
  previewKey = null;
  previewCanvas = null;
  preview.replaceChildren();
  const list = document.getElementById('pictures');
  list.replaceChildren(...pictures.map((picture, i) => element('li', {},
    `${picture.name} (${picture.width} × ${picture.height}${picture.channels === 4 ? '' : ', no transparency'}) `,
    element('button', {
      type: 'button',
      'aria-label': `Remove ${picture.name}`,
      onclick: () => {
        pictures.splice(i, 1);
        picturesChanged();
      },
    }, 'Remove'))));
  makeSection.hidden = pictures.length === 0;
  checkGrid();
}

for (const field of [cellsInput, stepInput]) field.addEventListener('input', checkGrid);
columnsInput.addEventListener('input', checkGrid);
rowsInput.addEventListener('input', checkGrid);
form.addEventListener('change', checkGrid);
document.getElementById('clear-pictures').addEventListener('click', () => {
  pictures.length = 0;
  picturesChanged();
  input.focus();
});

form.addEventListener('submit', async (event) => {
  event.preventDefault();
  if (pictures.length === 0) return;
  const frame = kind() === 'frame';
  const stem = stemOf(pictures[0].name);
  busy(`Making ${frame ? 'a frame' : 'a stamp'} file of ${stem}…`);
  makeButton.disabled = true;
  let name = stem;
  try {
    const tube = await run('save', {
      pictures: pictures.map((p) => ({ pixels: p.pixels.slice().buffer, width: p.width, height: p.height,
        channels: p.channels, tubeColumns: p.tubeColumns, tubeRows: p.tubeRows })),
      columns: Number(columnsInput.value),
      rows: Number(rowsInput.value),
      frame,
      addAlpha: addAlpha.checked,
      values: formValues(),
    });
    name = `${stem}.${tube.text}`;
    download(tube.bytes, name, 'application/octet-stream');
    const made = `${name} is ready: ${gridText(tube.columns, tube.rows)}, ${tube.bytes.length} bytes.`;
    // The made tube joins the opened ones, read back as any other.
    await openBytes(name, tube.bytes.buffer);
    done(made);
  } catch (error) {
    done(`${name}: not made: ${error.message}`);
  } finally {
    checkGrid();
  }
});

// The grid's range, the grid a stamp starts from and the tick box's label, from the core.
async function applyRules() {
  const rules = await run('rules', {}, [], () => {});
  for (const field of [columnsInput, rowsInput]) {
    Object.assign(field, { min: rules.minGrid, max: rules.maxGrid, value: rules.defaultGrid });
  }
  document.getElementById('frame-grid').textContent = `${rules.frameGrid} × ${rules.frameGrid}`;
  document.getElementById('add-alpha-label').textContent = rules.text;
  Object.assign(stepInput, { min: rules.minStep, max: rules.maxStep, value: rules.defaultStep });
  // The choices in the order of the values they stand for, as the core lists them.
  for (const [select, kind, chosen] of [[placementInput, 'placement', rules.defaultPlacement],
    [selectionInput, 'selection', rules.defaultSelection]]) {
    const names = rules.values.filter(([key]) => key === kind).map(([, name]) => name);
    select.replaceChildren(...names.map((name, i) => element('option', { value: String(i) }, name)));
    select.value = String(chosen);
  }
}

if (location.protocol === 'file:') cannotRun('');
else applyRules().catch(() => {});
