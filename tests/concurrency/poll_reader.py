"""A script that watches a recording: every INTERVAL_MS it opens the database with
kovard.open, reads the channels "t" and "v1" of task TASK and checks them against
the recorded signal. One line per round on standard output:

  notyet            the task or its samples are not in the file yet (as before the
                    first flush; the caller tells whether that may still be)
  ok N              N samples of each channel, all as recorded
  busy TEXT         the file could not be read for now
  bad TEXT          anything else

It runs until the file STOP exists, then makes one last round and prints "end".
Arguments: FILE TASK INTERVAL_MS STOP
"""
import math
import os
import sys
import time

import kovard


def signal_v1(i):
    # The same expression as the recording test's signal for quantity 1.
    return math.sin(0.001 * i + 1.0) * (1.0 + 1.0) + 0.25 * i


def one_round(path, task):
    try:
        with kovard.open(path) as db:
            try:
                names = [t.name for t in db.tasks]
            except kovard.KvbError:
                return "notyet"  # no task table yet
            if task not in names:
                return "notyet"
            t = db.read(task, "t")
            v = db.read(task, "v1")
    except kovard.NotFoundError:
        return "notyet"
    except kovard.KvbError as e:
        text = str(e)
        if "busy" in text or "locked" in text:
            return "busy " + text
        if "no samples" in text:
            return "notyet"
        return "bad " + text
    if len(t) != len(v):
        return f"bad {len(t)} times, {len(v)} values"
    for i in range(len(t)):
        if t[i] != i + 1 or v[i] != signal_v1(i + 1):
            return f"bad sample {i + 1} of {len(t)}: {t[i]!r}, {v[i]!r}"
    return f"ok {len(t)}"


def main():
    path, task, interval, stop = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
    while True:
        last = os.path.exists(stop)
        print(one_round(path, task), flush=True)
        if last:
            break
        time.sleep(interval / 1000.0)
    print("end", flush=True)


if __name__ == "__main__":
    main()
