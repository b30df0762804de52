"""The progress bar of kvb's maintenance commands, read from a terminal: it moves
in steps with the work, never back, and is cleared before the command's last line;
an interrupt stops the work cleanly."""
import os
import pty
import re
import signal
import subprocess

import pytest

KVB = os.environ.get("KVB", "kvb")
SIM = os.environ.get("KOVARD_SIM", "kovard-sim")

# About 5 MB of samples: a sine that changes at every step, so that nothing of it
# is stored as repeats.
MODEL = """.title long sine
V vin in 0 sine=0,1,1k
R r1 in out 1k
C c1 out 0 1u
.tran 10u 1
.probe v in
.probe v out
.probe i c1
"""


@pytest.fixture(scope="module")
def database(tmp_path_factory):
    d = str(tmp_path_factory.mktemp("progress"))
    model = os.path.join(d, "long.kvm")
    with open(model, "w") as f:
        f.write(MODEL)
    db = os.path.join(d, "long.kvb")
    r = subprocess.run([SIM, model, "--out", db], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    assert os.path.getsize(db) > 4 << 20
    return db


def run_on_terminal(*args):
    """Runs kvb with stderr on a terminal; returns its exit code, stdout and what
    the terminal received."""
    master, slave = pty.openpty()
    proc = subprocess.Popen([KVB, *args], stdout=subprocess.PIPE, stderr=slave)
    os.close(slave)
    seen = b""
    while True:
        try:
            chunk = os.read(master, 65536)
        except OSError:  # the other end is closed
            break
        if not chunk:
            break
        seen += chunk
    os.close(master)
    out = proc.stdout.read().decode()
    return proc.wait(), out, seen.decode()


@pytest.mark.parametrize("command,done", [("defrag", "defragmented"), ("compress", "compressed")])
def test_the_bar_moves_with_the_work_and_is_cleared(database, command, done):
    code, out, terminal = run_on_terminal(command, database)
    assert code == 0, terminal
    assert out == f"{database}: {done}\n"
    percents = [int(p) for p in re.findall(r"\r" + command + r" \[[# ]{30}\] +(\d+)%", terminal)]
    assert percents and percents[0] == 0, terminal
    assert percents == sorted(percents) and percents[-1] <= 100, percents
    if command == "defrag":  # the copy is counted in bytes
        assert len(set(percents)) >= 5, percents
    assert terminal.endswith("\r\033[K"), repr(terminal[-40:])


@pytest.mark.parametrize("flag", ["-q", "--quiet"])
def test_quiet_draws_nothing(database, flag):
    code, out, terminal = run_on_terminal("defrag", flag, database)
    assert (code, out, terminal) == (0, "", "")


def test_an_interrupt_stops_defrag_and_leaves_the_file_as_it_was(database):
    """SIGINT while the copy is under way: exit status 130, the database byte for
    byte as it was, and no half-made copy beside it. The signal goes when the bar
    first moves; should the copy be done before it lands, the try is made again."""
    folder = os.path.dirname(database)
    for _ in range(5):
        with open(database, "rb") as f:
            before = f.read()
        master, slave = pty.openpty()
        proc = subprocess.Popen([KVB, "defrag", database], stdout=subprocess.PIPE,
                                stderr=slave)
        os.close(slave)
        seen = b""
        signalled = False
        while True:
            try:
                chunk = os.read(master, 4096)
            except OSError:
                break
            if not chunk:
                break
            seen += chunk
            if not signalled and re.search(rb"\] +[1-9]\d*%", seen):
                proc.send_signal(signal.SIGINT)
                signalled = True
        os.close(master)
        code = proc.wait()
        if code == 0:
            continue  # done before the signal came
        assert code == 130, seen
        assert b"interrupted; the file is left as it was" in seen
        with open(database, "rb") as f:
            assert f.read() == before
        assert sorted(os.listdir(folder)) == ["long.kvb", "long.kvm"]
        return
    pytest.skip("every defragmentation was done before the signal came")
