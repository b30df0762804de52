// The page of kvb view: the tree of the served files, the chosen traces drawn with
// dygraphs in panels over one x axis, cursors and their read-out, and the polling
// that follows a file while a simulation records into it. The server reduces every
// window to about two points a pixel column; the page never holds a whole channel.
'use strict';
(function () {
  const token = new URLSearchParams(location.search).get('token') || '';
  // The colours of kvb plot (plot_cairo.cpp).
  const PALETTE = ['#1f77b4', '#ff7f0e', '#2ca02c', '#d62728', '#9467bd',
                   '#8c564b', '#e377c2', '#7f7f7f', '#bcbd22', '#17becf'];
  const POLL_MS = 400;
  // Characters that name logic levels: low, high, and unknown or floating between.
  const LEVELS = new Map([...'0Ll'].map((c) => [c.charCodeAt(0), 0]).concat(
    [...'1Hh'].map((c) => [c.charCodeAt(0), 1]), [...'XxZzUuWw-'].map((c) => [c.charCodeAt(0), 0.5])));

  // Everything the page shows; window.kvbView lets tests look at it.
  const state = {
    tree: null,          // the answer of /api/tree
    generations: [],     // per file, as /api/state tells them
    traces: [],          // the chosen traces, in the order they were chosen
    overlay: {},         // "file/task": choosing a channel chooses it in every run
    open: new Set(),     // keys of the tree's open folders
    logx: false, logy: false, follow: false,
    window: null,        // [x0, x1] shown, null: the whole range
    full: null,          // [lo, hi] of the traces' x
    cursorA: null, cursorB: null, hoverX: null,
    panels: [],          // {key, title, traces, axes, div, chart, graph}
    fetchSeq: 0, fetched: 0, fetchPending: false, drawSeq: 0, requests: 0, colourNext: 0,
    lastFetchMs: 0, error: null,
  };
  window.kvbView = state;

  const $ = (id) => document.getElementById(id);
  function el(tag, attrs, ...children) {
    const e = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) {
      if (k === 'class') e.className = v;
      else if (k.startsWith('on')) e.addEventListener(k.slice(2), v);
      else if (v !== undefined && v !== null && v !== false) e.setAttribute(k, v === true ? '' : v);
    }
    for (const c of children) if (c !== null && c !== undefined) e.append(c);
    return e;
  }

  async function api(path, params) {
    const q = new URLSearchParams(params || {});
    q.set('token', token);
    state.requests++;
    const r = await fetch(path + '?' + q.toString(), {cache: 'no-store'});
    const body = await r.json();
    if (!r.ok) throw new Error(body.error || ('HTTP ' + r.status));
    return body;
  }

  function status(text) { $('status').textContent = text; }

  // ---- numbers ----
  function fmt(v) {
    if (v === null || v === undefined || !isFinite(v)) return '—';
    if (v === 0) return '0';
    const a = Math.abs(v);
    if (a >= 1e-4 && a < 1e6) return Number(v.toPrecision(6)).toString();
    return v.toExponential(4).replace(/\.?0+e/, 'e').replace('e+', 'e');
  }
  function withUnit(v, unit) { return fmt(v) + (unit && v !== null && isFinite(v) ? ' ' + unit : ''); }

  // ---- the tree ----
  function analysisOf(t) {
    return state.tree.files[t.f].tasks[t.t].runs[t.r].analyses[t.a];
  }
  function channelKey(f, t, r, a, c) { return [f, t, r, a, c].join('/'); }
  function isDigital(ch) { return ch.type === 'enum' || ch.type === 'char'; }
  function runLabel(run) {
    const p = run.parameters.map(([n, v]) => n + '=' + fmt(v)).join(', ');
    return 'run ' + run.number + (p ? ' (' + p + ')' : '');
  }

  function renderTree() {
    const root = $('tree');
    root.textContent = '';
    const chosen = new Set(state.traces.map((t) => channelKey(t.f, t.t, t.r, t.a, t.c)));
    state.tree.files.forEach((file, f) => {
      const fileBox = folder('f' + f, 'file', el('span', {}, file.name, ' ',
        el('span', {class: 'meta', title: file.path}, file.tasks.length + ' task' + (file.tasks.length === 1 ? '' : 's'))), true);
      if (file.error) fileBox.append(el('div', {class: 'error'}, file.error));
      file.tasks.forEach((task, t) => {
        const taskBox = folder('f' + f + 't' + t, 'task', el('span', {}, task.name, ' ',
          el('span', {class: 'meta'}, task.type + ' · ' + task.runs.length + ' run' + (task.runs.length === 1 ? '' : 's')),
          task.status ? el('span', {class: 'error', title: 'the recording stopped early'}, ' ' + task.status) : null),
          file.tasks.length === 1);
        if (task.runs.length > 1) {
          const key = f + '/' + t;
          taskBox.append(el('label', {class: 'overlay', title: 'choosing a channel chooses it in every run of the task'},
            el('input', {type: 'checkbox', 'data-overlay': key, checked: !!state.overlay[key],
              onchange: (e) => { state.overlay[key] = e.target.checked; }}),
            ' overlay all runs'));
        }
        task.runs.forEach((run, r) => {
          const params = run.parameters.map(([n, v]) => n + '=' + fmt(v)).join(', ');
          const runBox = folder('f' + f + 't' + t + 'r' + r, 'run', el('span', {}, 'run ' + run.number, ' ',
            el('span', {class: 'params'}, params)), task.runs.length === 1);
          run.analyses.forEach((an, a) => {
            const anBox = folder('f' + f + 't' + t + 'r' + r + 'a' + a, 'analysis', el('span', {}, an.name, ' ',
              el('span', {class: 'meta'}, an.steps + ' steps')), run.analyses.length === 1 && task.runs.length === 1);
            an.channels.forEach((ch, c) => {
              const unit = ch.unit ? ' [' + ch.unit + ']' : '';
              const base = c === 0;
              const usable = ch.plottable && !base;
              const why = base ? 'the x axis of the analysis: ' + an.x_name + (an.x_unit ? ' [' + an.x_unit + ']' : '')
                : (ch.plottable ? ch.type : ch.type + ': not drawn');
              anBox.append(el('label', {class: 'channel' + (usable ? '' : ' disabled'), title: why},
                el('input', {type: 'checkbox', disabled: !usable, 'data-channel': channelKey(f, t, r, a, c),
                  checked: chosen.has(channelKey(f, t, r, a, c)),
                  onchange: (e) => choose(f, t, r, a, c, e.target.checked)}),
                ' ' + ch.name + unit + ' ', el('span', {class: 'meta'}, '· ' + ch.entries + ' samples' + (base ? ' · x' : ''))));
            });
            runBox.append(anBox);
          });
          taskBox.append(runBox);
        });
        fileBox.append(taskBox);
      });
      root.append(fileBox);
    });
  }

  // A folder of the tree that keeps its open state across renderings.
  function folder(key, cls, summary, openFirst) {
    if (openFirst && !state.open.has(key) && !state.open.has('-' + key)) state.open.add(key);
    const d = el('details', {class: cls, open: state.open.has(key), 'data-key': key}, el('summary', {}, summary));
    d.addEventListener('toggle', () => {
      if (d.open) { state.open.add(key); state.open.delete('-' + key); }
      else { state.open.delete(key); state.open.add('-' + key); }
    });
    return d;
  }

  // ---- choosing traces ----
  function choose(f, t, r, a, c, on) {
    const task = state.tree.files[f].tasks[t];
    const an = task.runs[r].analyses[a];
    const name = an.channels[c].name;
    const runs = state.overlay[f + '/' + t] ? task.runs.map((_, i) => i) : [r];
    for (const ri of runs) {
      // The same analysis and channel by name in the other runs.
      const ai = task.runs[ri].analyses.findIndex((x) => x.name === an.name);
      if (ai < 0) continue;
      const ci = task.runs[ri].analyses[ai].channels.findIndex((x) => x.name === name);
      if (ci < 1) continue;
      if (on) addTraces(f, t, ri, ai, ci); else removeTraces(f, t, ri, ai, ci);
    }
    renderTree();
    relayout();
  }

  function domainOf(an) { return an.type + '|' + an.x_unit; }

  function addTraces(f, t, r, a, c) {
    const key = channelKey(f, t, r, a, c);
    if (state.traces.some((x) => x.channel === key)) return;
    const task = state.tree.files[f].tasks[t];
    const run = task.runs[r];
    const an = run.analyses[a];
    const ch = an.channels[c];
    const domain = domainOf(an);
    if (state.traces.length && state.traces[0].domain !== domain) {
      status('other x axis: the traces of ' + state.traces[0].domain.split('|')[0] + ' were replaced');
      state.traces = [];
      state.window = null;
    }
    state.logx = an.type === 'AC';
    const colour = PALETTE[state.colourNext++ % PALETTE.length];
    const many = task.runs.length > 1;
    const label = ch.name + (many ? ' · run ' + run.number : '') + (state.tree.files.length > 1 ? ' · ' + state.tree.files[f].name : '');
    const base = {f, t, r, a, c, channel: key, domain, colour, name: ch.name, type: ch.type,
      labels: ch.labels || null, run: runLabel(run), xName: an.x_name, xUnit: an.x_unit, data: null};
    if (ch.type === 'complex') {
      state.traces.push(Object.assign({}, base, {key: key + '/db', part: 'db', unit: 'dB', label: label + ' dB'}));
      state.traces.push(Object.assign({}, base, {key: key + '/phase', part: 'phase', unit: '°', label: label + ' phase'}));
    } else {
      state.traces.push(Object.assign({}, base, {key: key + '/value', part: 'value', unit: ch.unit, label}));
    }
  }

  function removeTraces(f, t, r, a, c) {
    const key = channelKey(f, t, r, a, c);
    state.traces = state.traces.filter((x) => x.channel !== key);
  }

  // ---- panels: one y axis per unit, two units to a panel; magnitude and phase of
  // complex traces in panels of their own, and every digital trace in its own strip.
  function panelsOf(traces) {
    const panels = new Map();
    const units = [];
    const add = (key, title, trace, axis, kind) => {
      if (!panels.has(key)) panels.set(key, {key, title, kind, traces: [], axes: {}});
      const p = panels.get(key);
      p.traces.push(trace);
      trace.axis = axis;
      p.axes[axis] = trace.unit;
    };
    for (const tr of traces) {
      if (tr.part === 'db') add('mag', 'magnitude', tr, 'y', 'analog');
      else if (tr.part === 'phase') add('phase', 'phase', tr, 'y', 'analog');
      else if (isDigital(tr)) add('dig:' + tr.key, tr.label, tr, 'y', 'digital');
      else {
        let u = units.indexOf(tr.unit);
        if (u < 0) { units.push(tr.unit); u = units.length - 1; }
        add('u' + Math.floor(u / 2), '', tr, u % 2 ? 'y2' : 'y', 'analog');
      }
    }
    const order = (p) => p.kind === 'digital' ? 3 : p.key === 'mag' ? 1 : p.key === 'phase' ? 2 : 0;
    return [...panels.values()].sort((a, b) => order(a) - order(b));
  }

  function relayout() {
    for (const p of state.panels) if (p.graph) p.graph.destroy();
    const charts = $('charts');
    charts.textContent = '';
    state.panels = panelsOf(state.traces);
    if (!state.panels.length) {
      charts.append(el('p', {class: 'note', id: 'empty'}, 'Choose channels in the tree on the left.'));
      state.full = null;
      renderReadout();
      return;
    }
    for (const p of state.panels) {
      p.chart = el('div', {class: 'chart'});
      p.div = el('div', {class: 'panel', 'data-panel': p.key}, p.chart);
      charts.append(p.div);
    }
    fetchAll();
  }

  // ---- data ----
  function plotWidth() {
    const p = state.panels[0];
    if (p && p.graph) return Math.max(50, Math.round(p.graph.getArea().w));
    return Math.max(50, $('charts').clientWidth - 140);
  }

  let fetchTimer = null;
  function scheduleFetch(delay) {
    clearTimeout(fetchTimer);
    state.fetchPending = true;
    fetchTimer = setTimeout(fetchAll, delay === undefined ? 15 : delay);
  }

  async function fetchAll() {
    const seq = ++state.fetchSeq;
    state.fetchPending = false;
    const traces = state.traces.slice();
    if (!traces.length) { state.fetched = seq; return; }
    const started = performance.now();
    const width = plotWidth();
    const win = state.follow && state.window && state.full ? followed(state.window, state.full) : state.window;
    try {
      const answers = await Promise.all(traces.map((tr) => {
        const q = {file: tr.f, task: tr.t, run: tr.r, analysis: tr.a, channel: tr.c, width, logx: state.logx ? 1 : 0};
        if (tr.part !== 'value') q.part = tr.part;
        if (win) { q.x0 = win[0]; q.x1 = win[1]; }
        return api('/api/data', q);
      }));
      if (seq !== state.fetchSeq) return;  // a newer request is on its way
      let lo = Infinity, hi = -Infinity;
      answers.forEach((d, i) => {
        traces[i].data = {x: d.x, y: d.y, steps: d.steps, reduced: d.reduced};
        // Characters of logic levels are drawn at their level, others at their code.
        if (traces[i].type === 'char' && d.y.every((v) => v === null || LEVELS.has(v))) {
          traces[i].data.code = d.y;
          traces[i].data.y = d.y.map((v) => v === null ? null : LEVELS.get(v));
        }
        if (d.range) { lo = Math.min(lo, d.range[0]); hi = Math.max(hi, d.range[1]); }
      });
      state.full = lo <= hi ? [lo, hi] : null;
      if (state.follow && win && state.full) {
        // The file grew past the window asked for: ask again for the newest end.
        state.window = followed(win, state.full);
        if (state.window[1] !== win[1]) scheduleFetch(0);
      }
      state.lastFetchMs = performance.now() - started;
      state.error = null;
      state.fetched = seq;
      draw();
      const points = answers.reduce((s, d) => s + d.x.length, 0);
      status(traces.length + ' trace' + (traces.length === 1 ? '' : 's') + ' · ' + points + ' points · ' +
        Math.round(state.lastFetchMs) + ' ms');
    } catch (e) {
      if (seq !== state.fetchSeq) return;
      state.fetched = seq;
      state.error = String(e.message || e);
      status('error: ' + state.error);
    }
  }

  // The window of the same width that ends at the newest sample.
  function followed(win, full) {
    const span = win[1] - win[0];
    if (state.logx) {
      const s = Math.log10(win[1] / win[0]);
      return [full[1] / Math.pow(10, s), full[1]];
    }
    return [full[1] - span, full[1]];
  }

  // Rows for dygraphs: the x values of all traces of a panel, each trace's value
  // where it has one, null where only another trace has a point (connected), NaN
  // for a break in its own line.
  function rowsOf(traces) {
    const all = [];
    traces.forEach((tr, j) => {
      if (!tr.data) return;
      const {x, y} = tr.data;
      for (let i = 0; i < x.length; i++) {
        if (x[i] === null) { if (i > 0 && x[i - 1] !== null) all.push([x[i - 1], j, NaN, 1]); continue; }
        all.push([x[i], j, y[i] === null ? NaN : y[i], 0]);
      }
    });
    all.sort((p, q) => p[0] - q[0] || p[3] - q[3]);
    const rows = [];
    let row = null;
    for (const [x, j, y, br] of all) {
      if (!row || row[0] !== x || br || row[j + 1] !== null) {
        row = [x].concat(traces.map(() => null));
        rows.push(row);
      }
      row[j + 1] = y;
    }
    return rows;
  }

  function draw() {
    const seq = ++state.drawSeq;
    const win = state.window || state.full;
    const last = state.panels[state.panels.length - 1];
    for (const p of state.panels) {
      const rows = rowsOf(p.traces);
      const labels = ['x'].concat(p.traces.map((t, i) => t.label + '\u200b'.repeat(i)));
      const series = {};
      p.traces.forEach((t, i) => {
        series[labels[i + 1]] = {axis: t.axis, color: t.colour, stepPlot: isDigital(t) || t.type === 'integer'};
      });
      const digital = p.kind === 'digital';
      const opts = {
        file: rows.length ? rows : [[win ? win[0] : 0].concat(p.traces.map(() => null))],
        labels, series,
        dateWindow: win || undefined,
        connectSeparatedPoints: true,
        drawPoints: false, strokeWidth: 1.5,
        legend: 'never',
        height: digital ? 64 : 280,
        xlabel: p === last ? (p.traces[0].xName + (p.traces[0].xUnit ? ' [' + p.traces[0].xUnit + ']' : '')) : null,
        ylabel: digital ? p.title : unitLabel(p.axes.y, p),
        y2label: p.axes.y2 !== undefined ? unitLabel(p.axes.y2, p) : null,
        axes: {
          x: {logscale: state.logx, drawAxis: p === last, axisLabelFormatter: fmt, valueFormatter: fmt},
          y: digital ? digitalAxis(p.traces[0]) : {logscale: state.logy, axisLabelFormatter: fmt, axisLabelWidth: 60},
          y2: {logscale: state.logy, axisLabelFormatter: fmt, axisLabelWidth: 60, drawGrid: false, independentTicks: true},
        },
        gridLineColor: '#e6e6e6', axisLineColor: '#9e9e9e',
        xRangePad: 0, yRangePad: digital ? 4 : 6,
        rightGap: 12,
        interactionModel: interactionModel(),
        underlayCallback: digital ? (ctx, area, g) => drawDigitalLabels(ctx, area, g, p.traces[0]) : null,
        drawCallback: () => placeCursors(p),
      };
      if (!p.graph) {
        p.graph = new Dygraph(p.chart, opts.file, opts);
        p.graph.ready(() => placeCursors(p));
        p.div.addEventListener('mousemove', (e) => hover(p, e));
        p.div.addEventListener('mouseleave', () => { state.hoverX = null; placeAllCursors(); renderReadout(); });
        p.div.addEventListener('wheel', (e) => wheel(p, e), {passive: false});
      } else {
        p.graph.updateOptions(opts);
      }
    }
    state.drawn = seq;
    renderReadout();
  }

  function unitLabel(unit, p) {
    if (p.key === 'mag') return 'magnitude [dB]';
    if (p.key === 'phase') return 'phase [°]';
    return unit ? '[' + unit + ']' : '';
  }

  // Digital traces: the levels of an enumeration named, characters as letters.
  function labelOf(tr, v) {
    if (v === null || !isFinite(v)) return '';
    if (tr.type === 'char') return v >= 32 && v < 127 ? String.fromCharCode(v) : '\\x' + v.toString(16);
    if (tr.labels) { const m = tr.labels.find(([n]) => n === v); if (m) return m[1]; }
    return String(v);
  }
  // The y axis of a digital strip names its levels: every name of a short
  // enumeration; else the levels that the points shown take, as many as fit (the
  // lowest and the highest always), each by its name or its letters (a logic level
  // by all the letters drawn at it, as "X/Z").
  function digitalAxis(tr) {
    const axis = {axisLabelWidth: 60, logscale: false};
    if (tr.type === 'enum' && tr.labels && tr.labels.length <= 6) {
      axis.ticker = () => tr.labels.map(([v, n]) => ({v, label: n}));
    } else {
      axis.ticker = (min, max, pixels) => levelTicks(tr, min, max, pixels);
    }
    return axis;
  }
  function levelTicks(tr, min, max, pixels) {
    if (!tr.data) return [];
    const names = new Map();  // level -> its names
    const {y} = tr.data, codes = tr.data.code || y;
    for (let i = 0; i < y.length; i++) {
      if (y[i] === null || !isFinite(y[i]) || y[i] < min || y[i] > max) continue;
      if (!names.has(y[i])) names.set(y[i], new Set());
      names.get(y[i]).add(labelOf(tr, codes[i]));
    }
    const levels = [...names.keys()].sort((a, b) => a - b);
    const fit = Math.max(2, Math.floor(pixels / 14));
    const shown = levels.length <= fit ? levels
      : [...new Set(Array.from({length: fit}, (_, k) => levels[Math.round(k * (levels.length - 1) / (fit - 1))]))];
    return shown.map((v) => ({v, label: [...names.get(v)].sort().join('/')}));
  }
  function drawDigitalLabels(ctx, area, g, tr) {
    if (!tr.data) return;
    const {x, y} = tr.data;
    ctx.save();
    ctx.font = '11px "DejaVu Sans", sans-serif';
    ctx.fillStyle = '#333';
    let i = 0;
    while (i < x.length) {
      if (x[i] === null || y[i] === null) { i++; continue; }
      let j = i + 1;
      while (j < x.length && x[j] !== null && y[j] === y[i]) j++;
      const x0 = Math.max(area.x, g.toDomXCoord(x[i]));
      const x1 = Math.min(area.x + area.w, j < x.length && x[j] !== null ? g.toDomXCoord(x[j]) : area.x + area.w);
      const text = labelOf(tr, (tr.data.code || y)[i]);
      const w = ctx.measureText(text).width;
      // Above the line, or below it at the top of the strip.
      const py = g.toDomYCoord(y[i]);
      ctx.textBaseline = py - 13 < area.y ? 'top' : 'bottom';
      if (x1 - x0 > w + 6) ctx.fillText(text, (x0 + x1 - w) / 2, py + (py - 13 < area.y ? 2 : -2));
      i = j;
    }
    ctx.restore();
  }

  // ---- zoom, pan, cursors ----
  function setWindow(win) {
    if (win && !(win[0] < win[1])) return;
    if (win && state.full && win[0] <= state.full[0] && win[1] >= state.full[1]) win = null;
    state.window = win;
    // Redrawn at once over what is there, then with the points of the new window.
    const shown = win || state.full;
    for (const p of state.panels) if (p.graph && shown) p.graph.updateOptions({dateWindow: shown});
    scheduleFetch();
  }

  function shownRange() { return state.window || state.full; }

  // Zooms by factor (< 1: in) around x (data coordinates).
  function zoomAround(x, factor) {
    const w = shownRange();
    if (!w) return;
    if (state.logx) {
      const a = Math.log10(w[0]), b = Math.log10(w[1]), c = Math.log10(x);
      setWindow([Math.pow(10, c - (c - a) * factor), Math.pow(10, c + (b - c) * factor)]);
    } else {
      setWindow([x - (x - w[0]) * factor, x + (w[1] - x) * factor]);
    }
  }
  function pan(fraction) {
    const w = shownRange();
    if (!w) return;
    if (state.logx) {
      const d = Math.log10(w[1] / w[0]) * fraction;
      setWindow([w[0] * Math.pow(10, d), w[1] * Math.pow(10, d)]);
    } else {
      const d = (w[1] - w[0]) * fraction;
      setWindow([w[0] + d, w[1] + d]);
    }
  }

  function interactionModel() {
    return {
      mousedown(event, g, context) {
        if (event.button && event.button === 2) return;
        context.initializeMouseDown(event, g, context);
        // The context lives on between drags: the end of the last one must not count.
        context.dragEndX = context.dragEndY = null;
        context.shiftClick = event.shiftKey;
        if (event.shiftKey) Dygraph.startPan(event, g, context);
        else Dygraph.startZoom(event, g, context);
        const move = (e) => {
          if (context.isZooming) Dygraph.moveZoom(e, g, context);
          else if (context.isPanning) Dygraph.movePan(e, g, context);
        };
        const up = (e) => {
          document.removeEventListener('mousemove', move);
          document.removeEventListener('mouseup', up);
          const moved = context.dragEndX !== null && Math.abs(context.dragEndX - context.dragStartX) > 4;
          if (context.isZooming) {
            g.clearZoomRect_();
            if (moved) {
              const a = g.toDataXCoord(Math.min(context.dragStartX, context.dragEndX));
              const b = g.toDataXCoord(Math.max(context.dragStartX, context.dragEndX));
              setWindow([a, b]);
            }
          } else if (context.isPanning && moved) {
            setWindow(g.xAxisRange());
          }
          if (!moved) {
            const x = g.toDataXCoord(context.dragStartX);
            if (context.shiftClick) state.cursorB = x; else state.cursorA = x;
            placeAllCursors();
            renderReadout();
          }
          context.isZooming = context.isPanning = false;
          context.destroy();
        };
        document.addEventListener('mousemove', move);
        document.addEventListener('mouseup', up);
      },
      willDestroyContextMyself: true,
      dblclick() { setWindow(null); },
    };
  }

  function wheel(p, e) {
    if (!p.graph) return;
    e.preventDefault();
    const rect = p.chart.getBoundingClientRect();
    const x = p.graph.toDataXCoord(e.clientX - rect.left);
    if (!isFinite(x)) return;
    zoomAround(x, e.deltaY < 0 ? 0.8 : 1.25);
  }

  function hover(p, e) {
    if (!p.graph) return;
    const rect = p.chart.getBoundingClientRect();
    const area = p.graph.getArea();
    const px = e.clientX - rect.left;
    state.hoverX = px >= area.x && px <= area.x + area.w ? p.graph.toDataXCoord(px) : null;
    placeAllCursors();
    renderReadout();
  }

  function placeAllCursors() { for (const p of state.panels) placeCursors(p); }
  function placeCursors(p) {
    if (!p.graph || !p.div) return;
    const area = p.graph.getArea();
    for (const [name, x] of [['hover', state.hoverX], ['a', state.cursorA], ['b', state.cursorB]]) {
      let line = p.div.querySelector('.cursor.' + name);
      const px = x === null ? NaN : p.graph.toDomXCoord(x);
      if (!isFinite(px) || px < area.x - 1 || px > area.x + area.w + 1) { if (line) line.remove(); continue; }
      if (!line) {
        line = el('div', {class: 'cursor ' + name}, name === 'hover' ? null : el('span', {class: 'tag'}, name.toUpperCase()));
        p.div.append(line);
      }
      line.style.left = px + 'px';
      line.style.top = area.y + 'px';
      line.style.height = area.h + 'px';
    }
  }

  // The value of a trace at x: of the nearest point (points are the samples when
  // zoomed in far enough), held for digital traces.
  function valueAt(tr, x) {
    if (!tr.data || x === null) return null;
    const xs = tr.data.x;
    let lo = 0, hi = xs.length - 1, best = -1;
    // The last point at or before x (breaks have x null and are skipped).
    while (lo <= hi) {
      const m = (lo + hi) >> 1;
      let k = m;
      while (k >= lo && xs[k] === null) k--;
      if (k < lo) { lo = m + 1; continue; }
      if (xs[k] <= x) { best = k; lo = m + 1; } else hi = k - 1;
    }
    if (best < 0) return null;
    const y = tr.data.y;
    if (isDigital(tr) || tr.type === 'integer') return (tr.data.code || y)[best];
    const next = best + 1 < xs.length && xs[best + 1] !== null ? best + 1 : -1;
    if (next < 0 || y[best] === null || y[next] === null) return xs[best] === x ? y[best] : (next < 0 ? null : y[best]);
    const x0 = xs[best], x1 = xs[next];
    if (x1 === x0) return y[best];
    const ta = (x - x0) / (x1 - x0);
    return y[best] + (y[next] - y[best]) * ta;
  }

  function renderReadout() {
    const table = $('readout');
    table.textContent = '';
    if (!state.traces.length) return;
    const xUnit = state.traces[0].xUnit;
    const {hoverX, cursorA, cursorB} = state;
    const both = cursorA !== null && cursorB !== null;
    const head = el('tr', {}, el('th', {}, 'trace'), el('th', {}, 'run'),
      el('th', {}, 'at ' + withUnit(hoverX, xUnit)),
      el('th', {}, 'A ' + withUnit(cursorA, xUnit)), el('th', {}, 'B ' + withUnit(cursorB, xUnit)),
      el('th', {}, 'Δ ' + (both ? withUnit(cursorB - cursorA, xUnit) : '—')));
    table.append(head);
    for (const tr of state.traces) {
      const show = (v) => isDigital(tr) && v !== null ? labelOf(tr, v) : withUnit(v, tr.unit);
      const a = valueAt(tr, cursorA), b = valueAt(tr, cursorB);
      const d = both && a !== null && b !== null && !isDigital(tr) ? withUnit(b - a, tr.unit) : '—';
      table.append(el('tr', {'data-trace': tr.key},
        el('td', {}, el('span', {class: 'swatch', style: 'background:' + tr.colour}), tr.label),
        el('td', {class: 'params'}, tr.run),
        el('td', {}, show(valueAt(tr, hoverX))), el('td', {}, show(a)), el('td', {}, show(b)), el('td', {}, d)));
    }
  }

  // ---- following the files ----
  async function loadTree() {
    state.tree = await api('/api/tree');
    state.generations = state.tree.files.map((f) => f.generation);
    // Traces whose channel is no more (a task replaced by a new simulation) go.
    state.traces = state.traces.filter((tr) => {
      const file = state.tree.files[tr.f];
      const task = file && file.tasks[tr.t];
      const run = task && task.runs[tr.r];
      const an = run && run.analyses[tr.a];
      const ch = an && an.channels[tr.c];
      return ch && ch.name === tr.name;
    });
    renderTree();
  }

  let polling = false;
  async function poll() {
    if (polling) return;
    polling = true;
    try {
      const s = await api('/api/state');
      if (s.generations.join() !== state.generations.join()) {
        const before = state.panels.map((p) => p.key).join();
        await loadTree();
        if (panelsOf(state.traces).map((p) => p.key).join() !== before) relayout();
        else fetchAll();
      }
    } catch (e) {
      status('error: ' + (e.message || e));
    } finally {
      polling = false;
    }
  }

  function keys(e) {
    if (e.target && (e.target.tagName === 'INPUT' || e.target.tagName === 'TEXTAREA')) {
      if (e.target.type !== 'checkbox') return;
    }
    const w = shownRange();
    const mid = w ? (state.logx ? Math.sqrt(w[0] * w[1]) : (w[0] + w[1]) / 2) : null;
    switch (e.key) {
      case '+': case '=': if (mid !== null) zoomAround(state.hoverX !== null ? state.hoverX : mid, 0.5); break;
      case '-': case '_': if (mid !== null) zoomAround(state.hoverX !== null ? state.hoverX : mid, 2); break;
      case 'ArrowLeft': pan(-0.2); break;
      case 'ArrowRight': pan(0.2); break;
      case '0': case 'Home': setWindow(null); break;
      case 'l': $('logy').click(); break;
      case 'f': $('follow').click(); break;
      case 'Escape': state.cursorA = state.cursorB = null; placeAllCursors(); renderReadout(); break;
      default: return;
    }
    e.preventDefault();
  }

  function start() {
    $('logy').addEventListener('change', (e) => { state.logy = e.target.checked; draw(); });
    $('follow').addEventListener('change', (e) => {
      state.follow = e.target.checked;
      if (state.follow && state.window && state.full) setWindow(followed(state.window, state.full));
    });
    $('whole').addEventListener('click', () => setWindow(null));
    $('clearCursors').addEventListener('click', () => { state.cursorA = state.cursorB = null; placeAllCursors(); renderReadout(); });
    $('clear').addEventListener('click', () => { state.traces = []; state.window = null; renderTree(); relayout(); });
    document.addEventListener('keydown', keys);
    window.addEventListener('resize', () => scheduleFetch(150));
    loadTree().then(() => { status('ready'); state.ready = true; }, (e) => status('error: ' + (e.message || e)));
    setInterval(poll, POLL_MS);
  }

  // For tests and scripts: choose a channel by names, as a click in the tree does.
  state.choose = function (file, task, run, analysis, channel, on) {
    const f = state.tree.files.findIndex((x) => x.name === file);
    const t = f < 0 ? -1 : state.tree.files[f].tasks.findIndex((x) => x.name === task);
    if (t < 0) throw new Error('no task ' + task);
    const runs = state.tree.files[f].tasks[t].runs;
    const r = runs.findIndex((x) => x.number === run);
    if (r < 0) throw new Error('no run ' + run);
    const a = runs[r].analyses.findIndex((x) => x.name === analysis);
    const c = a < 0 ? -1 : runs[r].analyses[a].channels.findIndex((x) => x.name === channel);
    if (c < 0) throw new Error('no channel ' + channel);
    const box = document.querySelector('input[data-channel="' + channelKey(f, t, r, a, c) + '"]');
    if (box.checked !== (on !== false)) box.click();
  };
  state.setWindow = setWindow;

  document.addEventListener('DOMContentLoaded', start);
})();
