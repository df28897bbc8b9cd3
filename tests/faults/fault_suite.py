#!/usr/bin/env python3
"""Fault suite: varnix as a process under a steady stream of events, while the search store fails
the ways real clusters fail and while varnix itself is killed.

One after another: the store answers 503 to everything; every bulk item is answered 429; bulk
requests are answered 200 without items; connections are refused; varnix is killed (SIGKILL) and
started again; the store holds every answer for 20 s. Meanwhile the group's committed offset is
read every half second, and every message below it must already have its documents in the store.
At the end every expected document (the event generator's model) and every chunk count is
compared with the store.

Figures printed: events, documents missing at the end, chunk increments missing, chunk increments
counted twice (messages read again after a restart or a consumer switch may count a chunk move
twice; that is the price of never losing one), and the most messages ever found below the
committed offset without their documents. All but the double counts must be zero.
"""

import calendar
import json
import os
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
import world as worldmod  # noqa: E402

BUILD = os.environ.get("VARNIX_BUILD_DIR", os.path.join(worldmod.TOP, "build-asan"))
EVENTS = int(os.environ.get("VARNIX_FAULT_EVENTS", "12000"))  # ~3.6 MB: well inside what the
RATE = int(os.environ.get("VARNIX_FAULT_RATE", "150"))         # mock broker keeps of a partition
SEED = 12


def log(msg):
    print(f"[faults {time.strftime('%H:%M:%S')}] {msg}", file=sys.stderr, flush=True)


def epoch(text):
    return calendar.timegm(time.strptime(text, "%Y-%m-%d %H:%M:%S"))


def message_checks(lines):
    """For each message, what must be in the store once it is committed past: a list of
    (index, id, predicate on the stored source) or None for a message that is refused."""
    checks = []
    chunk_seen = {}
    for line in lines:
        try:
            msg = json.loads(line)
        except ValueError:
            checks.append(None)
            continue
        if not isinstance(msg, dict):
            checks.append(None)
            continue
        if msg.get("chunkid"):
            cid = msg["chunkid"]
            chunk_seen[cid] = chunk_seen.get(cid, 0) + 1
            n = chunk_seen[cid]
            checks.append([("reporting_cache", cid, lambda d, n=n: d.get("AccessCount", 0) >= n)])
        elif "chunkid" in msg:
            checks.append(None)
        elif "file_id" in msg:
            fid = msg["file_id"]
            if not fid or fid.startswith("bad-"):
                checks.append(None)
            elif msg.get("is_upload"):
                t = epoch(msg["time_stamp"])
                checks.append([("reporting_fileinfo", fid, lambda d, t=t: d.get("uptimestamp") == t)])
            else:
                t = epoch(msg["time_stamp"])
                checks.append([("reporting_fileinfo", fid, lambda d, t=t: d.get("downtimestamp", 0) >= t)])
        elif "fileid" in msg:
            if not msg["fileid"]:
                checks.append(None)
            elif msg.get("isfile"):
                checks.append([("reporting_fileinfo", msg["fileid"], lambda d: "fullpath" in d)])
            else:
                checks.append([("reporting_cache", msg["fileid"], lambda d: "FullPath" in d)])
        elif isinstance(msg.get("ID"), int) and msg["ID"] >= 0:
            checks.append([("reporting_jobinfo", str(msg["ID"]), lambda d: True)])
        else:
            checks.append(None)
    return checks


class Store:
    """The stand-in's control port: faults, and documents read whatever the faults are."""

    def __init__(self, base):
        self.base = base

    def fault(self, kind, **params):
        q = urllib.parse.urlencode(dict(kind=kind, **params))
        req = urllib.request.Request(f"{self.base}/fault?{q}", data=b"", method="POST")
        with urllib.request.urlopen(req, timeout=30) as r:
            r.read()

    def docs(self, keys, per_request=1000):
        got = []
        for start in range(0, len(keys), per_request):
            part = keys[start:start + per_request]
            body = "".join(f"{i}\t{d}\n" for i, d in part).encode()
            # Not a form: the server would hold a form body to a few kilobytes.
            req = urllib.request.Request(f"{self.base}/docs", data=body, method="POST",
                                         headers={"Content-Type": "text/plain"})
            with urllib.request.urlopen(req, timeout=60) as r:
                out = r.read().decode().split("\n")
            got += [None if t == "null" else json.loads(t) for t in out[: len(part)]]
        return got


class Monitor(threading.Thread):
    """Reads the committed offset every half second and checks the messages below it."""

    def __init__(self, world, store, checks):
        super().__init__(daemon=True)
        self.world, self.store, self.checks = world, store, checks
        self.stop = threading.Event()
        self.covered = 0       # messages below the highest committed offset seen
        self.failing = set()   # covered messages whose documents were missing when looked at
        self.most_failing = 0
        self.first_failures = []
        self.samples = 0
        self.error = None

    def committed(self):
        try:
            off, _ = self.world.committed()
            return off
        except Exception:  # noqa: BLE001 - the group may have no offset yet
            return -1

    def failing_among(self, indices):
        keys, owners = [], []
        for i in indices:
            for key in self.checks[i] or []:
                keys.append(key)
                owners.append(i)
        bad = set()
        for (index, doc_id, pred), owner, doc in zip(keys, owners,
                                                     self.store.docs([(k[0], k[1]) for k in keys])):
            if doc is None or not pred(doc):
                bad.add(owner)
        return bad

    def sample(self):
        c = self.committed()
        if c > self.covered:
            self.failing |= self.failing_among(range(self.covered, min(c, len(self.checks))))
            self.covered = c
        if self.failing:
            # Documents that arrive later do not excuse the commit, but they end the count.
            still = self.failing_among(sorted(self.failing))
            if len(self.failing) > self.most_failing:
                self.most_failing = len(self.failing)
                self.first_failures = sorted(self.failing)[:5]
            self.failing = still
        self.samples += 1

    def run(self):
        try:
            while not self.stop.wait(0.5):
                self.sample()
        except Exception as e:  # noqa: BLE001 - reported by the test
            self.error = e


class Producer:
    """Produces the stream's messages in windows, at a steady rate."""

    def __init__(self, world, lines):
        self.world, self.lines = world, lines
        self.sent = 0
        self.thread = None

    def window(self, n, rate=RATE):
        if self.thread:
            self.thread.join()
        end = min(len(self.lines), self.sent + n)

        def run():
            batch = max(1, rate // 4)
            while self.sent < end:
                t0 = time.time()
                upto = min(end, self.sent + batch)
                data = "".join(line + "\n" for line in self.lines[self.sent:upto])
                subprocess.run(["kcat", "-P", "-b", self.world.kafka, "-t", "ReportingEvents", "-p", "0"],
                               input=data, text=True, check=True)
                self.sent = upto
                time.sleep(max(0.0, 0.25 - (time.time() - t0)))

        self.thread = threading.Thread(target=run, daemon=True)
        self.thread.start()

    def rest(self, rate=RATE):
        self.window(len(self.lines) - self.sent, rate)
        self.thread.join()


class FaultSuite(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="varnix-faults-")
        self.world = worldmod.World(BUILD, self.dir)
        self.addCleanup(self.world.stop_all)
        self.world.start_zookeeper()
        self.world.start_kafka()
        self.world.start_store(control=True)
        self.store = Store(self.world.store_control)

    def start_varnix(self, name):
        # Debug lines tell when consumption has begun; then only info and above are written.
        self.world.settings(loglevel="debug")
        p = self.world.start_varnix(name=name)
        self.world.wait_consuming(p)
        self.world.settings(loglevel="info")
        return p

    def caught_up(self, monitor, upto, limit=150):
        deadline = time.time() + limit
        while time.time() < deadline:
            if monitor.committed() >= upto:
                return True
            time.sleep(1)
        return False

    def test_nothing_is_lost(self):
        stream, expected_path = self.world.generate(EVENTS, SEED, malformed=0.02)
        with open(stream) as f:
            lines = f.read().splitlines()
        with open(expected_path) as f:
            expected = json.load(f)
        checks = message_checks(lines)

        self.world.write_settings(loglevel="debug")
        varnix = self.start_varnix("varnix")
        monitor = Monitor(self.world, self.store, checks)
        monitor.start()
        producer = Producer(self.world, lines)
        per_window = len(lines) // 7

        def fault(name, start, stop, seconds):
            log(f"{name} for {seconds} s")
            producer.window(per_window)
            time.sleep(3)
            start()
            time.sleep(seconds)
            stop()
            producer.thread.join()
            ok = self.caught_up(monitor, producer.sent)
            log(f"{name}: {'caught up' if ok else 'NOT caught up'} at {monitor.committed()} of {producer.sent}; "
                f"most messages below the committed offset without documents so far: {monitor.most_failing}")

        fault("store answers 503 to everything",
              lambda: self.store.fault("status", code=503), lambda: self.store.fault("clear"), 20)
        fault("every bulk item answered 429",
              lambda: self.store.fault("items", code=429), lambda: self.store.fault("clear"), 20)
        fault("bulk answers without items",
              lambda: self.store.fault("noitems"), lambda: self.store.fault("clear"), 10)
        fault("connections refused",
              lambda: self.store.fault("refuse"), lambda: self.store.fault("accept"), 20)

        def kill():
            varnix.proc.kill()
            varnix.stop()

        restarted = []
        fault("varnix killed and started again", kill,
              lambda: restarted.append(self.start_varnix("varnix-restarted")), 5)
        fault("store holds every answer",
              lambda: self.store.fault("delay", ms=20000), lambda: self.store.fault("clear"), 20)

        log("the rest of the stream, no faults")
        producer.rest()
        self.assertTrue(self.caught_up(monitor, len(lines), limit=240), "varnix did not catch up")
        monitor.stop.set()
        monitor.join()
        monitor.sample()
        self.assertIsNone(monitor.error)

        # Every expected document and every chunk count.
        keys, wants = [], []
        for index in ("reporting_fileinfo", "reporting_jobinfo", "reporting_cache"):
            for doc_id, want in expected[index].items():
                keys.append((index, doc_id))
                wants.append(want)
        got = self.store.docs(keys)
        ignored = set(expected["ignored_fileinfo_keys"])
        missing, wrong, chunk_missing, chunk_twice = 0, [], 0, 0
        for (index, doc_id), want, doc in zip(keys, wants, got):
            if doc is None:
                missing += 1
                continue
            for k, v in want.items():
                if k == "AccessCount":
                    have = doc.get(k, 0)
                    chunk_missing += max(0, v - have)
                    chunk_twice += max(0, have - v)
                elif doc.get(k) != v and not (index == "reporting_fileinfo" and k in ignored):
                    wrong.append(f"{index}/{doc_id}: {k} is {doc.get(k)!r}, expected {v!r}")

        print("\n=== fault suite ===")
        print(f"events: {len(lines)} ({expected['malformed']} malformed)")
        print(f"documents expected: {len(keys)}, missing at the end: {missing}, with wrong values: {len(wrong)}")
        print(f"chunk increments missing: {chunk_missing}")
        print(f"chunk increments counted twice (messages read again): {chunk_twice}")
        print(f"most messages found below the committed offset without their documents: "
              f"{monitor.most_failing} (committed offset read {monitor.samples} times)")
        if monitor.first_failures:
            print(f"first such messages: {[lines[i][:120] for i in monitor.first_failures]}")
        for w in wrong[:10]:
            print(w)
        sys.stdout.flush()
        self.assertEqual(missing, 0)
        self.assertEqual(wrong, [])
        self.assertEqual(chunk_missing, 0)
        self.assertEqual(monitor.most_failing, 0)
        self.assertTrue(restarted)
        status = restarted[0].stop()
        self.assertEqual(status, 0, "varnix did not stop cleanly")


if __name__ == "__main__":
    unittest.main(verbosity=2)
