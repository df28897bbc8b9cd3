#!/usr/bin/env python3
"""Several varnix instances on one topic: "ReportingEvents" with 4 partitions on the Kafka mock
broker, a keyed stream (chunk events by chunk id, file and metadata events by file id, job runs
by run id), the OpenSearch stand-in over TLS and real ZooKeeper.

- kafkapartitions "group": two instances share the partitions; one is killed with SIGKILL in
  the middle of the stream and its partitions move to the other once its session has timed out
  (measured from the kill until every partition is read again); everything lands, every chunk
  count exact; a third instance joins and the partitions spread to it.
- Lists given by hand: one instance reads "0,1", another "2,3" (KAFKA_PARTITIONS, with the node
  empty); everything lands.

Figures printed: documents expected and stored, whether the chunk counts are exact, the time the
partitions took to move after the kill and to spread to the joining instance. Each instance has
liveness and profiling ports of its own (never 8089 and 6060). The binary is the shipped one
(VARNIX_SHIPPED_BINARY) when set, else the build's.
"""

import json
import os
import re
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
import world as worldmod  # noqa: E402

BUILD = os.environ.get("VARNIX_BUILD_DIR", os.path.join(worldmod.TOP, "build-asan"))
SHIPPED = os.environ.get("VARNIX_SHIPPED_BINARY", "")
PARTITIONS = 4
RATE = 150  # messages a second
# Uploads (with their chunk events) and job runs: nothing in such a stream waits for a document
# that another partition writes (no directories first), and no answer calls for a tier correction,
# whose own batch would land one timed flush later.
NO_CORRECTIONS_MIX = "upload=4,job=1"
STOP_LIMIT = 40  # seconds a stopping varnix may take
NEXT_OFFSET = re.compile(r'varnix_consumer_next_offset\{partition="(\d+)"\}')


def log(msg):
    print(f"[multi {time.strftime('%H:%M:%S')}] {msg}", file=sys.stderr, flush=True)


def reading(proc):
    """{partition: next offset} of what the instance's metrics page shows it reading, or None
    while the page does not answer. A partition's series shows once its position is known (a
    position above 0: every partition holds messages before it is looked at here)."""
    page = worldmod.metrics_page(proc.metrics_port)
    if page is None:
        return None
    out = {}
    for key, value in worldmod.metric_sums(page).items():
        m = NEXT_OFFSET.fullmatch(key)
        if m and value > 0:
            out[int(m.group(1))] = int(value)
    return out


def consumed(proc):
    page = worldmod.metrics_page(proc.metrics_port)
    return worldmod.metric_sums(page).get("varnix_messages_consumed_total", 0) if page else 0


def post_liveness(port):
    req = urllib.request.Request(f"http://127.0.0.1:{port}/api/v1/varnix/isalive", data=b"", method="POST")
    with urllib.request.urlopen(req, timeout=10) as r:
        return r.status


def wait_spread(procs, timeout):
    """Waits until the instances read disjoint sets of partitions, each a share, together all:
    ({name: partitions}, seconds taken); the last view seen, and None, when that did not happen."""
    start = time.monotonic()
    view = {}
    while True:
        view = {p.name: set((reading(p) or {}).keys()) for p in procs}
        shares = list(view.values())
        union = set().union(*shares)
        if (all(shares) and union == set(range(PARTITIONS))
                and sum(len(s) for s in shares) == PARTITIONS):
            return view, time.monotonic() - start
        if time.monotonic() - start > timeout:
            return view, None
        time.sleep(0.25)


class Producer:
    """Produces lines keyed, at a steady rate, in a thread of its own."""

    def __init__(self, world, lines, rate=RATE):
        self.world, self.lines, self.rate = world, lines, rate
        self.sent = 0
        self.error = None
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        try:
            batch = max(1, self.rate // 4)
            while self.sent < len(self.lines):
                t0 = time.time()
                upto = min(len(self.lines), self.sent + batch)
                self.world.produce_keyed(self.lines[self.sent:upto])
                self.sent = upto
                time.sleep(max(0.0, 0.25 - (time.time() - t0)))
        except Exception as e:  # noqa: BLE001 - reported by the test
            self.error = e

    def join(self):
        self.thread.join()
        if self.error:
            raise self.error


class MultiInstance(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="varnix-multi-")
        cls.world = worldmod.World(BUILD, cls.dir)
        try:
            cls.world.start_zookeeper()
        except BaseException:
            cls.world.stop_all()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.world.stop_all()

    def neighbours(self, partitions_setting):
        """A fresh broker (4 partitions, every offset committed at 0: a group that has committed
        nothing would start at the newest message) and a fresh, empty store for each case; the
        settings at debug level (its lines tell when an instance has been handed partitions)."""
        w = self.world
        for proc in (getattr(w, "kafka_proc", None), getattr(w, "store_proc", None)):
            if proc is not None:
                proc.stop()
                w.procs.remove(proc)
        w.start_kafka(partitions=PARTITIONS)
        w.start_store()
        w.set_committed(0, "all")
        w.write_settings(loglevel="debug", partitions=partitions_setting)
        self.expected_ids = {index: set() for index in worldmod.INDICES}

    def start(self, name, env=None):
        return self.world.start_varnix(binary=SHIPPED or None, name=name, ports=True, env=env)

    def stop(self, proc):
        status, took = proc.terminate_within(STOP_LIMIT)
        log(f"{proc.name} stopped: status {status} after {took:.1f} s")
        return status

    def stop_each(self, procs):
        """Stops each instance with SIGTERM, which must end it with status 0; those stopped
        leave `procs`, so that the caller's clean-up only kills what is left."""
        for p in list(procs):
            self.assertEqual(self.stop(p), 0, p.name)
            procs.remove(p)

    def stream(self, events, seed, name, **kw):
        path, expected = self.world.generate(events, seed, name=name, **kw)
        with open(expected) as f:
            exp = json.load(f)
        for index in worldmod.INDICES:
            self.expected_ids[index] |= set(exp[index])
        with open(path) as f:
            lines = f.read().splitlines()
        return lines, expected, exp

    def landed(self, expected, exp, what, timeout=150):
        """Waits until the stream's documents are stored with exact chunk counts; prints the
        figures and returns the check's result."""
        started = time.monotonic()
        r = self.world.wait_checked(expected, timeout=timeout)
        log(f"{what}: checked after {time.monotonic() - started:.0f} s")
        chunks = sum(1 for d in exp["reporting_cache"].values() if "AccessCount" in d)
        docs = sum(len(exp[i]) for i in worldmod.INDICES)
        print(f"{what}: {exp['messages']} messages ({exp['malformed']} malformed); documents expected "
              f"{docs}, {'all stored as expected' if r.returncode == 0 else 'NOT all as expected'}; "
              f"chunk counts exact: {'yes' if r.returncode == 0 else 'no'} ({chunks} chunk documents)",
              flush=True)
        return r

    def check_store_totals(self):
        # Nothing more, nothing less than the streams' documents.
        counts = self.world.store_counts()
        want = {i: len(s) for i, s in self.expected_ids.items()}
        print(f"documents stored: {sum(counts.values())} {counts}, expected: {sum(want.values())}", flush=True)
        self.assertEqual(counts, want)

    def wait_committed_to_end(self, timeout=60):
        """The group's committed offsets until each reaches the end of its partition."""
        deadline = time.time() + timeout
        while True:
            got = {p: off for p, (off, _) in self.world.committed_all().items()}
            if all(got[p] == self.world.next_offsets[p] for p in range(PARTITIONS)) or time.time() > deadline:
                return got
            time.sleep(1)

    def test_group_kill_and_join(self):
        w = self.world
        self.neighbours("group")
        a, b = self.start("varnix-a"), self.start("varnix-b")
        procs = [a, b]
        try:
            lines, expected, exp = self.stream(1800, seed=31, name="group", malformed=0.03,
                                               directories_first=True)
            for p in (a, b):
                self.assertIsNotNone(w.wait_consuming(p, timeout=150))
            log("both instances read partitions")
            # The directories first: a file's path is joined from its directory's stored document.
            w.land_directories(lines_path(self.dir, "group"), expected)
            rest = lines[exp["directories_first"]:]
            shares, took = wait_spread([a, b], 30)
            log(f"partitions per instance: {shares}")
            self.assertIsNotNone(took, f"the two instances did not share the partitions: {shares}")
            for p in (a, b):
                self.assertEqual(post_liveness(p.liveness_port), 200, p.name)

            producer = Producer(w, rest)
            time.sleep(4)
            victim, survivor = a, b
            moving = sorted(shares[victim.name])
            killed_at = time.monotonic()
            victim.proc.kill()
            victim.stop()
            procs.remove(victim)
            at_kill = {p: off for p, (off, _) in w.committed_all().items()}
            log(f"{victim.name} killed (SIGKILL) reading partitions {moving}; committed then: {at_kill}")
            assigned, read_again = self.follow_move(survivor, moving, at_kill, killed_at)
            print(f"partitions {moving} of the killed instance: handed to {survivor.name} {assigned:.1f} s "
                  f"after the SIGKILL, read again after {read_again:.1f} s" if read_again is not None else
                  f"partitions {moving} of the killed instance: NOT read again within 90 s", flush=True)
            self.assertIsNotNone(read_again, "the killed instance's partitions were not read again")

            # A third instance joins while the survivor still works through the killed one's share.
            c = self.start("varnix-c")
            procs.append(c)
            producer.join()
            self.assertIsNotNone(w.wait_consuming(c, timeout=120))
            shares, took = wait_spread([survivor, c], 60)
            print(f"{c.name} joined: partitions per instance {shares}"
                  + (f", settled {took:.1f} s after its first partition" if took is not None else ""), flush=True)
            self.assertIsNotNone(took, f"the partitions did not spread to the joining instance: {shares}")
            self.assertEqual(post_liveness(c.liveness_port), 200)

            before_c = consumed(c)
            lines2, expected2, exp2 = self.stream(600, seed=32, name="joined", malformed=0.0,
                                                  mix=NO_CORRECTIONS_MIX)
            Producer(w, lines2).join()
            for exp_path, e, what in ((expected, exp, "stream with an instance killed"),
                                      (expected2, exp2, "stream after the third instance joined")):
                r = self.landed(exp_path, e, what)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.check_store_totals()
            self.assertGreater(consumed(c) - before_c, 0, f"{c.name} handled nothing")
            self.assertEqual(self.wait_committed_to_end(), dict(enumerate(w.next_offsets)))
            self.assertEqual(w.placements(), sorted(w.keyed),
                             "the producer did not place messages by the keys' partitioner")
            self.stop_each(procs)
        finally:
            for p in procs:
                p.stop()

    def follow_move(self, survivor, moving, at_kill, killed_at, limit=90):
        """Seconds from the kill until the survivor shows each moving partition among those it
        reads, and until it has read past the offset committed at the kill in each; the second
        is None when that did not happen within limit."""
        assigned = None
        while time.monotonic() - killed_at < limit:
            now = reading(survivor) or {}
            if assigned is None and all(p in now for p in moving):
                assigned = time.monotonic() - killed_at
            if all(now.get(p, -1) > at_kill[p] for p in moving):
                return assigned if assigned is not None else time.monotonic() - killed_at, time.monotonic() - killed_at
            time.sleep(0.25)
        return assigned or 0.0, None

    def test_manual_lists(self):
        w = self.world
        # The node empty: each instance takes its list from KAFKA_PARTITIONS.
        self.neighbours("")
        d = self.start("varnix-list-01", env={"KAFKA_PARTITIONS": "0,1"})
        e = self.start("varnix-list-23", env={"KAFKA_PARTITIONS": "2,3"})
        procs = [d, e]
        try:
            for p in procs:
                self.assertIsNotNone(w.wait_consuming(p, timeout=150))
            log("both instances read their partitions")
            lines, expected, exp = self.stream(600, seed=33, name="lists", malformed=0.0, mix=NO_CORRECTIONS_MIX)
            Producer(w, lines).join()
            r = self.landed(expected, exp, "stream on two instances with lists 0,1 and 2,3")
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.check_store_totals()
            self.assertEqual(self.wait_committed_to_end(), dict(enumerate(w.next_offsets)))
            self.assertEqual(set(reading(d)), {0, 1})
            self.assertEqual(set(reading(e)), {2, 3})
            self.stop_each(procs)
        finally:
            for p in procs:
                p.stop()


def lines_path(directory, name):
    return os.path.join(directory, name + ".jsonl")


if __name__ == "__main__":
    unittest.main(verbosity=2)
