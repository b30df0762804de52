"""The page of kvb view in headless Chromium: channels chosen in the tree, zoom by
dragging, keys and the wheel, cursors and their read-out, one y axis per unit,
magnitude and phase over a log frequency axis, Monte Carlo runs overlaid, digital
traces, and a recording that the page follows without being reloaded.

Screenshots go to $KVB_SCREENSHOTS (default: a scratch folder)."""
import os
import shutil
import subprocess

import pytest

from view_harness import Viewer, simulate

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.actions.wheel_input import ScrollOrigin
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:  # pragma: no cover
    webdriver = None

# Generous: a loaded two-core machine may be slow, and nothing here is timed.
WAIT = 90


def find_browser():
    chromium = os.environ.get("KVB_CHROMIUM") or shutil.which("chromium") or shutil.which("chromium-browser")
    driver = os.environ.get("KVB_CHROMEDRIVER") or shutil.which("chromedriver")
    return chromium, driver


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    d = str(tmp_path_factory.mktemp("view-page"))
    yield {name: simulate(name, os.path.join(d, name + ".kvb"))
           for name in ("rc_step", "rc_lowpass_ac", "rc_divider_mc", "logic_kinds")} | {"dir": d}


def start_browser(chromium, driver, profile):
    """Headless Chromium driven through chromedriver, with its profile in profile."""
    opts = webdriver.ChromeOptions()
    opts.binary_location = chromium
    for a in ("--headless=new", "--disable-gpu", "--disable-quic", "--no-first-run",
              "--disable-background-networking", "--disable-component-update", "--disable-sync",
              "--disable-dev-shm-usage", "--window-size=1400,900", "--user-data-dir=" + profile):
        opts.add_argument(a)
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        opts.add_argument("--no-sandbox")  # Chromium refuses to start as root otherwise
    b = webdriver.Chrome(service=Service(executable_path=driver), options=opts)
    b.set_script_timeout(WAIT)
    return b


@pytest.fixture(scope="module")
def browser(tmp_path_factory):
    chromium, driver = find_browser()
    if webdriver is None or not chromium or not driver:
        pytest.skip("needs chromium, chromedriver and python3-selenium (scripts/deps.sh)")
    profile = str(tmp_path_factory.mktemp("chromium"))
    b = start_browser(chromium, driver, profile)
    yield b
    b.quit()


@pytest.fixture(scope="module")
def shots(tmp_path_factory):
    d = os.environ.get("KVB_SCREENSHOTS") or str(tmp_path_factory.mktemp("shots"))
    os.makedirs(d, exist_ok=True)
    return d


def wait(b, script, what):
    """Waits until script (a JS expression) is true; returns its value."""
    return WebDriverWait(b, WAIT, 0.1).until(lambda d: d.execute_script("return " + script), what)


def open_page(b, viewer):
    b.get(viewer.url)
    wait(b, "window.kvbView && kvbView.ready === true", "the page reads the tree")
    b.execute_script("window.notReloaded = true")


def loaded(b, traces):
    """Waits until traces traces are drawn with their data; the panels' drawn state."""
    wait(b, f"kvbView.traces.length === {traces} && kvbView.traces.every(t => t.data) && "
            "kvbView.panels.every(p => p.graph && p.graph.numRows() > 1) && kvbView.drawn === kvbView.drawSeq && "
            "!kvbView.fetchPending && kvbView.fetched === kvbView.fetchSeq",
         f"{traces} traces drawn")
    return b.execute_script("""
      return kvbView.panels.map(p => ({key: p.key, rows: p.graph.numRows(), range: p.graph.xAxisRange(),
        ylabel: p.graph.getOption('ylabel'), y2label: p.graph.getOption('y2label'),
        logx: !!p.graph.getOptionForAxis('logscale', 'x'), traces: p.traces.map(t => t.label),
        painted: p.traces.map(t => {
          // Pixels of the trace's colour on the chart's canvas.
          const c = p.graph.hidden_, ctx = c.getContext('2d');
          const img = ctx.getImageData(0, 0, c.width, c.height).data;
          const r = parseInt(t.colour.slice(1, 3), 16), g = parseInt(t.colour.slice(3, 5), 16),
                b = parseInt(t.colour.slice(5, 7), 16);
          let n = 0;
          for (let i = 0; i < img.length; i += 4)
            if (Math.abs(img[i] - r) < 40 && Math.abs(img[i + 1] - g) < 40 && Math.abs(img[i + 2] - b) < 40 && img[i + 3] > 200) n++;
          return n;
        })}));""")


def click_channel(b, file, task, run, analysis, channel):
    key = b.execute_script("""
      const [file, task, run, analysis, channel] = arguments;
      const tr = kvbView.tree.files.findIndex(f => f.name === file);
      const t = kvbView.tree.files[tr].tasks.findIndex(x => x.name === task);
      const r = kvbView.tree.files[tr].tasks[t].runs.findIndex(x => x.number === run);
      const an = kvbView.tree.files[tr].tasks[t].runs[r].analyses;
      const a = an.findIndex(x => x.name === analysis);
      const c = an[a].channels.findIndex(x => x.name === channel);
      const box = document.querySelector('input[data-channel="' + [tr, t, r, a, c].join('/') + '"]');
      for (let d = box.closest('details'); d; d = d.parentElement.closest('details')) d.open = true;
      return box.dataset.channel;""", file, task, run, analysis, channel)
    b.find_element(By.CSS_SELECTOR, f'input[data-channel="{key}"]').click()


def drag(b, panel, start, end):
    """Drags across the chart of panel from fraction start to end of its width."""
    chart = b.find_element(By.CSS_SELECTOR, f'.panel[data-panel="{panel}"] .chart')
    area = b.execute_script(f"return kvbView.panels.find(p => p.key === '{panel}').graph.getArea()")
    w, h = chart.size["width"], chart.size["height"]
    x0 = area["x"] + area["w"] * start - w / 2
    x1 = area["x"] + area["w"] * end - w / 2
    y = area["y"] + area["h"] / 2 - h / 2
    ActionChains(b).move_to_element_with_offset(chart, int(x0), int(y)).click_and_hold() \
        .move_by_offset(int((x1 - x0) / 2), 0).move_by_offset(int((x1 - x0) / 2), 0).release().perform()


def click_at(b, panel, fraction, shift=False):
    chart = b.find_element(By.CSS_SELECTOR, f'.panel[data-panel="{panel}"] .chart')
    area = b.execute_script(f"return kvbView.panels.find(p => p.key === '{panel}').graph.getArea()")
    x = area["x"] + area["w"] * fraction - chart.size["width"] / 2
    y = area["y"] + area["h"] / 2 - chart.size["height"] / 2
    chain = ActionChains(b)
    if shift:
        chain.key_down(Keys.SHIFT)
    chain.move_to_element_with_offset(chart, int(x), int(y)).click()
    if shift:
        chain.key_up(Keys.SHIFT)
    chain.perform()


def test_transient_channels_zoom_pan_and_cursors(browser, files, shots):
    with Viewer([files["rc_step"]]) as v:
        open_page(browser, v)
        for ch in ("v(in)", "v(out)", "i(c1)"):
            click_channel(browser, "rc_step.kvb", "RC step response", 0, "TR", ch)
        panels = loaded(browser, 3)
        # Volts on the left axis, amperes on the right one, in one panel.
        assert [(p["key"], p["ylabel"], p["y2label"]) for p in panels] == [("u0", "[V]", "[A]")]
        assert all(n > 20 for n in panels[0]["painted"]), panels[0]["painted"]
        assert panels[0]["range"] == [0, 0.005]
        browser.save_screenshot(os.path.join(shots, "view-transient.png"))

        # Drag from 20% to 60% of the width: that window, with points from it.
        drag(browser, "u0", 0.2, 0.6)
        wait(browser, "kvbView.window !== null", "the drag zooms")
        win = browser.execute_script("return kvbView.window")
        assert 0.0008 < win[0] < 0.0012 and 0.0028 < win[1] < 0.0032, win
        wait(browser, "kvbView.traces.every(t => t.data.x.filter(x => x !== null && x >= kvbView.window[0] && "
                      "x <= kvbView.window[1]).length === t.data.x.filter(x => x !== null).length - 2)",
             "the points of the window come")
        assert loaded(browser, 3)[0]["range"] == win

        # Keys: + zooms in around the middle, arrows pan, 0 shows everything.
        browser.find_element(By.TAG_NAME, "body").send_keys("+")
        wait(browser, f"kvbView.window && kvbView.window[1] - kvbView.window[0] < {(win[1] - win[0]) * 0.6}", "+ zooms")
        before = browser.execute_script("return kvbView.window")
        browser.find_element(By.TAG_NAME, "body").send_keys(Keys.ARROW_RIGHT)
        wait(browser, f"kvbView.window[0] > {before[0]}", "the right arrow pans")
        browser.find_element(By.TAG_NAME, "body").send_keys("0")
        wait(browser, "kvbView.window === null", "0 shows the whole range")
        # The wheel zooms around the mouse.
        chart = browser.find_element(By.CSS_SELECTOR, '.panel[data-panel="u0"] .chart')
        ActionChains(browser).scroll_from_origin(ScrollOrigin.from_element(chart), 0, -120).perform()
        wait(browser, "kvbView.window !== null", "the wheel zooms")
        browser.find_element(By.TAG_NAME, "body").send_keys("0")
        wait(browser, "kvbView.window === null", "back to the whole range")
        loaded(browser, 3)

        # Cursor A at 20%, B at 80%: the read-out has every trace's values and their difference.
        click_at(browser, "u0", 0.2)
        click_at(browser, "u0", 0.8, shift=True)
        wait(browser, "kvbView.cursorA !== null && kvbView.cursorB !== null", "two cursors")
        a, b = browser.execute_script("return [kvbView.cursorA, kvbView.cursorB]")
        assert 0.0008 < a < 0.0012 and 0.0038 < b < 0.0042
        rows = browser.execute_script(
            "return [...document.querySelectorAll('#readout tr')].map(r => [...r.children].map(c => c.textContent))")
        assert rows[0][3].startswith("A ") and abs(float(rows[0][3].split()[1]) - a) < 1e-8
        assert rows[0][5].startswith("Δ ") and abs(float(rows[0][5].split()[1]) - (b - a)) < 1e-8
        out = next(r for r in rows if r[0] == "v(out)")
        # v(out) = 1 - exp(-t / 1 ms): about 0.63 at A and 0.98 at B.
        assert out[3].endswith(" V") and 0.6 < float(out[3].split()[0]) < 0.66, out
        assert 0.3 < float(out[5].split()[0]) < 0.36, out
        browser.save_screenshot(os.path.join(shots, "view-cursors.png"))

        # The log-y toggle turns every y axis logarithmic.
        browser.find_element(By.ID, "logy").click()
        wait(browser, "kvbView.panels[0].graph.getOptionForAxis('logscale', 'y') === true", "log y")
        assert browser.execute_script("return window.notReloaded") is True


def test_ac_magnitude_and_phase_over_log_frequency(browser, files, shots):
    with Viewer([files["rc_lowpass_ac"]]) as v:
        open_page(browser, v)
        task = browser.execute_script("return kvbView.tree.files[0].tasks[0].name")
        click_channel(browser, "rc_lowpass_ac.kvb", task, 0, "AC", "v(out)")
        panels = loaded(browser, 2)
        assert [(p["key"], p["ylabel"], p["logx"]) for p in panels] == [
            ("mag", "magnitude [dB]", True), ("phase", "phase [°]", True)]
        assert all(n > 20 for p in panels for n in p["painted"])
        lo, hi = panels[0]["range"]
        assert lo > 0 and hi / lo > 100
        # Zooming on a log axis keeps it positive.
        drag(browser, "mag", 0.3, 0.7)
        wait(browser, "kvbView.window !== null", "the drag zooms")
        w = browser.execute_script("return kvbView.window")
        assert lo < w[0] < w[1] < hi
        browser.find_element(By.TAG_NAME, "body").send_keys("0")
        loaded(browser, 2)
        browser.save_screenshot(os.path.join(shots, "view-ac.png"))


def test_monte_carlo_runs_overlaid_with_their_parameters(browser, files, shots):
    with Viewer([files["rc_divider_mc"]]) as v:
        open_page(browser, v)
        task = browser.execute_script("return kvbView.tree.files[0].tasks[0].name")
        browser.execute_script("document.querySelector('details.task').open = true")
        browser.find_element(By.CSS_SELECTOR, 'input[data-overlay="0/0"]').click()
        click_channel(browser, "rc_divider_mc.kvb", task, 1, "TR", "v(out)")
        panels = loaded(browser, 10)
        assert len(panels) == 1 and len(panels[0]["traces"]) == 10
        assert sum(1 for n in panels[0]["painted"] if n > 10) >= 8
        runs = browser.execute_script("return kvbView.traces.map(t => t.run)")
        assert all("r1=" in r and "c1=" in r for r in runs[1:]), runs
        # Without the overlay a run's channel goes alone.
        browser.find_element(By.CSS_SELECTOR, 'input[data-overlay="0/0"]').click()
        click_channel(browser, "rc_divider_mc.kvb", task, 3, "TR", "v(out)")
        loaded(browser, 9)
        click_channel(browser, "rc_divider_mc.kvb", task, 3, "TR", "v(out)")
        loaded(browser, 10)
        browser.save_screenshot(os.path.join(shots, "view-monte-carlo.png"))


def test_enumerations_and_characters_as_labelled_digital_traces(browser, files, shots):
    with Viewer([files["logic_kinds"]]) as v:
        open_page(browser, v)
        for ch in ("v(out)", "crossings", "zone", "level"):
            click_channel(browser, "logic_kinds.kvb", "Quantity kinds", 0, "TR", ch)
        panels = loaded(browser, 4)
        assert [p["key"].split(":")[0] for p in panels] == ["u0", "dig", "dig"]
        assert (panels[0]["ylabel"], panels[0]["y2label"]) == ("[V]", "")
        # The strips name their levels on the y axis: the enumeration's names, the
        # letters of the logic levels.
        ticks = browser.execute_script("""
          return Object.fromEntries(kvbView.panels.map(p => [p.traces[0].name,
            [...p.div.querySelectorAll('.dygraph-axis-label-y')].map(e => e.textContent)]))""")
        assert {"low", "middle", "high"} <= set(ticks["zone"]), ticks
        assert sorted(ticks["level"]) == ["H", "L"], ticks
        click_at(browser, "u0", 0.5)
        wait(browser, "kvbView.cursorA !== null", "cursor A")
        rows = browser.execute_script(
            "return [...document.querySelectorAll('#readout tr')].map(r => [...r.children].map(c => c.textContent))")
        assert next(r for r in rows if r[0] == "level")[3] in ("H", "L")
        assert next(r for r in rows if r[0] == "zone")[3] in ("low", "middle", "high")
        browser.save_screenshot(os.path.join(shots, "view-digital.png"))


def test_the_page_follows_a_recording(browser, files, shots):
    path = os.path.join(files["dir"], "live.kvb")
    rec = subprocess.Popen([os.environ["KVB_LIVE_RECORDER"], path], stdin=subprocess.PIPE,
                           stdout=subprocess.PIPE, text=True)

    def record(n):
        rec.stdin.write(f"{n}\n")
        rec.stdin.flush()
        return int(rec.stdout.readline().split()[1])

    try:
        with Viewer([path]) as v:
            open_page(browser, v)
            assert record(300) == 300
            wait(browser, "kvbView.tree.files[0].tasks.length === 1", "the tree grows")
            click_channel(browser, "live.kvb", "live", 0, "TR", "v(out)")
            loaded(browser, 1)
            assert browser.execute_script("return kvbView.traces[0].data.steps") == 300
            assert record(300) == 600
            wait(browser, "kvbView.traces[0].data.steps === 600", "the trace grows")
            assert browser.execute_script("return kvbView.full") == [0, 0.599]
            assert browser.execute_script("return kvbView.panels[0].graph.xAxisRange()")[1] == 0.599
            # A zoom stays while the recording goes on ...
            browser.execute_script("kvbView.setWindow([0.1, 0.2])")
            wait(browser, "kvbView.traces[0].data.x.length > 0 && kvbView.traces[0].data.x[1] >= 0.1", "zoomed")
            assert record(400) == 1000
            wait(browser, "kvbView.traces[0].data.steps === 1000", "the trace grows while zoomed")
            assert browser.execute_script("return kvbView.window") == [0.1, 0.2]
            # ... unless the view follows the end.
            browser.find_element(By.ID, "follow").click()
            assert record(500) == 1500
            wait(browser, "kvbView.traces[0].data.steps === 1500 && Math.abs(kvbView.window[1] - 1.499) < 1e-9 && "
                          "kvbView.traces[0].data.x[kvbView.traces[0].data.x.length - 1] === 1.499", "the window follows the end")
            loaded(browser, 1)
            # The tree tells the newest commit too, even one that kept the file's time stamp.
            wait(browser, "kvbView.tree.files[0].tasks[0].runs[0].analyses[0].steps === 1500", "the tree follows")
            w = browser.execute_script("return kvbView.window")
            assert abs((w[1] - w[0]) - 0.1) < 1e-9
            assert browser.execute_script("return window.notReloaded") is True
            browser.save_screenshot(os.path.join(shots, "view-live.png"))
    finally:
        rec.stdin.close()
        assert rec.wait(timeout=WAIT) == 0
