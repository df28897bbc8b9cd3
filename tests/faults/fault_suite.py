#!/usr/bin/env python3
"""Fault suite: varnix as a process under a steady stream of events, while the search store fails
the ways real clusters fail and while varnix itself is killed, stopped and restarted.

One after another, each over a window of the stream: the store answers 503 to everything; every
bulk item is answered 429; bulk requests are answered 200 without items; every bulk request is
refused with 403 (as a proxy in front of the cluster would) while other requests are answered;
connections are refused; varnix is killed (SIGKILL) and started again; the store holds every
answer for a minute and varnix is stopped (SIGTERM) while it holds, which must end it within 40 s with status 0, and it is started again; the group's
stored position is set far beyond the newest offset while varnix is stopped, and the next window
must all be handled and committed; the store holds every answer, with varnix running, until a
probe fails (a minute or more), then answers them all (successful exchanges that come after the
failed probe), and the probe's failure must not outlive them; the store refuses the bulk items of a
share of documents (chosen by id) with 400 mapper_parsing_exception. A dead-letter topic is set
for the whole run. Meanwhile the group's committed offset is read every half second, and every
message below it must already have its documents in the store, or be in the dead-letter topic.
At the end every expected document (the event generator's model, with each file's tier keys as
the tier corrections leave them) and every chunk count is compared with the store, but for the
documents the store refused; and the dead-letter topic is read back: every message whose item
the store refused must be in it, with the store's error and the message as produced, and no
record may stand for a message that was not refused.

Figures printed: events, documents missing at the end, chunk increments missing, chunk increments
counted twice, tier corrections missing (files whose "isdelete" or "up_progress" differs from the
model), the most messages ever found below the committed offset without their documents and
not dead-lettered, and for the dead-letter topic: records per reason, messages refused by the
store without a record, records without a refusal, records whose headers or value are wrong,
and records written twice (allowed: a message read again after a restart). All but the last
must be zero. The figures are printed whatever went wrong in the phases, before any assertion.
"""

import calendar
import json
import os
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import unittest
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
import world as worldmod  # noqa: E402

BUILD = os.path.abspath(os.environ.get("VARNIX_BUILD_DIR", os.path.join(worldmod.TOP, "build-asan")))
EVENTS = int(os.environ.get("VARNIX_FAULT_EVENTS", "13200"))  # ~4 MB: well inside what the
RATE = int(os.environ.get("VARNIX_FAULT_RATE", "150"))         # mock broker keeps of a partition
SEED = 12
DEAD_LETTERS = "varnix-dead-letters"
REFUSED_SHARE = 8  # the store refuses the items of one document id in about this many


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

    def refused(self):
        """(index, id) of each bulk item the share fault refused since it was set, in order."""
        with urllib.request.urlopen(f"{self.base}/refused", timeout=30) as r:
            return [tuple(line.split("\t", 1)) for line in r.read().decode().splitlines() if line]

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


class Placement:
    """Where each message of the stream goes: (partition, offset) per line, in the order the
    lines are produced. One partition: line i is offset i of partition 0. Several: the
    partition the producer's partitioner picks for the line's key, offsets counted per
    partition from an empty topic."""

    def __init__(self, lines, partitions, first=0):
        """first: the line that starts the topic (one re-created mid-stream); the lines before it
        have no place in it."""
        self.partitions = partitions
        self.of_line = [None] * first
        self.lines_of = [[] for _ in range(partitions)]  # per partition: line index by offset
        for i in range(first, len(lines)):
            p = 0 if partitions == 1 else worldmod.partition_of(worldmod.message_key(lines[i]), partitions)
            self.of_line.append((p, len(self.lines_of[p])))
            self.lines_of[p].append(i)

    def ends(self, n):
        """Per partition: the offset after the last of the first n lines."""
        out = [0] * self.partitions
        for placed in self.of_line[:n]:
            if placed is not None:
                p, off = placed
                out[p] = off + 1
        return out


class Monitor(threading.Thread):
    """Reads the committed offsets every half second and checks the messages below them."""

    def __init__(self, world, store, checks, placement, produced):
        super().__init__(daemon=True)
        self.world, self.store, self.checks, self.placement = world, store, checks, placement
        self.produced = produced  # per partition: how many messages have been handed to the broker
        self.stop = threading.Event()
        self.lock = threading.RLock()  # held while sampling, and while the topic is replaced
        n = placement.partitions
        self.covered = [0] * n  # per partition: messages below the highest committed offset seen
        self.failing = set()    # covered messages (line indices) whose documents were missing
        self.most_failing = 0
        self.first_failures = []
        self.history = []  # the failing messages of each sample that found any
        self.samples = 0
        self.error = None

    def committed_all(self):
        """The committed offset of each partition; -1 where the group has none (yet)."""
        try:
            if self.placement.partitions == 1:
                return [self.world.committed()[0]]
            got = self.world.committed_all()
            return [got[p][0] for p in range(self.placement.partitions)]
        except Exception:  # noqa: BLE001 - the group may have no offset yet
            return [-1] * self.placement.partitions

    def committed(self):
        """The committed offset of a topic of one partition; the lowest over the partitions."""
        return min(self.committed_all())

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
        produced = self.produced()
        fresh = []
        for p, c in enumerate(self.committed_all()):
            # A position beyond everything produced is one this suite stored itself, while varnix
            # was stopped; varnix moves it back before it commits anything.
            if c > produced[p]:
                c = -1
            if c > self.covered[p]:
                fresh += self.placement.lines_of[p][self.covered[p]:c]
                self.covered[p] = c
        if fresh:
            self.failing |= self.failing_among(fresh)
        if self.failing:
            self.history.append(frozenset(self.failing))
            # Documents that arrive later do not excuse the commit, but they end the count.
            still = self.failing_among(sorted(self.failing))
            if len(self.failing) > self.most_failing:
                self.most_failing = len(self.failing)
                self.first_failures = sorted(self.failing)[:5]
            self.failing = still
        self.samples += 1

    def excuse(self, excused):
        """Counts again without the messages in `excused` (line indices): those dead-lettered,
        which may be committed past without their documents."""
        self.most_failing, self.first_failures = 0, []
        for failing in self.history:
            left = failing - excused
            if len(left) > self.most_failing:
                self.most_failing = len(left)
                self.first_failures = sorted(left)[:5]

    def new_topic(self, placement):
        """The topic was re-created: offsets start again from 0 with these placements."""
        with self.lock:
            self.placement = placement
            self.covered = [0] * placement.partitions

    def run(self):
        try:
            while not self.stop.wait(0.5):
                with self.lock:
                    self.sample()
        except Exception as e:  # noqa: BLE001 - reported by the test
            self.error = e


class Producer:
    """Produces the stream's messages in windows, at a steady rate: to partition 0, or keyed
    when the topic has several partitions (lines before `start` were produced already)."""

    def __init__(self, world, lines, placement, start=0):
        self.world, self.lines, self.placement = world, lines, placement
        self.sent = start    # messages the broker has taken
        self.handed = start  # messages handed to the broker (taken or being taken)
        self.thread = None

    def handed_per_partition(self):
        return self.placement.ends(self.handed)

    def send(self, lines):
        if self.placement.partitions == 1:
            subprocess.run(["kcat", "-P", "-b", self.world.kafka, "-t", "ReportingEvents", "-p", "0"],
                           input="".join(line + "\n" for line in lines), text=True, check=True)
            return
        placed = self.world.produce_keyed(lines)
        if placed != self.placement.of_line[self.sent:self.sent + len(lines)]:
            raise RuntimeError("the producer placed messages elsewhere than the keys' partitioner says")

    def window(self, n, rate=RATE):
        if self.thread:
            self.thread.join()
        end = min(len(self.lines), self.sent + n)

        def run():
            batch = max(1, rate // 4)
            while self.sent < end:
                t0 = time.time()
                upto = min(end, self.sent + batch)
                self.handed = upto
                self.send(self.lines[self.sent:upto])
                self.sent = upto
                time.sleep(max(0.0, 0.25 - (time.time() - t0)))

        self.thread = threading.Thread(target=run, daemon=True)
        self.thread.start()

    def join(self):
        if self.thread:
            self.thread.join()

    def rest(self, rate=RATE):
        self.window(len(self.lines) - self.sent, rate)
        self.thread.join()


DOWN = "Open search is down! : "
STOP_LIMIT = 40  # seconds a stopping varnix may take, whatever the store does


class FaultSuite(unittest.TestCase):
    PARTITIONS = 1
    EVENTS = EVENTS
    WINDOWS = 11  # the stream's share each phase produces: one window each, the rest at the end
    TITLE = "fault suite"
    DEAD_LETTERS = DEAD_LETTERS  # the setting "deadlettertopic" for the whole run; None: unset

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="varnix-faults-")
        self.world = worldmod.World(BUILD, self.dir)
        self.addCleanup(self.world.stop_all)
        self.world.start_zookeeper()
        self.world.start_kafka(partitions=self.PARTITIONS,
                               topics=[self.DEAD_LETTERS] if self.DEAD_LETTERS else [])
        self.world.start_store(control=True)
        self.store = Store(self.world.store_control)
        self.varnix = None
        self.problems = []  # what went wrong in the phases, asserted after the figures
        self.refused = []   # (index, id) of each bulk item the store refused in the share phase
        self.lagging = []   # phases after which varnix had not caught up within the limit

    def start_varnix(self, name):
        # Debug lines tell when consumption has begun; then only info and above are written.
        self.world.settings(loglevel="debug")
        self.varnix = self.world.start_varnix(name=name)
        self.world.wait_consuming(self.varnix)
        self.world.settings(loglevel="info")
        return self.varnix

    def stop_varnix(self, why):
        """SIGTERM to the running varnix: it must end within STOP_LIMIT seconds with status 0."""
        status, took = self.varnix.terminate_within(STOP_LIMIT)
        log(f"varnix stopped {why}: status {status} after {took:.1f} s")
        if status is None:
            self.problems.append(f"varnix stopped {why} was still running after {STOP_LIMIT} s (killed)")
        elif status != 0:
            self.problems.append(f"varnix stopped {why} exited with status {status} after {took:.1f} s")
        self.varnix = None

    def caught_up(self, upto, limit=150):
        """Until the committed offset of each partition reaches the end of the first `upto`
        messages there without passing what was produced."""
        want = self.placement.ends(upto)
        deadline = time.time() + limit
        while time.time() < deadline:
            got, handed = self.monitor.committed_all(), self.producer.handed_per_partition()
            if all(w <= c <= h for w, c, h in zip(want, got, handed)):
                return True
            time.sleep(1)
        return False

    def position(self):
        """The committed offsets against the ends of what was produced, as a text."""
        if self.PARTITIONS == 1:
            return f"{self.monitor.committed()} of {self.producer.sent}"
        return f"{self.monitor.committed_all()} of {self.placement.ends(self.producer.sent)}"

    def phase(self, name, during, must_catch_up=False):
        """A window of the stream; `during` runs 3 s into it. Then waits until varnix has caught up."""
        log(name)
        self.producer.window(self.per_window)
        time.sleep(3)
        during()
        self.producer.join()
        ok = self.caught_up(self.producer.sent)
        log(f"{name}: {'caught up' if ok else 'NOT caught up'} at {self.position()}; most messages below "
            f"the committed offset without documents so far: {self.monitor.most_failing}")
        if not ok:
            self.lagging.append(name)
            if must_catch_up:
                self.problems.append(f"{name}: the committed offset did not reach the end of the partition "
                                     f"({self.position()})")

    def simple_fault(self, name, start, stop, seconds):
        def during():
            start()
            time.sleep(seconds)
            stop()
        self.phase(name, during)

    def kill_and_restart(self):
        def during():
            self.varnix.proc.kill()
            self.varnix.stop()
            time.sleep(5)
            self.start_varnix("varnix-restarted")
        self.phase("varnix killed and started again", during)

    def stop_while_held(self):
        def during():
            self.store.fault("delay", ms=60000)
            time.sleep(5)  # bulk requests and their answers are held by now
            self.stop_varnix("while the store holds every answer for a minute")
            self.store.fault("clear")
            self.start_varnix("varnix-after-stop")
        self.phase("store holds every answer for a minute; varnix stopped meanwhile", during)

    def position_beyond_newest(self):
        name = "stored position beyond the newest offset"
        log(name)
        # Everything produced so far is handled first: a consumer that starts at the newest offset
        # would never see what was left.
        if not self.caught_up(self.producer.sent):
            self.lagging.append(name + " (before the stop)")
        self.stop_varnix("before its stored position is moved")
        committed, _ = self.world.committed()
        beyond = self.producer.sent + 1_000_000
        self.world.set_committed(beyond)
        log(f"committed offset {committed} of {self.producer.sent} replaced by {beyond}")
        varnix = self.start_varnix("varnix-beyond")
        # The consumer starts at the newest offset when it builds: what is produced after that is
        # read. Its start is logged as an error line when the service raises the generation.
        i = varnix.wait_line(lambda l: "beyond its newest offset" in l, 15)
        log("the service said: " + (varnix.lines[i][:200] if i is not None else "nothing about the position"))
        time.sleep(3)
        self.phase(name + ": the next window", lambda: None, must_catch_up=True)

    def late_success_after_failed_probe(self):
        name = "a probe fails while bulk requests are held; they are answered afterwards"

        def during():
            m = self.varnix.mark()
            # The watchdog trusts a success of the last minute and probes only after that: every
            # answer is held until a probe has been held beyond its limit and failed.
            self.store.fault("delay", ms=150000)
            i = self.varnix.wait_line(lambda l: DOWN in l, 120, m)
            if i is None:
                self.problems.append(f"{name}: no probe failed while every answer was held for 2 minutes")
            time.sleep(2)
            after = self.varnix.mark()
            self.store.fault("clear")  # the held bulk requests are answered now, after the failed probe
            # The next tick (30 s apart) must find the store up: the answers that came after the
            # failed probe tell that it answers.
            time.sleep(32)
            again = self.varnix.count(lambda l: DOWN in l, after)
            if i is not None and again:
                self.problems.append(f"{name}: the store was still reported down {again} time(s) after it "
                                     f"answered the held requests")
        self.phase(name, during)

    def share_refused(self):
        name = "bulk items refused with 400 for a share of documents"

        def during():
            self.store.fault("items400", share=REFUSED_SHARE)
            time.sleep(5)
            self.store.fault("clear")
            # What the fault refused stays listed after it ends; a request answered after the
            # clear was decided before it.
            self.refused = self.store.refused()
            log(f"{name}: the store refused {len(self.refused)} item(s) of "
                f"{len(set(self.refused))} document(s)")
        self.phase(name, during)

    def run_phases(self):
        self.simple_fault("store answers 503 to everything",
                          lambda: self.store.fault("status", code=503), lambda: self.store.fault("clear"), 10)
        self.simple_fault("every bulk item answered 429",
                          lambda: self.store.fault("items", code=429), lambda: self.store.fault("clear"), 10)
        self.simple_fault("bulk answers without items",
                          lambda: self.store.fault("noitems"), lambda: self.store.fault("clear"), 8)
        self.simple_fault("every bulk request refused with 403",
                          lambda: self.store.fault("bulkstatus", code=403), lambda: self.store.fault("clear"), 10)
        self.simple_fault("connections refused",
                          lambda: self.store.fault("refuse"), lambda: self.store.fault("accept"), 10)
        self.kill_and_restart()
        self.stop_while_held()
        self.position_beyond_newest()
        self.late_success_after_failed_probe()
        self.share_refused()

        self.rest_of_stream()

    def rest_of_stream(self):
        log("the rest of the stream, no faults")
        self.producer.rest()
        if not self.caught_up(len(self.lines), limit=240):
            self.problems.append(f"varnix did not catch up: committed {self.position()}")

    def generate(self):
        return self.world.generate(self.EVENTS, SEED, malformed=0.02)

    def start_all(self, stream, expected_path):
        """Starts the service; returns how many lines of the stream are produced already."""
        self.world.write_settings(loglevel="debug")
        if self.DEAD_LETTERS:
            self.world.settings(deadlettertopic=self.DEAD_LETTERS)
        self.start_varnix("varnix")
        return 0

    def stop_all_at_end(self):
        if self.varnix is not None:
            self.stop_varnix("at the end")

    def test_nothing_is_lost(self):
        stream, expected_path = self.generate()
        with open(stream) as f:
            self.lines = lines = f.read().splitlines()
        with open(expected_path) as f:
            expected = json.load(f)
        checks = message_checks(lines)
        self.placement = Placement(lines, self.PARTITIONS)

        first = self.start_all(stream, expected_path)
        self.producer = Producer(self.world, lines, self.placement, start=first)
        self.monitor = monitor = Monitor(self.world, self.store, checks, self.placement,
                                         self.producer.handed_per_partition)
        monitor.start()
        self.per_window = len(lines) // self.WINDOWS

        try:
            self.run_phases()
        except Exception as e:  # noqa: BLE001 - the figures are printed all the same
            traceback.print_exc()
            self.problems.append(f"the phases ended early: {e!r}")
        finally:
            self.store.fault("clear")
            monitor.stop.set()
            monitor.join()
        monitor.sample()
        ends = monitor.committed_all()
        self.stop_all_at_end()

        letters = None
        refused_keys = set(self.refused)
        if self.DEAD_LETTERS:
            try:
                letters = check_dead_letters(self.world.dead_letters(self.DEAD_LETTERS), lines, checks,
                                             self.placement, self.refused)
            except Exception as e:  # noqa: BLE001 - the figures are printed all the same
                traceback.print_exc()
                self.problems.append(f"the dead-letter topic could not be read: {e!r}")
            if letters is not None:
                monitor.excuse(letters["lettered"])
        figures = compare_store(self.store, expected, refused_keys)
        print(f"\n=== {self.TITLE} ===")
        print(f"events: {len(lines)} ({expected['malformed']} malformed)")
        if self.PARTITIONS > 1:
            print(f"committed offsets per partition at the end: {ends}, "
                  f"messages per partition: {self.placement.ends(len(lines))}")
        print(f"documents expected: {figures['documents']}, missing at the end: {figures['missing']}, "
              f"with wrong values: {len(figures['wrong'])} (left out: {figures['left_out']} the store "
              f"refused)")
        print(f"chunk increments missing: {figures['chunk_missing']}")
        print(f"chunk increments counted twice (messages read again): {figures['chunk_twice']}")
        print(f"tier corrections missing: {figures['tier_missing']} (of {figures['files']} files; "
              f"corrections in the stream: {expected.get('tier_corrections')})")
        print(f"most messages found below the committed offset without their documents: "
              f"{monitor.most_failing} (committed offset read {monitor.samples} times)")
        if monitor.first_failures:
            print(f"first such messages: {[lines[i][:120] for i in monitor.first_failures]}")
        if letters is not None:
            print(f"dead-letter records: {letters['records']} ({letters['reasons']}); store refusals: "
                  f"{len(self.refused)} of {len(refused_keys)} documents")
            print(f"messages whose item the store refused without a record: {letters['missing']}")
            print(f"records without a refusal: {letters['unexplained']}")
            print(f"records with wrong headers or value: {letters['wrong']}")
            print(f"records written twice (read again after a restart): {letters['duplicates']}")
            for line in letters["examples"]:
                print(line)
        if self.lagging:
            print(f"phases after which varnix had not caught up within the limit: {self.lagging}")
        for line in figures["chunk_examples"] + figures["tier_examples"] + figures["wrong"][:10]:
            print(line)
        for p in self.problems:
            print(f"problem: {p}")
        sys.stdout.flush()
        self.assertIsNone(monitor.error)
        self.assertEqual(figures["missing"], 0)
        self.assertEqual(figures["wrong"], [])
        self.assertEqual(figures["chunk_missing"], 0)
        self.assertEqual(figures["chunk_twice"], 0)
        self.assertEqual(figures["tier_missing"], 0)
        self.assertEqual(monitor.most_failing, 0)
        if self.DEAD_LETTERS:
            self.assertIsNotNone(letters)
            self.assertGreater(len(self.refused), 0, "the share fault refused nothing")
            self.assertEqual(letters["missing"], 0)
            self.assertEqual(letters["unexplained"], 0)
            self.assertEqual(letters["wrong"], 0)
        self.assertEqual(self.problems, [])


def check_dead_letters(records, lines, checks, placement, refused):
    """The dead-letter topic's records against the stream and the store's refusals. A record of
    reason item_refused must name a document the store refused, one its message writes, with the
    store's error; a record of another reason must be for a message the service cannot use
    (checks None). Each refusal of a document must have a record of its own message: a document
    refused n times has n messages dead-lettered. Returns the figures and the line indices of
    the messages dead-lettered."""
    refusals = {}
    for key in refused:
        refusals[key] = refusals.get(key, 0) + 1
    f = dict(records=len(records), reasons={}, missing=0, unexplained=0, wrong=0, duplicates=0,
             examples=[], lettered=set())
    seen = set()
    lettered_for = {}  # refused document -> the messages dead-lettered for it

    def example(text):
        if len(f["examples"]) < 10:
            f["examples"].append(text)

    for r in records:
        h = r.get("headers", {})
        reason = h.get("varnix.reason", "")
        f["reasons"][reason] = f["reasons"].get(reason, 0) + 1
        try:
            source = (int(h["varnix.source.partition"]), int(h["varnix.source.offset"]))
            line = placement.lines_of[source[0]][source[1]]
        except (KeyError, ValueError, IndexError):
            f["wrong"] += 1
            example(f"record {r.get('offset')}: no message at its source: {json.dumps(h)[:300]}")
            continue
        if source in seen:
            f["duplicates"] += 1
            continue
        seen.add(source)
        f["lettered"].add(line)
        if r.get("value") != lines[line] or h.get("varnix.source.topic") != "ReportingEvents":
            f["wrong"] += 1
            example(f"record {r.get('offset')} for offset {source[1]}: value {str(r.get('value'))[:80]!r} "
                    f"from {h.get('varnix.source.topic')!r}, produced {lines[line][:80]!r}")
        if reason != "item_refused":
            if checks[line] is not None:
                f["unexplained"] += 1
                example(f"record {r.get('offset')} ({reason}) for a message that can be stored: "
                        f"{lines[line][:120]}")
            continue
        key = (h.get("varnix.index"), h.get("varnix.document.id"))
        own = {(index, doc_id) for index, doc_id, _ in checks[line] or []}
        if key not in refusals or key not in own:
            f["unexplained"] += 1
            example(f"record {r.get('offset')} (item_refused, {key}) for offset {source[1]}, which the store "
                    f"did not refuse: {lines[line][:120]}")
            continue
        lettered_for.setdefault(key, set()).add(line)
        if h.get("varnix.error.type") != "mapper_parsing_exception" or not h.get("varnix.error.reason"):
            f["wrong"] += 1
            example(f"record {r.get('offset')} for offset {source[1]}: error type "
                    f"{h.get('varnix.error.type')!r}, reason {h.get('varnix.error.reason')!r}")
    for key, n in sorted(refusals.items()):
        have = len(lettered_for.get(key, ()))
        if have < n:
            f["missing"] += n - have
            example(f"{key[0]}/{key[1]} refused {n} time(s), {have} message(s) dead-lettered for it")
        elif have > n:
            f["unexplained"] += have - n
            example(f"{key[0]}/{key[1]} refused {n} time(s), {have} message(s) dead-lettered for it")
    return f


def compare_store(store, expected, refused=frozenset()):
    """Every expected document, chunk count and per-file tier state against the store, but for
    the documents in `refused` ((index, id)): the store refused some of their writes."""
    keys, wants = [], []
    left_out = 0
    for index in ("reporting_fileinfo", "reporting_jobinfo", "reporting_cache"):
        for doc_id, want in expected[index].items():
            if (index, doc_id) in refused:
                left_out += 1
                continue
            keys.append((index, doc_id))
            wants.append(want)
    got = store.docs(keys)
    ignored = set(expected.get("ignored_fileinfo_keys", []))
    tier_keys = set(expected.get("tier_keys", []))
    f = dict(documents=len(keys), files=len(expected["reporting_fileinfo"]), missing=0, wrong=[],
             chunk_missing=0, chunk_twice=0, tier_missing=0, chunk_examples=[], tier_examples=[],
             left_out=left_out)
    for (index, doc_id), want, doc in zip(keys, wants, got):
        if doc is None:
            f["missing"] += 1
            continue
        tier_wrong = []
        for k, v in want.items():
            if k == "AccessCount":
                # Lost and doubled increments per document: one cannot make up for the other.
                have = doc.get(k, 0)
                f["chunk_missing"] += max(0, v - have)
                f["chunk_twice"] += max(0, have - v)
                if have != v and len(f["chunk_examples"]) < 5:
                    f["chunk_examples"].append(f"{index}/{doc_id}: AccessCount is {have}, expected {v}")
            elif index == "reporting_fileinfo" and k in tier_keys:
                # A stored document without the key holds false.
                if doc.get(k, False) is not v:
                    tier_wrong.append(f"{k} is {doc.get(k)!r}, expected {v!r}")
            elif doc.get(k) != v and not (index == "reporting_fileinfo" and k in ignored):
                f["wrong"].append(f"{index}/{doc_id}: {k} is {doc.get(k)!r}, expected {v!r}")
        if tier_wrong:
            f["tier_missing"] += 1
            if len(f["tier_examples"]) < 5:
                f["tier_examples"].append(f"{index}/{doc_id}: {', '.join(tier_wrong)}; stored: "
                                          f"{json.dumps(doc, sort_keys=True)[:300]}")
    return f


if __name__ == "__main__":
    unittest.main(verbosity=2)
