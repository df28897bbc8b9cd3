#!/usr/bin/env python3
"""End-to-end tests: varnix as a separate process against real ZooKeeper (mutual TLS), the
Kafka mock broker and the OpenSearch stand-in (TLS with client certificates).

The watchdog's first tick comes 30 seconds after start in real time, so the cases share one
start of the service where they can.
"""

import collections
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

from prometheus_client.parser import text_string_to_metric_families

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
import world as worldmod  # noqa: E402

BUILD = os.environ.get("VARNIX_BUILD_DIR", os.path.join(worldmod.TOP, "build-asan"))
SHIPPED = os.environ.get("VARNIX_SHIPPED_BINARY", "")


def post(path, port=8089):
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=b"", method="POST")
    try:
        with urllib.request.urlopen(req, timeout=10) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


def debug_line(line):
    return line.startswith('level="debug"')


class Metrics:
    """One scrape of the metrics page, parsed by Prometheus' own text parser."""

    def __init__(self):
        with urllib.request.urlopen("http://127.0.0.1:6060/metrics", timeout=10) as r:
            self.content_type = r.headers.get("Content-Type")
            text = r.read().decode()
        self.families = {f.name: f for f in text_string_to_metric_families(text)}
        self.samples = {}
        for fam in self.families.values():
            for s in fam.samples:
                self.samples[(s.name, tuple(sorted(s.labels.items())))] = s.value

    def get(self, name, **labels):
        return self.samples.get((name, tuple(sorted(labels.items()))))

    def sum(self, name, **match):
        """The sum of the series of `name` whose labels include `match`."""
        return sum(v for (n, labels), v in self.samples.items()
                   if n == name and all((k, match[k]) in labels for k in match))


def wait_metrics(cond, timeout):
    """Scrapes until cond(page) holds; returns the last page."""
    deadline = time.time() + timeout
    while True:
        page = Metrics()
        if cond(page) or time.time() > deadline:
            return page
        time.sleep(0.5)


def kinds_of(path):
    """The kind of each message of a stream without malformed ones: the first record present,
    in the order chunk, file, metadata, job run, told by its identifying key."""
    counts = collections.Counter()
    with open(path) as f:
        for line in f:
            msg = json.loads(line)
            kind = ("chunk" if "chunkid" in msg else "file" if "file_id" in msg else
                    "metadata" if "fileid" in msg else "job" if "ID" in msg else "unknown")
            counts[kind] += 1
    return counts


class EndToEnd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="varnix-e2e-")
        cls.world = worldmod.World(BUILD, cls.dir)
        try:
            cls.world.start_zookeeper()
            cls.world.start_kafka()
            cls.world.start_store()
            cls.world.write_settings(loglevel="debug")
        except BaseException:
            # tearDownClass does not run when set-up fails: stop what was started.
            cls.world.stop_all()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.world.stop_all()

    def test_whole_life(self):
        w = self.world
        # The store is down when the service starts: the first tick finds it down.
        w.store_down()
        varnix = w.start_varnix()
        i = varnix.wait_line(lambda l: "Open search is down! : " in l, 90)
        self.assertIsNotNone(i, "no 'Open search is down!' line at the first tick")
        self.assertTrue(varnix.lines[i].startswith('level="error" msg="Open search is down! : ErrOSInitFailed: '))
        status, body = post("/api/v1/varnix/isalive")
        self.assertEqual((status, body), (200, b""), "liveness answers whatever the store's state")

        # The store comes back: the next tick ensures the indices and starts the consumer.
        w.store_up()
        w.wait_consuming(varnix, 90, i)
        stream, expected = w.generate(900, seed=11, malformed=0.04)
        # The timeline page records the service's work while the stream is handled.
        timeline = {}

        def grab():
            with urllib.request.urlopen("http://127.0.0.1:6060/debug/pprof/trace?seconds=4", timeout=60) as r:
                timeline.update(json.load(r))

        grabber = threading.Thread(target=grab)
        grabber.start()
        time.sleep(0.5)
        w.produce(stream)
        grabber.join()
        self.assertIn("HandleEvent", {e["name"] for e in timeline.get("traceEvents", [])})
        r = w.wait_checked(expected, timeout=180)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        # Malformed messages were logged and skipped.
        self.assertGreater(varnix.count(lambda l: "Lumeric-Aggregator:Error while unmarshalling" in l), 0)
        off, meta = w.committed()
        self.assertEqual(meta, "Next Offset to consume")
        self.assertGreater(off, 0)
        with open(stream) as f:
            sent = sum(1 for _ in f)
        self.check_metrics_after_first_stream(sent)

        # The log level follows the store: at error level no debug line is written.
        w.settings(loglevel="error")
        time.sleep(2)
        m = varnix.mark()
        before = Metrics()
        self.assertEqual(before.get("varnix_log_level", level="error"), 1.0)
        self.assertEqual(before.get("varnix_log_level", level="debug"), 0.0)
        stream2, expected2 = w.generate(120, seed=12, malformed=0.0, name="quiet")
        w.produce(stream2)
        r = w.wait_checked(expected2, timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(varnix.count(debug_line, m), 0, "debug lines at level error")
        self.check_metrics_of_clean_stream(before, kinds_of(stream2), sent + 120)
        w.settings(loglevel="debug")
        time.sleep(2)

        # The store goes down while consuming and comes back: the consumer is closed, a new one
        # resumes at the committed offset and nothing expected is missing. Nothing else is left
        # to do once the quiet stream and its corrections have landed, so the consumer's switch
        # is the debug line that shows the level followed the store again.
        m = varnix.mark()
        w.store_down()
        self.assertIsNotNone(varnix.wait_line(lambda l: debug_line(l) and 'msg="Turning off kafka"' in l, 120, m),
                             "no debug line after level debug")
        self.assertEqual(Metrics().get("varnix_consumer_consuming"), 0.0)
        stream3, expected3 = w.generate(300, seed=13, malformed=0.0, name="outage")
        w.produce(stream3)
        w.store_up()
        w.wait_consuming(varnix, 90, m)
        for exp in (expected, expected3):
            r = w.wait_checked(exp, timeout=180, recount=True)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

        # SIGTERM: the consumer is closed first, then the servers; exit status 0.
        m = varnix.mark()
        varnix.signal(signal.SIGTERM)
        self.assertEqual(varnix.proc.wait(120), 0)
        off_line = varnix.wait_line(lambda l: 'msg="Turning off kafka"' in l, 1, m)
        exit_line = varnix.wait_line(lambda l: 'msg="Exiting from kafka routine"' in l, 1, m)
        self.assertIsNotNone(off_line)
        self.assertIsNotNone(exit_line)
        self.assertLess(off_line, exit_line)

    def check_metrics_after_first_stream(self, sent):
        # Every message was either decoded (and counted under its kind) or refused as
        # undecodable; the consumer reads on, caught up with the partition.
        def handled(p):
            return p.sum("varnix_messages_consumed_total") + p.get("varnix_messages_refused_total", reason="decode")

        page = wait_metrics(lambda p: handled(p) >= sent and p.get("varnix_consumer_lag_messages", partition="0") == 0, 60)
        self.assertTrue(page.content_type.startswith("text/plain; version=0.0.4"), page.content_type)
        self.assertEqual(handled(page), sent)
        self.assertGreater(page.sum("varnix_messages_refused_total"), 0, "malformed messages refused")
        for kind in ("chunk", "file", "metadata", "job"):
            self.assertGreater(page.get("varnix_messages_consumed_total", kind=kind), 0, kind)
        self.assertEqual(page.get("varnix_consumer_high_watermark", partition="0"), sent)
        self.assertEqual(page.get("varnix_consumer_next_offset", partition="0"), sent)
        self.assertEqual(page.get("varnix_consumer_consuming"), 1.0)
        self.assertEqual(page.get("varnix_consumer_restarts_total"), 0.0)
        self.assertGreater(page.get("varnix_bulk_requests_total", batcher="file", outcome="ok"), 0)
        self.assertGreater(page.get("varnix_bulk_request_duration_seconds_count", batcher="file"), 0)
        self.assertEqual(page.get("varnix_zookeeper_session_state", state="connected"), 1.0)
        self.assertEqual(page.get("varnix_log_level", level="debug"), 1.0)
        self.assertGreater(page.get("process_open_fds"), 0)
        self.assertGreater(page.get("process_threads"), 1)
        self.assertGreater(page.get("process_resident_memory_bytes"), 0)
        self.assertEqual(page.families["varnix_messages_consumed"].type, "counter")
        self.assertEqual(page.families["varnix_bulk_request_duration_seconds"].type, "histogram")
        # The committed offset the page shows is the one the group holds.
        off, _ = self.world.committed()
        page = wait_metrics(lambda p: p.get("varnix_consumer_committed_offset", partition="0") == off, 10)
        self.assertEqual(page.get("varnix_consumer_committed_offset", partition="0"), off)

    def check_metrics_of_clean_stream(self, before, kinds, produced):
        # A stream without malformed messages, against a healthy store: every count moves by
        # exactly what was sent. Each file, metadata and job-run message queues one upsert in
        # the file batcher; each chunk message looks its chunk up once and writes it once.
        upserts = kinds["file"] + kinds["metadata"] + kinds["job"]

        def delta(page, name, **labels):
            return page.sum(name, **labels) - before.sum(name, **labels)

        page = wait_metrics(lambda p: delta(p, "varnix_bulk_request_pairs_sum", batcher="file") >= upserts and
                            p.get("varnix_consumer_lag_messages", partition="0") == 0, 60)
        for kind in ("chunk", "file", "metadata", "job", "unknown"):
            self.assertEqual(delta(page, "varnix_messages_consumed_total", kind=kind), kinds[kind], kind)
        self.assertEqual(delta(page, "varnix_messages_refused_total"), 0)
        self.assertEqual(delta(page, "varnix_bulk_request_pairs_sum", batcher="file"), upserts)
        self.assertEqual(delta(page, "varnix_bulk_requests_total", batcher="file", outcome="retryable"), 0)
        self.assertEqual(delta(page, "varnix_bulk_requests_total", batcher="file", outcome="refused"), 0)
        self.assertEqual(delta(page, "varnix_bulk_pairs_requeued_total"), 0)
        self.assertEqual(delta(page, "varnix_bulk_pairs_dropped_total"), 0)
        self.assertEqual(delta(page, "varnix_cache_lookups_total", kind="chunkUp") +
                         delta(page, "varnix_cache_lookups_total", kind="chunkDown"), kinds["chunk"])
        self.assertEqual(delta(page, "varnix_cache_writes_total", outcome="ok"), kinds["chunk"])
        self.assertEqual(page.get("varnix_consumer_high_watermark", partition="0"), produced)
        self.assertEqual(page.get("varnix_consumer_next_offset", partition="0"), produced)

    def test_port_taken_and_second_signal(self):
        # Port 8089 taken: the line is logged and the service still runs and stops cleanly; a
        # second stop signal while the first one waits changes nothing.
        blocker = socket.socket()
        blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        blocker.bind(("0.0.0.0", 8089))
        blocker.listen(1)
        varnix = None
        try:
            varnix = self.world.start_varnix(binary=SHIPPED or None, name="varnix-port-taken")
            self.assertIsNotNone(varnix.wait_line(
                lambda l: 'msg="Unable to Start HTTP server on PORT 8089: listen tcp 0.0.0.0:8089: bind: address already in use"' in l, 30))
            self.assertIsNotNone(varnix.wait_line(lambda l: "Successfully configured open search params" in l, 60))
            if SHIPPED:
                self.check_heap_profile()
            varnix.signal(signal.SIGTERM)
            varnix.signal(signal.SIGTERM)
            self.assertEqual(varnix.proc.wait(60), 0)
        finally:
            blocker.close()
            if varnix is not None:
                varnix.stop()

    def test_profiling_port_taken(self):
        # Port 6060 taken: the line is logged at info level and the service runs on: the
        # liveness endpoint answers and a stop signal ends it with status 0.
        blocker = socket.socket()
        blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        blocker.bind(("0.0.0.0", 6060))
        blocker.listen(1)
        varnix = None
        try:
            varnix = self.world.start_varnix(name="varnix-pprof-port-taken")
            self.assertIsNotNone(varnix.wait_line(
                lambda l: l.startswith('level="info" msg="Unable to Start HTTP server on PORT 6060: listen tcp :6060: bind: address already in use"'), 30))
            status = None
            for _ in range(20):
                try:
                    status = post("/api/v1/varnix/isalive")[0]
                    break
                except OSError:
                    time.sleep(0.5)
            self.assertEqual(status, 200)
            varnix.signal(signal.SIGTERM)
            self.assertEqual(varnix.proc.wait(60), 0)
        finally:
            blocker.close()
            if varnix is not None:
                varnix.stop()

    def check_heap_profile(self):
        # The shipped binary runs on tcmalloc: its heap sample is read by google-pprof.
        with urllib.request.urlopen("http://127.0.0.1:6060/debug/pprof/heap", timeout=30) as r:
            data = r.read()
        path = os.path.join(self.dir, "heap.prof")
        with open(path, "wb") as f:
            f.write(data)
        out = subprocess.run(["google-pprof", "--text", SHIPPED, path], capture_output=True, text=True)
        self.assertEqual(out.returncode, 0, out.stderr)
        # A young process may hold no sampled allocation yet; the sample must still be read as
        # a heap profile.
        self.assertIn("Heap version 2", out.stdout + out.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
