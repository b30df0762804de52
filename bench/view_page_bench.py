"""Times kvb view's page in headless Chromium on a long channel: from the click that
picks the channel to the chart drawn with its points, and each zoom by key (+, -, 0)
from the key to the chart drawn again, measured inside the page.

  KVB=build/tools/kvb/kvb python3 bench/view_page_bench.py FILE TASK CHANNEL [RUNS]

The first show is timed twice: cold, on the first page of a browser process just
started (nothing of the page or of the chart library compiled or cached yet), and
warm, on later pages of one browser. Each time is split into what the page's
performance timeline tells: until the page asks for the points, until the request
goes out (a connection found or made), the server
(its own Server-Timing), the rest of the wait for the answer, the transfer, and from the answer to the drawn chart.

The click comes KVB_BENCH_PAUSE seconds (default 1) after the page showed the tree,
as a user's would: time that the server uses to learn long channels ahead.

Needs chromium, chromedriver and python3-selenium (scripts/deps.sh). A file of
10 million steps: build/tools/sim/kovard-sim on a model with `.tran 1n 10m`."""
import os
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "kvb"))
import view_harness  # noqa: E402

view_harness.KVB = os.environ.get("KVB", view_harness.KVB)
import view_browser_test as page  # noqa: E402

ZOOM = """
const [key, done] = [arguments[0], arguments[arguments.length - 1]];
const t0 = performance.now();
const seq = kvbView.fetchSeq;
document.dispatchEvent(new KeyboardEvent('keydown', {key: key, bubbles: true}));
(function check() {
  if (kvbView.fetchSeq > seq && !kvbView.fetchPending && kvbView.fetched === kvbView.fetchSeq &&
      kvbView.drawn === kvbView.drawSeq) requestAnimationFrame(() => done(performance.now() - t0));
  else requestAnimationFrame(check);
})();
"""

# The click on the channel's box, timed from the click to the next frame after the
# chart is drawn with the points, with the timeline of the request for them.
FIRST = """
const [key, done] = [arguments[0], arguments[arguments.length - 1]];
const box = document.querySelector('input[data-channel="' + key + '"]');
for (let d = box.closest('details'); d; d = d.parentElement.closest('details')) d.open = true;
performance.clearResourceTimings();
const t0 = performance.now();
box.click();
(function check() {
  const ready = kvbView.traces.length === 1 && kvbView.traces.every(t => t.data) &&
    kvbView.panels.every(p => p.graph && p.graph.numRows() > 1) && kvbView.drawn === kvbView.drawSeq &&
    !kvbView.fetchPending && kvbView.fetched === kvbView.fetchSeq;
  if (!ready) return requestAnimationFrame(check);
  requestAnimationFrame(() => {
    const t1 = performance.now();
    const r = performance.getEntriesByType('resource').find(e => e.name.includes('/api/data'));
    const data = r.serverTiming.find(e => e.name === 'data');
    const server = data ? data.duration : 0;
    done({total: t1 - t0, before: r.startTime - t0, queue: r.requestStart - r.startTime, server: server,
          wait: r.responseStart - r.requestStart - server, transfer: r.responseEnd - r.responseStart,
          after: t1 - r.responseEnd, parts: r.serverTiming.map(e => e.name + ' ' + e.duration.toFixed(1))});
  });
})();
"""


def key_of(browser, path, task, channel):
    return browser.execute_script("""
      const [file, task, channel] = arguments;
      const f = kvbView.tree.files.findIndex(x => x.name === file);
      const t = kvbView.tree.files[f].tasks.findIndex(x => x.name === task);
      const an = kvbView.tree.files[f].tasks[t].runs[0].analyses[0];
      return [f, t, 0, 0, an.channels.findIndex(x => x.name === channel)].join('/');""",
                                  os.path.basename(path), task, channel)


def first_show(browser, path, task, channel, zooms=None):
    with view_harness.Viewer([path]) as v:
        t0 = time.monotonic()
        page.open_page(browser, v)
        loaded = (time.monotonic() - t0) * 1000
        # What a user spends choosing: the tree is read, the channel not yet picked.
        time.sleep(float(os.environ.get("KVB_BENCH_PAUSE", "1")))
        shown = browser.execute_async_script(FIRST, key_of(browser, path, task, channel))
        shown["page"] = loaded
        for key in ["+"] * 6 + ["-"] * 3 + ["0"] if zooms is not None else []:
            zooms.append(browser.execute_async_script(ZOOM, key))
        return shown


def report(name, shows):
    print("%s first show, click to drawn (ms): %s  (median %.0f)" % (
        name, ", ".join("%.0f" % s["total"] for s in shows), statistics.median(s["total"] for s in shows)))
    for field in ("before", "queue", "wait", "server", "transfer", "after", "page"):
        print("  %-8s median %6.1f  [%s]" % (field, statistics.median(s[field] for s in shows),
                                          ", ".join("%.0f" % s[field] for s in shows)))
    print("  server parts of the last: " + "; ".join(shows[-1]["parts"]))


def main():
    path, task, channel = sys.argv[1:4]
    runs = int(sys.argv[4]) if len(sys.argv) > 4 else 3
    chromium, driver = page.find_browser()
    print("load average before: %.1f %.1f %.1f on %d cores" % (*os.getloadavg(), os.cpu_count()))
    cold, warm, zooms = [], [], []
    for _ in range(runs):
        browser = page.start_browser(chromium, driver, tempfile.mkdtemp(prefix="kvb-bench-"))
        try:
            cold.append(first_show(browser, path, task, channel))
        finally:
            browser.quit()
    browser = page.start_browser(chromium, driver, tempfile.mkdtemp(prefix="kvb-bench-"))
    try:
        first_show(browser, path, task, channel)  # makes the browser warm
        for _ in range(runs):
            warm.append(first_show(browser, path, task, channel, zooms))
    finally:
        browser.quit()
    report("cold", cold)
    report("warm", warm)
    print("zoom, key to drawn (ms): median %.0f, max %.0f over %d" %
          (statistics.median(zooms), max(zooms), len(zooms)))
    print("load average after: %.1f %.1f %.1f" % os.getloadavg())


if __name__ == "__main__":
    main()
