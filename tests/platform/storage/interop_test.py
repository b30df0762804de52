#!/usr/bin/python3
"""Checks compound files written by Kovard with three independent readers (python
olefile in strict mode, libgsf's `gsf list`, 7-Zip's `7z t`), and files written by
`gsf createole` with Kovard's reader. Some sessions are written while readers of
Kovard hold snapshots of earlier commits (which keeps their sectors out of use).

usage: interop_test.py CFB_TOOL SCRATCH_DIR [--large]
--large checks one version 4 file of more than 2 GiB instead (it must keep the
sector of the byte-range lock area out of every chain).
Exits 77 (skipped) when one of the outside tools is missing.
"""
import os
import random
import shutil
import subprocess
import sys
import tempfile

SKIP = 77
try:
    import olefile
except ImportError:
    print("SKIP: python3-olefile is not installed (scripts/deps.sh installs it)")
    sys.exit(SKIP)
for tool in ("gsf", "7z"):
    if shutil.which(tool) is None:
        print("SKIP: %s is not installed (scripts/deps.sh installs it)" % tool)
        sys.exit(SKIP)

TOOL, SCRATCH = sys.argv[1], sys.argv[2]
MIB = 1 << 20
SIZES = [0, 1, 63, 64, 4095, 4096, 4097, MIB]
failures = []


def pattern(seed, n, start=0):
    # Same bytes as testkit::PatternByte.
    return bytes(((seed * 31 + i * 7 + (i >> 9)) & 0xFF) for i in range(start, start + n))


class Model:
    """Expected contents: path -> bytes for streams, None for storages."""

    def __init__(self):
        self.items = {}
        self.committed = {}
        self.script = []

    def revert(self):
        self.items = dict(self.committed)
        self.script.append("revert")

    def mkstg(self, path):
        self.items[path] = None
        self.script.append("mkstg " + path)

    def put(self, path, size, seed):
        self.items[path] = pattern(seed, size)
        self.script.append("put %s %d %d" % (path, size, seed))

    def write(self, path, off, size, seed):
        self.script.append("write %s %d %d %d" % (path, off, size, seed))
        if size == 0:  # writing nothing leaves the size alone
            return
        old = self.items[path]
        if len(old) < off:
            old = old + bytes(off - len(old))
        new = pattern(seed, size)
        self.items[path] = old[:off] + new + old[off + size:]

    def resize(self, path, size):
        old = self.items[path]
        self.items[path] = old[:size] + bytes(max(0, size - len(old)))
        self.script.append("resize %s %d" % (path, size))

    def rm(self, path):
        for p in [p for p in self.items if p == path or p.startswith(path + "/")]:
            del self.items[p]
        self.script.append("rm " + path)

    def run(self, cmd, path, *args):
        self.script.append("commit")
        proc = subprocess.run([TOOL, cmd, path] + [str(a) for a in args],
                              input="\n".join(self.script) + "\n", text=True,
                              capture_output=True)
        self.script = []
        self.committed = dict(self.items)
        if proc.returncode != 0:
            raise RuntimeError("cfb_tool %s failed: %s" % (cmd, proc.stderr.strip()))


def check(label, path, model):
    """Every reader must list exactly the model's elements and read every byte."""
    errs = []
    try:
        with olefile.OleFileIO(path, raise_defects=olefile.DEFECT_INCORRECT) as ole:
            listed = {"/".join(p): ole.get_type(p)
                      for p in ole.listdir(streams=True, storages=True)}
            want = {p: (olefile.STGTY_STORAGE if v is None else olefile.STGTY_STREAM)
                    for p, v in model.items.items()}
            if listed != want:
                errs.append("olefile lists %s, want %s" % (sorted(listed), sorted(want)))
            for p, data in model.items.items():
                if data is None or p not in listed:
                    continue
                got = ole.openstream(p).read()
                if got != data:
                    errs.append("olefile reads %d bytes of %s, want %d (%s)" % (
                        len(got), p, len(data), "same length" if len(got) == len(data)
                        else "length differs"))
            # Our commits count themselves in the transaction signature field, which
            # the format allows and olefile notes as a potential defect only.
            issues = [i for i in ole.parsing_issues
                      if "transaction_signature_number" not in str(i[1])]
            if issues:
                errs.append("olefile issues: %s" % issues)
    except Exception as e:  # olefile raises its own and plain exceptions
        errs.append("olefile: %r" % e)

    proc = subprocess.run(["gsf", "list", path], capture_output=True, text=True)
    if proc.returncode != 0 or proc.stderr.strip():
        errs.append("gsf list: rc %d, stderr %r" % (proc.returncode, proc.stderr.strip()[:500]))
    else:
        names = set()
        for line in proc.stdout.splitlines()[1:]:
            fields = line.split()
            if fields and fields[-1] != "*root*":
                names.add(fields[-1])
        if names != set(model.items):
            errs.append("gsf lists %s, want %s" % (sorted(names), sorted(model.items)))
        for p, data in model.items.items():
            if data is not None and 0 < len(data) <= 4097:
                cat = subprocess.run(["gsf", "cat", path, p], capture_output=True)
                if cat.stdout != data or cat.stderr:
                    errs.append("gsf cat %s differs" % p)

    proc = subprocess.run(["7z", "t", path], capture_output=True, text=True)
    if proc.returncode != 0 or "Everything is Ok" not in proc.stdout:
        errs.append("7z t: rc %d: %s" % (proc.returncode,
                                         (proc.stdout + proc.stderr).strip()[-600:]))
    for e in errs:
        failures.append("%s: %s" % (label, e))
    print("%-40s %s" % (label, "ok" if not errs else "FAILED (%d)" % len(errs)))


def written_by_kovard(version, work):
    path = os.path.join(work, "v%d.cfb" % version)
    m = Model()
    m.mkstg("Sub")
    m.mkstg("Sub/Inner")
    m.mkstg("Empty")
    for i, n in enumerate(SIZES):
        m.put("s%d" % n, n, i + 1)
        m.put("Sub/Inner/s%d" % n, n, i + 20)
    m.put("Sub/x", 100, 7)
    if version == 3:
        # More than 109 FAT sectors: the table needs DIFAT sectors.
        m.put("Big", 7 * MIB + MIB // 2, 99)
    m.run("create", path, version)
    check("v%d created" % version, path, m)

    # Grow across the mini cutoff, shrink across it both ways, destroy, add.
    m.resize("s4095", 5000)
    m.write("s63", 60, 4100, 41)
    m.resize("s4097", 100)
    m.resize("s%d" % MIB, 4095)
    m.resize("Sub/Inner/s4096", 4095)
    m.write("Sub/Inner/s0", 0, 4096, 42)
    m.rm("s64")
    m.rm("Sub/Inner/s1")
    m.put("New", 3000, 43)
    m.mkstg("Sub/Inner/Deeper")
    m.put("Sub/Inner/Deeper/d", 9000, 44)
    m.run("open", path)
    check("v%d modified" % version, path, m)

    # Transacted: a reverted batch leaves no trace, the next one is committed.
    m.put("Gone", 70000, 47)
    m.resize("s4096", 10)
    m.rm("Empty")
    m.revert()
    m.rm("Sub")
    m.resize("s1", 0)
    m.write("s4095", 2 * MIB, 10, 45)  # a hole of zeros up to the write
    if version == 3:
        m.resize("Big", 8 * MIB)
    m.put("Empty/again", 1, 46)
    m.run("edit", path)
    check("v%d storage destroyed, grown" % version, path, m)

    # Everything gone: an empty file is still a valid one.
    for p in sorted([p for p in m.items if "/" not in p]):
        m.rm(p)
    m.run("open", path)
    check("v%d emptied" % version, path, m)


class Holder:
    """A reader in a process of its own that holds the snapshot of the last commit
    until released; then it must still read exactly that state."""

    def __init__(self, path, items, work):
        self.path, self.items, self.work = path, dict(items), work
        self.proc = subprocess.Popen([TOOL, "hold", path], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        # The next commit may come only once the snapshot is taken.
        self.started = self.proc.stdout.readline().strip() == "held"

    def release(self, label):
        streams = sorted(p for p, v in self.items.items() if v is not None)
        outs = {p: os.path.join(self.work, "held_" + p.replace("/", "_")) for p in streams}
        script = "list\n" + "".join("cat %s %s\n" % (p, outs[p]) for p in streams)
        out, err = self.proc.communicate(script)
        errs = []
        if not self.started:
            errs.append("cfb_tool hold did not take its snapshot")
        if self.proc.returncode != 0:
            errs.append("cfb_tool hold: %s" % err.strip())
        listed = {}
        for line in out.splitlines():
            f = line.split()
            listed[f[1]] = None if f[0] == "d" else int(f[2])
        want = {p: None if v is None else len(v) for p, v in self.items.items()}
        if listed != want:
            errs.append("the held snapshot lists %s, want %s" % (sorted(listed.items()),
                                                                 sorted(want.items())))
        for p in streams:
            try:
                with open(outs[p], "rb") as f:
                    if f.read() != self.items[p]:
                        errs.append("the held snapshot reads %s otherwise" % p)
                os.remove(outs[p])
            except OSError as e:
                errs.append("the held snapshot: %r" % e)
        for e in errs:
            failures.append("%s: %s" % (label, e))


def random_sessions(version, seed, work, sessions=6, readers=False):
    """Random batches of changes, direct and transacted (with reverts), each checked.
    readers: each session starts with a reader that holds the last commit through
    it and the next one."""
    rnd = random.Random(seed)
    path = os.path.join(work, "random_v%d_%d.cfb" % (version, seed))
    m = Model()
    m.run("create", path, version)
    holders = []
    names = ["a", "B", "cc", "Dd", "e1", "\x05Long_stream_name"]

    def size():
        return rnd.choice([rnd.randrange(130), 4096 + rnd.randrange(-70, 70),
                           rnd.randrange(5000, 70000), rnd.randrange(4096)])

    for session in range(sessions):
        if readers:
            holders.append(Holder(path, m.committed, work))
        transacted = session % 2 == 1
        for _ in range(rnd.randrange(5, 30)):
            storages = [""] + [p for p, v in m.items.items() if v is None]
            parent = rnd.choice(storages)
            p = (parent + "/" if parent else "") + rnd.choice(names)
            cur = m.items.get(p, "absent")
            if cur == "absent":
                if rnd.randrange(4) == 0 and p.count("/") < 3:
                    m.mkstg(p)
                else:
                    m.put(p, size(), rnd.randrange(1 << 30))
            elif cur is None:
                if rnd.randrange(3) == 0:
                    m.rm(p)
            else:
                k = rnd.randrange(5)
                if k == 0:
                    m.rm(p)
                elif k == 1:
                    m.resize(p, size())
                elif k == 2:
                    m.put(p, size(), rnd.randrange(1 << 30))
                else:
                    m.write(p, rnd.randrange(len(cur) + 5000), rnd.randrange(9000),
                            rnd.randrange(1 << 30))
            if transacted and rnd.randrange(12) == 0:
                m.revert()
        m.run("edit" if transacted else "open", path)
        label = "v%d random seed %d session %d%s" % (version, seed, session,
                                                     ", readers held" if readers else "")
        check(label, path, m)
        if len(holders) == 2:
            holders.pop(0).release(label)
    for h in holders:
        h.release("v%d random seed %d, the last readers" % (version, seed))


def written_by_gsf(work):
    before = len(failures)
    src = os.path.join(work, "src")
    want = {}
    for rel, size in [("a", 0), ("b", 1), ("c", 4095), ("d", 4096), ("sub/e", 64),
                      ("sub/f", 4097), ("sub/deep/g", 300000)]:
        p = os.path.join(src, rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        data = pattern(len(want) + 3, size)
        with open(p, "wb") as f:
            f.write(data)
        want[rel] = data
    out = os.path.join(work, "gsf.cfb")
    entries = sorted(os.path.join(src, e) for e in os.listdir(src))
    subprocess.run(["gsf", "createole", out] + entries, check=True, capture_output=True)
    proc = subprocess.run([TOOL, "read", out], input="list\n", text=True, capture_output=True)
    if proc.returncode != 0:
        failures.append("gsf file: cfb_tool list failed: " + proc.stderr.strip())
        return
    listed = {}
    for line in proc.stdout.splitlines():
        f = line.split()
        listed[f[1]] = None if f[0] == "d" else int(f[2])
    expect = {"sub": None, "sub/deep": None}
    expect.update({p: len(d) for p, d in want.items()})
    if listed != expect:
        failures.append("gsf file: lists %s, want %s" % (sorted(listed.items()),
                                                         sorted(expect.items())))
    script = "".join("cat %s %s\n" % (p, os.path.join(work, "out_" + p.replace("/", "_")))
                     for p in want)
    proc = subprocess.run([TOOL, "read", out], input=script, text=True, capture_output=True)
    if proc.returncode != 0:
        failures.append("gsf file: cat failed: " + proc.stderr.strip())
        return
    for p, data in want.items():
        with open(os.path.join(work, "out_" + p.replace("/", "_")), "rb") as f:
            if f.read() != data:
                failures.append("gsf file: %s differs" % p)
    print("%-40s %s" % ("gsf createole read back", "ok" if len(failures) == before else "FAILED"))


def beyond_2gib(work):
    path = os.path.join(work, "large.cfb")
    m = Model()
    m.put("small", 100, 1)
    m.run("create", path, 4)
    # Streams are checked by size here; reading 2 GiB through olefile needs that much memory.
    size = (2 << 30) + (200 << 20)
    m.script.append("put huge %d 2" % size)
    m.script.append("put after 5000 3")
    m.run("open", path)
    errs = []
    with olefile.OleFileIO(path, raise_defects=olefile.DEFECT_INCORRECT) as ole:
        got = {"/".join(p): ole.get_size(p) for p in ole.listdir()}
        if got != {"small": 100, "huge": size, "after": 5000}:
            errs.append("olefile lists %s" % got)
        if ole.openstream("after").read() != pattern(3, 5000):
            errs.append("olefile reads 'after' wrong")
        fat = ole.fat
        lock = 0x7FFFE
        if lock >= len(fat) or fat[lock] != 0xFFFFFFFE:
            errs.append("range-lock sector FAT entry is %r, want ENDOFCHAIN" %
                        (fat[lock] if lock < len(fat) else None))
        if any(v == lock for v in fat):
            errs.append("a chain runs into the range-lock sector")
    proc = subprocess.run(["7z", "t", path], capture_output=True, text=True)
    if proc.returncode != 0 or "Everything is Ok" not in proc.stdout:
        errs.append("7z t: %s" % (proc.stdout + proc.stderr).strip()[-600:])
    # gsf reads the whole stream; its bytes are counted as they come, the ends compared.
    proc = subprocess.Popen(["gsf", "cat", path, "huge"], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    total, head, tail = 0, b"", b""
    while True:
        chunk = proc.stdout.read(1 << 20)
        if not chunk:
            break
        if total < 4096:
            head += chunk[:4096 - total]
        tail = (tail + chunk)[-4096:]
        total += len(chunk)
    stderr = proc.stderr.read()
    if proc.wait() != 0 or total != size or stderr:
        errs.append("gsf cat huge: rc %d, %d bytes" % (proc.returncode, total))
    elif head != pattern(2, 4096) or tail != pattern(2, 4096, size - 4096):
        errs.append("gsf cat huge: wrong bytes at the ends")
    failures.extend("v4 beyond 2 GiB: " + e for e in errs)
    print("%-40s %s" % ("v4 beyond 2 GiB", "ok" if not errs else "FAILED"))


def main():
    os.makedirs(SCRATCH, exist_ok=True)
    work = tempfile.mkdtemp(prefix="interop-", dir=SCRATCH)
    try:
        if "--large" in sys.argv[3:]:
            beyond_2gib(work)
            return report()
        for v in (3, 4):
            try:
                written_by_kovard(v, work)
            except RuntimeError as e:
                failures.append("v%d: %s" % (v, e))
            for seed in (1, 2):
                try:
                    random_sessions(v, seed, work)
                except RuntimeError as e:
                    failures.append("v%d random %d: %s" % (v, seed, e))
            try:
                random_sessions(v, 3, work, sessions=8, readers=True)
            except RuntimeError as e:
                failures.append("v%d random 3 with readers: %s" % (v, e))
        written_by_gsf(work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return report()


def report():
    for f in failures:
        print("FAIL", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
