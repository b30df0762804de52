"""Runs kvb view for the tests: starts the server on a free port, reads the address
it prints, sends requests to it and stops it with a signal."""
import json
import os
import queue
import re
import signal
import subprocess
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

KVB = os.environ.get("KVB", "kvb")
SIM = os.environ.get("KOVARD_SIM", "kovard-sim")
EXAMPLES = os.environ.get("KVB_EXAMPLES", "")


class Viewer:
    def __init__(self, files, *extra):
        self.proc = subprocess.Popen([KVB, "view", *files, "--no-browser", *extra],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        # The address is the second line that the server prints; a thread reads them
        # so that a server that does not start cannot hang the test.
        lines = queue.Queue()
        threading.Thread(target=lambda: [lines.put(l) for l in self.proc.stdout] and None, daemon=True).start()
        self.output = ""
        deadline = time.monotonic() + 60
        while "token=" not in self.output:
            try:
                self.output += lines.get(timeout=max(0.1, deadline - time.monotonic()))
            except queue.Empty:
                self.proc.kill()
                raise RuntimeError("kvb view did not start: " + self.output + self.proc.stderr.read())
        self.errors = ""
        self.url = re.search(r"http://\S+", self.output).group(0)
        self.base, self.token = self.url.split("/?token=")

    def request(self, path, params=None, token=True, headers=None, answer_headers=None):
        """(status, body as text) of a GET; token False sends none, a string that one.
        params: a dict, or a list of (name, value) pairs that may repeat a name.
        answer_headers: a dict that gets the headers of the answer."""
        params = list(params.items() if isinstance(params, dict) else params or [])
        if token is True:
            params.append(("token", self.token))
        elif token:
            params.append(("token", token))
        query = urllib.parse.urlencode(params)
        req = urllib.request.Request(self.base + path + ("?" + query if query else ""), headers=headers or {})
        try:
            with urllib.request.urlopen(req, timeout=60) as r:
                if answer_headers is not None:
                    answer_headers.update((k.lower(), v) for k, v in r.headers.items())
                return r.status, r.read().decode()
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode()

    def json(self, path, params=None):
        status, body = self.request(path, params)
        assert status == 200, body
        return json.loads(body)

    def stop(self, sig=signal.SIGINT):
        """Stops the server with sig; its exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        code = self.proc.wait(timeout=60)
        self.errors = self.proc.stderr.read()
        self.proc.stderr.close()
        return code

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.stop()


def simulate(model_text_or_example, out):
    """Records a model (an example's name or the text of a model) into out."""
    if "\n" in model_text_or_example:
        model = out[:-4] + ".kvm"
        with open(model, "w") as f:
            f.write(model_text_or_example)
    else:
        model = os.path.join(EXAMPLES, model_text_or_example + ".kvm")
    subprocess.run([SIM, model, "--out", out], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    return out


def samples(path, task, channel):
    """The (x, y) samples of a real channel, as kvb cat prints them."""
    out = subprocess.run([KVB, "cat", path, task, channel], check=True, capture_output=True,
                         text=True).stdout.splitlines()
    rows = [line.split(",") for line in out[1:]]
    return [float(r[0]) for r in rows], [float(r[1]) for r in rows]
