#!/usr/bin/python3
"""quenna's live page in a real browser: headless Chromium through chromedriver, spoken to
in the W3C WebDriver protocol with the standard library alone.

quenna runs on the virtual radio with a band of known stations. The page must show them as
bright columns, a click on a station must bring audio frames holding that station's tone, a
second browser on another station must hear its own tone meanwhile, and a TCP client of our
own must appear among the markers. A screenshot of the page is saved for the README.

Every wait is for a condition, bounded generously: sanitizer builds and a loaded machine make
everything slow, and a slow server is told from a dead one by its process status.

Exit status 0 passed, 1 failed, 77 skipped (no browser on this machine).
"""

import argparse
import base64
import json
import math
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

ELEMENT = "element-6066-11e4-a52e-4f735466cecf"
SKIP = 77

CENTRE = 145_000_000
RATE = 2_048_000
# Stations well inside the band, on a 100 kHz grid so that the scene repeats exactly.
NBFM = {"freq": 144_700_000, "tone": 700}
AM = {"freq": 145_400_000, "tone": 1300}
SCENE = ("scene:periodic;"
         f"fm:freq={NBFM['freq']},tone={NBFM['tone']},dev=2.5k,level=0.2;"
         f"am:freq={AM['freq']},tone={AM['tone']},depth=0.8,level=0.2;"
         "noise:level=0.01")

WAIT = 120.0  # seconds for any one condition; nothing here should take more than a few


class Failure(Exception):
    pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(what, condition, timeout=WAIT, alive=None):
    """Polls condition() until it gives a true value; fails with `what` when time runs out
    or when alive() says the process it waits on has gone."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if alive is not None:
            alive()
        if time.monotonic() > deadline:
            raise Failure(f"timed out after {timeout:.0f} s waiting for {what}")
        time.sleep(0.1)


def http_json(method, url, body=None, timeout=WAIT):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(url, data=data, method=method,
                                 headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return json.loads(r.read() or b"{}")
    except urllib.error.HTTPError as e:
        raise Failure(f"WebDriver {method} {url}: {e.code} {e.read()[:2000]!r}")


class Browser:
    """One WebDriver session: a browser window of its own."""

    def __init__(self, driver_url, profile_dir):
        caps = {"capabilities": {"alwaysMatch": {
            "browserName": "chrome",
            "goog:chromeOptions": {
                "binary": "/usr/bin/chromium",
                "args": ["--headless=new", "--no-sandbox", "--disable-gpu",
                         "--disable-dev-shm-usage", f"--user-data-dir={profile_dir}",
                         "--window-size=1280,900", "--no-first-run",
                         "--disable-background-timer-throttling",
                         "--disable-renderer-backgrounding"],
            },
        }}}
        self.base = driver_url
        self.id = http_json("POST", f"{driver_url}/session", caps)["value"]["sessionId"]
        self.url = f"{driver_url}/session/{self.id}"

    def close(self):
        try:
            http_json("DELETE", self.url, timeout=30)
        except Exception:
            pass

    def go(self, address):
        http_json("POST", f"{self.url}/url", {"url": address})

    def js(self, script, *args):
        return http_json("POST", f"{self.url}/execute/sync",
                         {"script": script, "args": list(args)})["value"]

    def element(self, css):
        return http_json("POST", f"{self.url}/element",
                         {"using": "css selector", "value": css})["value"][ELEMENT]

    def click_element(self, css):
        http_json("POST", f"{self.url}/element/{self.element(css)}/click", {})

    def click_at(self, css, x, y):
        """A real pointer click at (x, y) CSS pixels from the element's top left corner."""
        el = self.element(css)
        w, h = self.js("const r = arguments[0].getBoundingClientRect(); return [r.width, r.height];",
                       {ELEMENT: el})
        # The protocol's offsets count from the element's centre.
        dx, dy = round(x - w / 2), round(y - h / 2)
        http_json("POST", f"{self.url}/actions", {"actions": [{
            "type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
            "actions": [
                {"type": "pointerMove", "duration": 0, "origin": {ELEMENT: el}, "x": dx, "y": dy},
                {"type": "pointerDown", "button": 0},
                {"type": "pointerUp", "button": 0},
            ]}]})
        http_json("DELETE", f"{self.url}/actions")

    def screenshot(self):
        return base64.b64decode(http_json("GET", f"{self.url}/screenshot")["value"])

    def seen(self, field):
        return self.js(f"return window.quennaTest ? window.quennaTest.{field} : null;")


# --- the sound: the strongest tone of the samples the page kept ---

def tone_of(samples, rate):
    """Frequency of the strongest component between 100 Hz and 5 kHz: a coarse scan of the
    Hann-windowed spectrum, then a finer one around its peak."""
    n = len(samples)
    mean = sum(samples) / n
    x = [(s - mean) * (0.5 - 0.5 * math.cos(2 * math.pi * i / (n - 1))) for i, s in enumerate(samples)]

    def power(f):
        w = 2 * math.pi * f / rate
        c = 2 * math.cos(w)
        s1 = s2 = 0.0
        for v in x:  # Goertzel
            s1, s2 = v + c * s1 - s2, s1
        return s1 * s1 + s2 * s2 - c * s1 * s2

    coarse = [(power(f), f) for f in range(100, 5001, 20)]
    best = max(coarse)[1]
    fine = [(power(best + d), best + d) for d in range(-20, 21, 2)]
    peak_power, peak = max(fine)
    # The tone must stand out of the rest, or it is noise that happened to peak somewhere.
    others = sorted(p for p, f in coarse if abs(f - peak) > 100)
    median = others[len(others) // 2] if others else 0.0
    return peak, (peak_power / median if median > 0 else math.inf)


def hears(browser, expected, label):
    """Waits until the samples the page kept hold the expected tone (the frames from before
    a retune drop out of the kept window as new ones come)."""
    last = {}

    def check():
        frames = browser.seen("audioFrames") or 0
        samples = browser.seen("audioSamples") or []
        info = browser.seen("lastAudio")
        if frames < 10 or len(samples) < 4096 or not info:
            return None
        tone, clarity = tone_of(samples[-4096:], info["rate"])
        last.update(tone=tone, clarity=clarity, frames=frames, rate=info["rate"])
        if abs(tone - expected) <= 0.03 * expected and clarity > 20:
            return tone
        return None

    try:
        tone = wait_for(f"{label}: the tone of {expected} Hz", check)
    except Failure as e:
        raise Failure(f"{e}; last estimate {last}")
    print(f"  {label}: {last['frames']} frames at {last['rate']} Hz, tone {tone} Hz "
          f"(expected {expected}), {10 * math.log10(last['clarity']):.0f} dB above the rest")
    return last


def drain(sock):
    try:
        sock.settimeout(None)
        while sock.recv(65536):
            pass
    except OSError:
        pass


def x_of(browser, frequency):
    return browser.js("return window.quennaTest.xForFrequency(arguments[0]);", frequency)


def open_page(browser, url, alive):
    browser.go(url)
    wait_for("the page's first spectrum rows", lambda: (browser.seen("rows") or 0) >= 20, alive=alive)
    header = browser.seen("lastRowHeader")
    if header["centre"] != CENTRE or header["rate"] != RATE:
        raise Failure(f"rows describe {header}, the capture is {CENTRE} Hz at {RATE}")


def run(args, tmp):
    quenna = None
    procs = []

    def alive():
        if quenna is not None and quenna.poll() is not None:
            raise Failure(f"quenna ended with status {quenna.returncode}:\n" + read(tmp, "quenna.err"))

    if args.url:
        url = args.url
        tcp_port = args.tcp_port
    else:
        env = dict(os.environ)
        env.update({
            "LD_PRELOAD": args.vradio,
            "VRADIO_SOURCE": SCENE,
            # ASan must come first among the libraries; the preloaded radio comes before it.
            "ASAN_OPTIONS": env.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0:detect_leaks=0",
        })
        # Another test may take a free port between our look and quenna's bind: then
        # quenna says so and ends, and it starts again on other ports.
        for attempt in range(5):
            tcp_port, web_port = free_port(), free_port()
            quenna = subprocess.Popen(
                [args.quenna, "-a", "127.0.0.1", "-p", str(tcp_port), "-f", str(CENTRE),
                 "-s", str(RATE), "-w", f"127.0.0.1:{web_port}"],
                env=env, stdin=subprocess.DEVNULL,
                stdout=open(os.path.join(tmp, "quenna.out"), "wb"),
                stderr=open(os.path.join(tmp, "quenna.err"), "wb"))
            procs.append(quenna)
            url = f"http://127.0.0.1:{web_port}/"

            def page_served():
                try:
                    with urllib.request.urlopen(url, timeout=10) as r:
                        return r.status == 200 and b"quennaTest" in r.read()
                except OSError:
                    return False
            try:
                wait_for("quenna to serve the page", page_served, alive=alive)
                break
            except Failure:
                if quenna.poll() is None or "in use" not in read(tmp, "quenna.err") or attempt == 4:
                    raise

    for attempt in range(5):
        driver_port = free_port()
        driver = subprocess.Popen(["/usr/bin/chromedriver", f"--port={driver_port}"],
                                  stdin=subprocess.DEVNULL,
                                  stdout=open(os.path.join(tmp, "chromedriver.log"), "wb"),
                                  stderr=subprocess.STDOUT)
        procs.append(driver)
        driver_url = f"http://127.0.0.1:{driver_port}"

        def driver_ready():
            if driver.poll() is not None:
                return "gone"
            try:
                return http_json("GET", f"{driver_url}/status", timeout=10)["value"]["ready"]
            except (OSError, Failure):
                return False
        if wait_for("chromedriver", driver_ready) is True:
            break
        if attempt == 4:
            raise Failure("chromedriver ended at start-up:\n" + read(tmp, "chromedriver.log"))

    browsers = []
    client = None
    try:
        a = Browser(driver_url, os.path.join(tmp, "profile-a"))
        browsers.append(a)
        open_page(a, url, alive)

        print("waterfall: bright columns at the stations")
        for station in (NBFM, AM):
            def bright():
                row = a.seen("lastRow")
                n = len(row)
                at = round((station["freq"] - (CENTRE - RATE / 2)) / RATE * (n - 1))
                floor = sorted(row)[n // 2]
                peak = max(row[max(0, at - 2):at + 3])
                return (peak, floor) if peak - floor >= 40 else None  # 20 dB above the median
            peak, floor = wait_for(f"a bright column at {station['freq']} Hz", bright, alive=alive)
            print(f"  {station['freq'] / 1e6} MHz: {peak / 2 - 127.5:.1f} dB, the median "
                  f"{floor / 2 - 127.5:.1f} dB")
        # The drawing too: the canvas is brighter down the stations' columns than between them.
        columns = a.js("""
            const c = document.getElementById('waterfall'), t = window.quennaTest;
            const g = c.getContext('2d'), y = 0, h = 40;
            const at = (f) => {
              const x = Math.round(t.xForFrequency(f) * c.width / c.clientWidth);
              const d = g.getImageData(Math.max(0, x - 2), y, 5, h).data;
              let best = 0;
              for (let col = 0; col < 5; ++col) {
                let sum = 0;
                for (let r = 0; r < h; ++r) { const i = (r * 5 + col) * 4; sum += d[i] + d[i + 1] + d[i + 2]; }
                best = Math.max(best, sum / h);
              }
              return best;
            };
            return arguments[0].map(at);""", [NBFM["freq"], AM["freq"], CENTRE - 150_000, CENTRE + 150_000])
        print(f"  canvas brightness at the stations {columns[:2]}, between them {columns[2:]}")
        if min(columns[:2]) < 2 * max(columns[2:]) + 60:
            raise Failure(f"the waterfall is not brighter at the stations: {columns}")

        print("zoom and reset")
        a.click_element("#zoom-in")
        a.click_element("#pan-right")
        zoomed = a.seen("view")
        span = zoomed["hi"] - zoomed["lo"]
        if abs(span - RATE / 2) > 1 or abs(zoomed["lo"] - (CENTRE - RATE / 4 + RATE / 8)) > 1:
            raise Failure(f"zoom in and pan right show {zoomed}")
        a.click_element("#reset")
        whole = a.seen("view")
        if whole != {"lo": CENTRE - RATE / 2, "hi": CENTRE + RATE / 2}:
            raise Failure(f"reset shows {whole}")

        print("status line")
        status = wait_for("a status message", lambda: a.seen("status"), alive=alive)
        if status["centre"] != CENTRE or status["rate"] != RATE:
            raise Failure(f"status says {status}")
        line = a.js("return document.getElementById('status').textContent;")
        for part in ("centre 145.0000 MHz", "rate 2.048 MS/s", "LNA ", "VGA ", "blocks dropped ", "CPU "):
            if part not in line:
                raise Failure(f"the status line {line!r} lacks {part!r}")
        print(f"  {line}")

        print("markers: a TCP client of our own")
        client = socket.create_connection(("127.0.0.1", tcp_port), timeout=WAIT)
        header = b""
        deadline = time.monotonic() + WAIT
        while len(header) < 12 and time.monotonic() < deadline:
            header += client.recv(12 - len(header))
        if len(header) != 12:
            raise Failure(f"the TCP client read {len(header)} header bytes")
        mine = f"127.0.0.1:{client.getsockname()[1]}"
        # A client that stops reading is a stalled one, which quenna may end: keep reading.
        threading.Thread(target=drain, args=(client,), daemon=True).start()

        def client_marker():
            for m in a.seen("markersDrawn") or []:
                if m["kind"] == "client" and m["label"].startswith(mine):
                    return m
            return None
        if not args.url:
            marker = wait_for(f"a marker for the client {mine}", client_marker, alive=alive)
            print(f"  drawn: {marker['label']!r} from x {marker['x0']:.0f} to {marker['x1']:.0f}")

        print("listening: a click on the NBFM station")
        height = a.js("return document.getElementById('markers').getBoundingClientRect().height;")
        a.click_at("#markers", x_of(a, NBFM["freq"]), height * 0.6)
        sent = a.seen("sent")[-1]
        if sent["type"] != "listen" or sent["mode"] != "nbfm" or abs(sent["frequency"] - NBFM["freq"]) > 5000:
            raise Failure(f"the click sent {sent}")
        print(f"  sent {sent}")
        wait_for("the server's listening reply", lambda: a.seen("listening"), alive=alive)
        hears(a, NBFM["tone"], "browser A")

        print("a second browser on the AM station, both at once")
        b = Browser(driver_url, os.path.join(tmp, "profile-b"))
        browsers.append(b)
        open_page(b, url, alive)
        b.click_element("#mode option[value=am]")
        b.click_at("#markers", x_of(b, AM["freq"]), height * 0.6)
        sent = b.seen("sent")[-1]
        if sent["mode"] != "am" or sent["bandwidth"] != 10000:
            raise Failure(f"the second click sent {sent}")
        hears(b, AM["tone"], "browser B")
        before = a.seen("audioFrames")
        wait_for("browser A's frames to go on", lambda: a.seen("audioFrames") >= before + 20, alive=alive)
        hears(a, NBFM["tone"], "browser A meanwhile")

        def two_listeners():
            items = (a.seen("channels") or {}).get("items", [])
            return sum(1 for i in items if i["kind"] == "listener") >= 2
        wait_for("both listeners among the channels", two_listeners, alive=alive)

        # A fuller waterfall for the picture; the page keeps one row a pixel.
        wait_for("rows to fill the waterfall", lambda: a.seen("rows") >= 420, alive=alive)
        shot = a.screenshot()
        if shot[:8] != b"\x89PNG\r\n\x1a\n":
            raise Failure("the screenshot is no PNG")
        with open(args.screenshot, "wb") as f:
            f.write(shot)
        print(f"screenshot: {args.screenshot}, {len(shot)} bytes")
        alive()
    finally:
        if client is not None:
            try:
                client.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            client.close()
        for br in browsers:
            br.close()
        for p in reversed(procs):
            p.terminate()
            try:
                p.wait(timeout=30)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
    if quenna is not None:
        errors = read(tmp, "quenna.err")
        if "Sanitizer" in errors:
            raise Failure("quenna's sanitizer report:\n" + errors)


def read(tmp, name):
    try:
        with open(os.path.join(tmp, name), errors="replace") as f:
            return f.read()[-20000:]
    except OSError:
        return ""


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--quenna")
    p.add_argument("--vradio")
    p.add_argument("--screenshot", required=True)
    p.add_argument("--url", help="an already running server (for development)")
    p.add_argument("--tcp-port", type=int, help="its TCP port, with --url")
    args = p.parse_args()
    if not (os.access("/usr/bin/chromium", os.X_OK) and shutil.which("chromedriver", path="/usr/bin")):
        print("chromium or chromedriver is missing: skipped")
        return SKIP
    tmp = tempfile.mkdtemp(prefix="quenna-page-")
    try:
        run(args, tmp)
    except Failure as e:
        print(f"FAILED: {e}")
        for name in ("quenna.err", "chromedriver.log"):
            text = read(tmp, name)
            if text:
                print(f"--- {name} (its end) ---\n{text[-4000:]}")
        return 1
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    print("passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
