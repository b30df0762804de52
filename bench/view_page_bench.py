"""Times kvb view's page in headless Chromium on a long channel: from the click that
picks the channel to the chart drawn with its points, and each zoom by key (+, -, 0)
from the key to the chart drawn again, measured inside the page.

  KVB=build/tools/kvb/kvb python3 bench/view_page_bench.py FILE TASK CHANNEL [RUNS]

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


def main():
    path, task, channel = sys.argv[1:4]
    runs = int(sys.argv[4]) if len(sys.argv) > 4 else 3
    chromium, driver = page.find_browser()
    browser = page.start_browser(chromium, driver, tempfile.mkdtemp(prefix="kvb-bench-"))
    firsts, zooms = [], []
    try:
        for _ in range(runs):
            with view_harness.Viewer([path]) as v:
                page.open_page(browser, v)
                t0 = time.monotonic()
                page.click_channel(browser, os.path.basename(path), task, 0, "TR", channel)
                page.loaded(browser, 1)
                firsts.append((time.monotonic() - t0) * 1000)
                for key in ["+"] * 6 + ["-"] * 3 + ["0"]:
                    zooms.append(browser.execute_async_script(ZOOM, key))
    finally:
        browser.quit()
    print("first show, click to drawn (ms): " + ", ".join("%.0f" % x for x in firsts))
    print("zoom, key to drawn (ms): median %.0f, max %.0f over %d" %
          (statistics.median(zooms), max(zooms), len(zooms)))


if __name__ == "__main__":
    main()
