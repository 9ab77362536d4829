/*
 * Serves a complete HTML status page from one compile-time string, with no node figures in it; the
 * browser running its script fetches those. There, refresh requests /status.json and passes the
 * parsed reply to show, which keeps it in the variable last, fills the cards and calls drawCharts.
 * The charts are drawn from last alone, so a window resize redraws them, 100 ms after the final
 * resize event, without another request. The next refresh is scheduled 5000 ms after the previous
 * one has ended, successfully or not, so polls do not overlap. A failed poll leaves the old
 * figures standing and marks the header line stale.
 */
#include "metrics/status_page.h"

namespace dvnt::metrics {
namespace {

// The page keeps to what a current browser has built in: CSS grid, fetch, canvas. Numbers are
// written with textContent, never as markup.
constexpr std::string_view kPage = R"PAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Dorvante node status</title>
<link rel="icon" href="data:,">
<style>
:root {
  --bg: #0f141a; --panel: #18202a; --line: #263241; --text: #e6edf3; --muted: #8b9bb0;
  --accent: #4fb3ff; --accent2: #ffb454; --accent3: #7ee787; --bad: #ff7b72;
}
* { box-sizing: border-box; }
html, body { margin: 0; background: var(--bg); color: var(--text);
  font: 15px/1.4 system-ui, -apple-system, "Segoe UI", Roboto, sans-serif; }
header { display: flex; flex-wrap: wrap; align-items: baseline; gap: 8px 16px;
  padding: 16px 20px; border-bottom: 1px solid var(--line); }
header h1 { font-size: 20px; margin: 0; font-weight: 600; }
#network { color: var(--accent); font-weight: 600; }
#updated { color: var(--muted); font-size: 13px; margin-left: auto; }
#updated.stale { color: var(--bad); }
main { padding: 16px 20px 32px; max-width: 1400px; margin: 0 auto; }
.cards { display: grid; gap: 12px; grid-template-columns: repeat(auto-fill, minmax(170px, 1fr)); }
.card { background: var(--panel); border: 1px solid var(--line); border-radius: 10px;
  padding: 12px 14px; min-width: 0; }
.card .label { color: var(--muted); font-size: 12px; text-transform: uppercase;
  letter-spacing: .06em; }
.card .value { font-size: 26px; font-weight: 600; margin-top: 2px; white-space: nowrap;
  overflow: hidden; text-overflow: ellipsis; font-variant-numeric: tabular-nums; }
.card .sub { color: var(--muted); font-size: 13px; white-space: nowrap; overflow: hidden;
  text-overflow: ellipsis; }
.charts { display: grid; gap: 12px; margin-top: 16px;
  grid-template-columns: repeat(auto-fit, minmax(340px, 1fr)); }
.chart { background: var(--panel); border: 1px solid var(--line); border-radius: 10px;
  padding: 12px 14px 8px; min-width: 0; }
.chart h2 { font-size: 14px; font-weight: 600; margin: 0 0 6px; }
.chart h2 span { color: var(--muted); font-weight: 400; }
.chart canvas { display: block; width: 100%; height: 200px; }
#tiphash { font-family: ui-monospace, SFMono-Regular, Menlo, monospace; font-size: 12px;
  color: var(--muted); margin-top: 12px; overflow-wrap: anywhere; }
@media (max-width: 480px) {
  header, main { padding-left: 12px; padding-right: 12px; }
  .cards { grid-template-columns: repeat(2, minmax(0, 1fr)); gap: 8px; }
  .card .value { font-size: 21px; }
  .charts { grid-template-columns: minmax(0, 1fr); }
  .chart canvas { height: 170px; }
}
</style>
</head>
<body>
<header>
  <h1>Dorvante node</h1><span id="network">&nbsp;</span><span id="version"></span>
  <span id="updated">loading&hellip;</span>
</header>
<main>
  <section class="cards">
    <div class="card"><div class="label">Height</div><div class="value" id="height">&ndash;</div>
      <div class="sub" id="bestpeer">&nbsp;</div></div>
    <div class="card"><div class="label">Tip age</div><div class="value" id="tipage">&ndash;</div>
      <div class="sub" id="tiptime">&nbsp;</div></div>
    <div class="card"><div class="label">Peers</div><div class="value" id="peers">&ndash;</div>
      <div class="sub" id="peerdirs">&nbsp;</div></div>
    <div class="card"><div class="label">Pool</div><div class="value" id="pool">&ndash;</div>
      <div class="sub" id="poolsub">&nbsp;</div></div>
    <div class="card"><div class="label">Hash rate</div><div class="value" id="hashrate">&ndash;</div>
      <div class="sub" id="mining">&nbsp;</div></div>
    <div class="card"><div class="label">Difficulty</div>
      <div class="value" id="difficulty">&ndash;</div><div class="sub">of the best block</div></div>
  </section>
  <div id="tiphash">&nbsp;</div>
  <section class="charts">
    <div class="chart"><h2>Block intervals <span>seconds, recent blocks</span></h2>
      <canvas id="intervals"></canvas></div>
    <div class="chart"><h2>Difficulty <span>recent blocks</span></h2>
      <canvas id="difficultychart"></canvas></div>
    <div class="chart"><h2>Pool size <span>transactions, recent minutes</span></h2>
      <canvas id="poolchart"></canvas></div>
  </section>
</main>
<script>
"use strict";
const REFRESH_MS = 5000;
const $ = (id) => document.getElementById(id);
const css = getComputedStyle(document.documentElement);
const color = (name) => css.getPropertyValue(name).trim();
let last = null;

function fmtInt(n) { return Number(n).toLocaleString("en-US"); }
function fmtNum(x) {
  if (!isFinite(x)) return "\u2013";
  const a = Math.abs(x);
  if (a >= 1e12) return (x / 1e12).toFixed(2) + "T";
  if (a >= 1e9) return (x / 1e9).toFixed(2) + "G";
  if (a >= 1e6) return (x / 1e6).toFixed(2) + "M";
  if (a >= 1e4) return (x / 1e3).toFixed(1) + "k";
  if (a >= 100) return x.toFixed(0);
  if (a >= 1) return x.toFixed(2);
  return x.toPrecision(3);
}
function fmtBytes(b) {
  const units = ["B", "kB", "MB", "GB", "TB"];
  let i = 0;
  while (b >= 1000 && i < units.length - 1) { b /= 1000; i++; }
  return (i === 0 ? b.toFixed(0) : b.toFixed(1)) + " " + units[i];
}
function fmtAge(s) {
  if (s < 0) s = 0;
  if (s < 120) return Math.round(s) + " s";
  if (s < 7200) return Math.round(s / 60) + " min";
  if (s < 172800) return (s / 3600).toFixed(1) + " h";
  return (s / 86400).toFixed(1) + " d";
}
function fmtTime(unix) {
  return new Date(unix * 1000).toISOString().slice(11, 19) + " UTC";
}

// Sizes the canvas to its box in device pixels and returns a context in CSS pixels.
function prepare(canvas) {
  const ratio = window.devicePixelRatio || 1;
  const w = canvas.clientWidth, h = canvas.clientHeight;
  if (canvas.width !== Math.round(w * ratio) || canvas.height !== Math.round(h * ratio)) {
    canvas.width = Math.round(w * ratio);
    canvas.height = Math.round(h * ratio);
  }
  const ctx = canvas.getContext("2d");
  ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
  ctx.clearRect(0, 0, w, h);
  return { ctx, w, h };
}

// Draws one series: points [{x, y}], as bars or as a line, with a labelled y axis.
function chart(canvas, points, opts) {
  const { ctx, w, h } = prepare(canvas);
  const left = 46, right = 8, top = 8, bottom = 20;
  const pw = Math.max(1, w - left - right), ph = Math.max(1, h - top - bottom);
  ctx.font = "11px system-ui, sans-serif";
  ctx.fillStyle = color("--muted");
  if (points.length === 0) {
    ctx.textAlign = "center";
    ctx.fillText(opts.empty || "no data yet", left + pw / 2, top + ph / 2);
    return;
  }
  let ymax = Math.max(...points.map((p) => p.y));
  let ymin = opts.integer ? 0 : Math.min(...points.map((p) => p.y));
  if (opts.integer) {
    // Counts and whole seconds: four grid steps of a whole number each.
    ymax = Math.max(4, Math.ceil((ymax * 1.05) / 4) * 4);
  } else {
    if (ymax === ymin) { ymax += 1; ymin = Math.max(0, ymin - 1); }
    const pad = (ymax - ymin) * 0.08;
    ymax += pad; if (ymin > 0) ymin = Math.max(0, ymin - pad);
  }
  const xmin = points[0].x, xmax = points[points.length - 1].x;
  const xspan = Math.max(1, xmax - xmin);
  const X = (x) => left + (points.length === 1 ? pw / 2 : ((x - xmin) / xspan) * pw);
  const Y = (y) => top + ph - ((y - ymin) / (ymax - ymin)) * ph;

  ctx.strokeStyle = color("--line");
  ctx.lineWidth = 1;
  ctx.textAlign = "right";
  ctx.textBaseline = "middle";
  for (let i = 0; i <= 4; i++) {
    const v = ymin + ((ymax - ymin) * i) / 4;
    const y = Math.round(Y(v)) + 0.5;
    ctx.beginPath(); ctx.moveTo(left, y); ctx.lineTo(left + pw, y); ctx.stroke();
    ctx.fillText(opts.integer ? fmtInt(Math.round(v)) : fmtNum(v), left - 6, y);
  }
  ctx.textBaseline = "top";
  ctx.textAlign = "left";
  ctx.fillText(opts.xlabel(points[0].x), left, top + ph + 5);
  ctx.textAlign = "right";
  ctx.fillText(opts.xlabel(points[points.length - 1].x), left + pw, top + ph + 5);

  ctx.fillStyle = opts.color;
  ctx.strokeStyle = opts.color;
  if (opts.bars) {
    const bw = Math.max(1, (pw / points.length) * 0.7);
    for (const p of points) {
      const x = left + ((p.x - xmin + 0.5) / (xspan + 1)) * pw;
      const y = Y(Math.max(0, p.y));
      ctx.fillRect(x - bw / 2, y, bw, top + ph - y);
    }
  } else {
    ctx.lineWidth = 2;
    ctx.lineJoin = "round";
    ctx.beginPath();
    points.forEach((p, i) => (i ? ctx.lineTo(X(p.x), Y(p.y)) : ctx.moveTo(X(p.x), Y(p.y))));
    ctx.stroke();
    if (points.length === 1) {
      ctx.beginPath(); ctx.arc(X(points[0].x), Y(points[0].y), 3, 0, 2 * Math.PI); ctx.fill();
    }
  }
}

function drawCharts() {
  if (!last) return;
  const blocks = last.blocks || [];
  const heightLabel = (x) => "#" + x;
  chart($("intervals"),
        blocks.filter((b) => b.interval !== null).map((b) => ({ x: b.height, y: b.interval })),
        { bars: true, integer: true, color: color("--accent"), xlabel: heightLabel,
          empty: "waiting for a second block" });
  chart($("difficultychart"), blocks.map((b) => ({ x: b.height, y: b.difficulty })),
        { color: color("--accent2"), xlabel: heightLabel });
  const history = last.pool_history || [];
  const minute = (t) => new Date(t * 1000).toISOString().slice(11, 16);
  chart($("poolchart"), history.map((s) => ({ x: s.time, y: s.transactions })),
        { integer: true, color: color("--accent3"), xlabel: minute, empty: "first sample soon" });
}

function show(s) {
  last = s;
  $("network").textContent = s.network;
  $("version").textContent = s.version ? "v" + s.version : "";
  $("height").textContent = s.height === undefined ? "\u2013" : fmtInt(s.height);
  if (s.tip) {
    $("tipage").textContent = fmtAge(s.tip.age_seconds);
    $("tiptime").textContent = "mined " + fmtTime(s.tip.time);
    $("tiptime").title = new Date(s.tip.time * 1000).toISOString();
    $("tiphash").textContent = "tip " + s.tip.hash;
  }
  if (s.peers) {
    $("peers").textContent = fmtInt(s.peers.inbound + s.peers.outbound);
    $("peerdirs").textContent = s.peers.inbound + " in \u00b7 " + s.peers.outbound + " out";
    $("bestpeer").textContent = "best peer " + fmtInt(s.peers.best_height);
  }
  const pool = s.pool || {};
  $("pool").textContent = fmtInt(pool.transactions || 0);
  $("poolsub").textContent = fmtBytes(pool.bytes || 0) + " \u00b7 " + (pool.orphans || 0) +
      " orphans";
  $("hashrate").textContent = fmtNum(s.hash_rate) + " H/s";
  $("mining").textContent = s.hash_rate > 0 ? "mining" : "not mining";
  $("difficulty").textContent = fmtNum(s.difficulty);
  const u = $("updated");
  u.textContent = "updated " + new Date().toLocaleTimeString("en-GB");
  u.classList.remove("stale");
  document.body.dataset.height = String(s.height);
  drawCharts();
}

async function refresh() {
  try {
    const res = await fetch("/status.json", { cache: "no-store" });
    if (!res.ok) throw new Error("HTTP " + res.status);
    show(await res.json());
  } catch (e) {
    const u = $("updated");
    u.textContent = "node not answering";
    u.classList.add("stale");
  } finally {
    setTimeout(refresh, REFRESH_MS);
  }
}

let resizeTimer = 0;
window.addEventListener("resize", () => {
  clearTimeout(resizeTimer);
  resizeTimer = setTimeout(drawCharts, 100);
});
refresh();
</script>
</body>
</html>
)PAGE";

}  // namespace

std::string_view StatusPageHtml() { return kPage; }

}  // namespace dvnt::metrics
