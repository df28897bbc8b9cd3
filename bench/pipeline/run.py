#!/usr/bin/env python3
"""Pipeline benchmark: how fast varnix moves a preloaded partition into the search store, beside
a peer (rsyslog) doing the job-run part of the same work.

Rows. Each row is one run of one subject on one mix of events against one store:

- subjects: varnix (every binary given with --varnix, each row labelled; by default the release
  build in build/), and the peer, Debian 12's rsyslog (rsyslog-kafka's imkafka in,
  rsyslog-elasticsearch's omelasticsearch out) for the job-runs mix only;
- mixes: "jobs" (the generator's --mix job=1: one job-run upsert per message; about half of the
  messages update a run already written) and "realistic" (the generator's default mix:
  directories, files, uploads with their chunks, deletes, recalls, job runs; no malformed
  messages);
- store: the OpenSearch stand-in in plain HTTP, with bulk answers held D ms (--delay-ms: what a
  cluster takes to apply a bulk request) and/or every answer held L ms (--latency-ms: a remote
  cluster's round trip; a bulk answer then waits D + L).

--rows names rows as MIX@STORE with STORE "D" (bulk answers held D ms), "latL" (every answer held
L ms) or "D+latL"; "peer@STORE" is the peer on job runs. A varnix row may end in /PxI: a topic of
P partitions, preloaded keyed as producers for several partitions key it (job runs by run id,
chunk events by chunk id, file and metadata events by file id), read by I varnix processes that
share it as members of the group "varnix" (kafkapartitions "group"), each with liveness and
profiling ports of its own; without it, one partition and one process, as always. The default:

    jobs@0,jobs@5,jobs@20,realistic@0,realistic@lat2,peer@0,peer@5,peer@20,jobs@5/4x1,jobs@5/4x2

(the last two compare one process with two on a topic of 4 partitions.)

(--mixes and --latencies, kept from before, stand for MIX@D of each pair when --rows is absent.)

Every run gets fresh neighbours: the Kafka mock broker preloaded with the generated stream
(zstd-compressed: the mock broker keeps about 5 MB of a partition) and a fresh stand-in with its
control port; ZooKeeper runs over mutual TLS once for all runs. varnix runs as a process (log
level error) with the group "varnix" set to start at the first message; its consumer starts at
the watchdog's first tick, 30 s after it starts, so each varnix run waits that long first. The
peer runs as `rsyslogd -n -f CONF -i PIDFILE` (a child process in the foreground, never the system
service; stopped afterwards), with a configuration written beside the logs: imkafka in a group of
its own from the earliest offset, mmjsonparse on the whole message for the run's ID, and
omelasticsearch in bulk mode from an action queue that hands it batches of at most 30
(queue.dequeueBatchSize, one worker: one bulk request in flight, as varnix's batcher), writing
each message as the document "reporting_jobinfo"/ID with the "index" operation. Since every
job-run document carries all of its keys, that replaces the document as varnix's upsert does
(only a running job's EndTime, absent from its message, is not written back by the peer).

Per row:

- events/s, by one of two measures (the "measured by" column):
  - "store" (job runs, both subjects): the store's count of document writes to
    "reporting_jobinfo" (the stand-in's GET /writes on its control port, asked every --poll-ms;
    it counts every upsert, where the number of documents would miss updates of a run already
    stored), from the first write seen to the one that covers the measured messages, over the
    time between the two;
  - "commits" (the realistic mix, where a message may make no write, one, or several): the
    offset committed by the group, followed at the broker (kafka-committed --watch, every
    --poll-ms), from the first commit to the one that covers the measured messages. Commits go
    out once a second, so the end is known to within a second: raise --realistic-events for a
    tighter figure;
- CPU µs/event: user + system time of the process (/proc/PID/stat) between the same two points,
  per message;
- peak RSS MiB: VmHWM of the process (/proc/PID/status) at the end of the measure;
- threads: the most threads the process had (Threads of /proc/PID/status, sampled every
  --poll-ms);
- with several processes (/PxI), CPU, peak RSS and threads are the sums over the processes, and
  a "commits" measure follows every partition's committed offset: from the first commit to the
  one after which each partition's covers its share of the measured messages, counting the sum
  of the offsets;
- % of raw: events/s against the same partition (every partition of a /PxI row) read by a bare
  librdkafka consumer on its default settings (bench/pipeline/raw_consume.cpp), run before the
  subject on the same broker (the median of three reads).

The measured messages are followed by padding (20 %, at least 3,000 more of the same mix, from
another seed), so that they go out in full batches instead of waiting for a batcher's 30-second
timed flush; a varnix run whose end still came from a timed flush is marked with * in the table.
Afterwards the store must hold at least the documents of the measured messages, with no refused
messages, dropped updates or failed bulk requests for varnix, nothing in the peer's error file.

    python3 bench/pipeline/run.py [--rows jobs@0,peer@0,...] [--varnix [LABEL=]PATH ...]
                                  [--events N] [--realistic-events N]
                                  [--profile FILE [--profile-events N]]

--profile FILE fetches a CPU profile of the first varnix binary from
http://127.0.0.1:6060/debug/pprof/profile?seconds=300 during its first row, from the first write or
commit seen until that run's varnix stops; that run carries --profile-events messages and is marked
"(profiled)" (its figures include the profiler's cost): google-pprof --text BINARY FILE.

scripts/bench.sh installs the peer's packages, builds what it needs in build/ and runs this.
Logs, streams, the peer's configuration and each run's progress (NAME.progress.txt: seconds,
writes or offset, CPU seconds, threads) and varnix's last metrics page are under run/bench/.
"""

import argparse
import http.client
import json
import queue
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.request
from dataclasses import dataclass

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(TOP, "scripts"))
import world as worldmod  # noqa: E402

METRICS = "http://127.0.0.1:6060/metrics"
PROFILE = "http://127.0.0.1:6060/debug/pprof/profile?seconds={}"
TICKS = os.sysconf("SC_CLK_TCK")
JOBS_INDEX = "reporting_jobinfo"
DEFAULT_ROWS = "jobs@0,jobs@5,jobs@20,realistic@0,realistic@lat2,peer@0,peer@5,peer@20,jobs@5/4x1,jobs@5/4x2"
PEER = "rsyslog"

# Mix name -> (label, the generator's --mix; None is its realistic default).
MIXES = {
    "jobs": ("job runs only", "job=1"),
    "realistic": ("realistic mix", None),
}


def log(msg):
    print(f"[bench] {msg}", file=sys.stderr, flush=True)


@dataclass(frozen=True)
class Row:
    """What one row runs: a subject on a mix against a store holding its answers."""
    peer: bool
    mix: str
    delay_ms: int = 0    # bulk answers
    latency_ms: int = 0  # every answer
    partitions: int = 1  # of the topic; several: preloaded keyed, read by the group
    instances: int = 1   # varnix processes

    def grouped(self):
        return self.partitions > 1 or self.instances > 1

    def topic(self):
        return f"{self.partitions} × {self.instances}"

    def store(self):
        parts = ([f"bulk {self.delay_ms} ms"] if self.delay_ms else []) + \
                ([f"every {self.latency_ms} ms"] if self.latency_ms else [])
        return " + ".join(parts) or "0 ms"

    def key(self):
        return (f"{self.mix}-{self.delay_ms}ms" + (f"-lat{self.latency_ms}ms" if self.latency_ms else "")
                + (f"-p{self.partitions}x{self.instances}" if self.grouped() else ""))


def parse_rows(text):
    """MIX@STORE[/PxI] or peer@STORE, comma-separated; STORE is D, latL or D+latL (milliseconds),
    P partitions read by I processes."""
    rows = []
    for token in (t.strip() for t in text.split(",")):
        if not token:
            continue
        m = re.fullmatch(r"(\w+)@(?:(\d+))?(?:\+?lat(\d+))?(?:/(\d+)x(\d+))?", token)
        if not m or (m.group(2) is None and m.group(3) is None):
            raise ValueError(f"row {token!r}: expected MIX@D, MIX@latL or MIX@D+latL, optionally /PxI")
        subject, delay, latency = m.group(1), int(m.group(2) or 0), int(m.group(3) or 0)
        partitions, instances = int(m.group(4) or 1), int(m.group(5) or 1)
        if partitions < 1 or instances < 1:
            raise ValueError(f"row {token!r}: /PxI needs at least one partition and one process")
        if subject == "peer":
            if m.group(4):
                raise ValueError(f"row {token!r}: the peer reads one partition")
            rows.append(Row(True, "jobs", delay, latency))
        elif subject in MIXES:
            rows.append(Row(False, subject, delay, latency, partitions, instances))
        else:
            raise ValueError(f"row {token!r}: unknown mix {subject!r} (mixes: {', '.join(MIXES)}, or peer)")
    return rows


def parse_binaries(values, build):
    """[LABEL=]PATH values -> [(label, path)]; the label defaults to the folder that holds the
    build directory (".../wt-before/build/reporting/varnix/varnix" is "wt-before"), else the
    path."""
    if not values:
        return [("varnix", os.path.join(build, "reporting/varnix/varnix"))]
    out = []
    for v in values:
        label, sep, path = v.partition("=")
        if not sep:
            path = v
            parts = os.path.abspath(path).split(os.sep)
            label = parts[-5] if len(parts) >= 5 and parts[-3:] == ["reporting", "varnix", "varnix"] else path
        path = os.path.abspath(path)
        if not os.access(path, os.X_OK):
            raise ValueError(f"--varnix {v}: {path} is not an executable")
        out.append((label, path))
    return out


def metric_values(port=6060):
    """The samples of the metrics page: name -> value, and name{labels} -> value; a family's
    labelled samples also add up under its bare name. The page itself under ""."""
    with urllib.request.urlopen(METRICS.replace("6060", str(port)), timeout=10) as r:
        page = r.read().decode()
    out = {"": page}
    for line in page.splitlines():
        if not line or line.startswith("#"):
            continue
        sample, _, value = line.rpartition(" ")
        name = sample.partition("{")[0]
        out[sample] = float(value)
        if sample != name and name != "":
            out[name] = out.get(name, 0.0) + float(value)
    return out


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # After the command's closing parenthesis: state is field 3, utime 14 and stime 15.
    return (int(fields[11]) + int(fields[12])) / TICKS


def status_value(pid, key):
    """A number of /proc/PID/status (VmHWM in kB, Threads); None when the process is gone."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def peak_rss_mib(pids):
    """VmHWM of the process, or the sum over the processes of a list."""
    kbs = [status_value(pid, "VmHWM") for pid in (pids if isinstance(pids, list) else [pids])]
    return sum(kbs) / 1024 if None not in kbs else float("nan")


def added_pages(ports):
    """The metric values of several processes' pages, added up by sample; the pages themselves,
    one after the other, under ""."""
    out = {}
    for port in ports:
        for k, v in metric_values(port).items():
            out[k] = out.get(k, "" if k == "" else 0.0) + (v if k != "" else f"# port {port}\n{v}")
    return out


def port_in_use(port):
    with socket.socket() as s:
        s.settimeout(1)
        return s.connect_ex(("127.0.0.1", port)) == 0


def wait_for_ports(ports, limit):
    """Waits up to `limit` seconds for another varnix (a test's, on a shared machine) to free
    the service's fixed ports."""
    deadline = time.monotonic() + limit
    told = False
    while any(port_in_use(p) for p in ports):
        if time.monotonic() > deadline:
            raise RuntimeError(f"the ports {ports} stayed taken for {limit} s: another varnix runs; stop it first")
        if not told:
            log(f"the ports {ports} are taken (another varnix runs): waiting up to {limit} s")
            told = True
        time.sleep(1)


def store_counts(url, indices):
    out = {}
    for index in indices:
        try:
            with urllib.request.urlopen(f"{url}/{index}/_count", timeout=30) as r:
                out[index] = json.load(r).get("count", 0)
        except Exception:  # noqa: BLE001 - a missing index counts nothing
            out[index] = 0
    return out


class Watch:
    """Samples a process (or a list of them, added up) every period in a thread of its own: its
    CPU seconds and threads, and with a control address the store's write count of the job-run
    index. A sample is (monotonic time, writes or None, CPU seconds, threads)."""

    def __init__(self, pid, period, control=None):
        self.pids = pid if isinstance(pid, list) else [pid]
        self.period = period
        self.control = control  # "host:port" of the stand-in's control port
        self.samples = []
        self.peak_threads = 0
        self.lock = threading.Lock()
        self.done = threading.Event()
        self.conn = None
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _writes(self):
        for _ in range(2):  # a kept connection may have been closed: one more on a fresh one
            try:
                if self.conn is None:
                    host, _, port = self.control.rpartition(":")
                    self.conn = http.client.HTTPConnection(host, int(port), timeout=10)
                self.conn.request("GET", f"/writes?index={JOBS_INDEX}")
                return int(self.conn.getresponse().read())
            except (OSError, ValueError, http.client.HTTPException):
                self.conn.close()
                self.conn = None
        return None

    def _run(self):
        while not self.done.wait(self.period):
            try:
                cpu = sum(cpu_seconds(pid) for pid in self.pids)
            except (OSError, ValueError, IndexError):
                continue
            threads = sum(status_value(pid, "Threads") or 0 for pid in self.pids)
            writes = self._writes() if self.control else None
            with self.lock:
                self.peak_threads = max(self.peak_threads, threads)
                self.samples.append((time.monotonic(), writes, cpu, threads))

    def since(self, i):
        with self.lock:
            return self.samples[i:]

    def stop(self):
        self.done.set()
        self.thread.join(10)
        if self.conn:
            self.conn.close()


def follow_writes(watch, proc, name, events, start_limit, on_first=None):
    """The first sample with a write and the first covering `events` writes; on_first is called
    at the first. proc: the process, or a list of them."""
    first = last = None
    seen = 0
    began = stalled_since = time.monotonic()
    while last is None:
        for p in (proc if isinstance(proc, list) else [proc]):
            if p.poll() is not None:
                raise RuntimeError(f"{name} exited with status {p.returncode}; see its log")
        time.sleep(watch.period)
        fresh = watch.since(seen)
        seen += len(fresh)
        for sample in fresh:
            if sample[1] is None:
                continue
            if first is None and sample[1] > 0:
                first = sample
                if on_first:
                    on_first()
            if first is not None and sample[1] > first[1]:
                stalled_since = sample[0]
            if first is not None and sample[1] >= events:
                last = sample
                break
        now = time.monotonic()
        if first is None and now - began > start_limit:
            raise RuntimeError(f"{name} wrote nothing within {start_limit} s; see its log")
        if first is not None and now - stalled_since > 120:
            raise RuntimeError(f"{name}: the store's write count stayed the same for 120 s")
    return first, last


def follow_commits(world, args, pids, name):
    """Yields (monotonic time, committed offset, CPU seconds, committed offset per partition) a
    commit, from kafka-committed --watch at the broker (following it costs the service nothing);
    with several partitions the offset is the sum over them and the CPU seconds the sum over the
    processes; stop() ends it."""
    several = world.partitions > 1
    watcher = subprocess.Popen([world.tool("tools/kafka-committed/kafka-committed"), "--watch",
                                str(args.poll_ms), *(["--all"] if several else []), world.kafka, "varnix",
                                "ReportingEvents"],
                               stdout=subprocess.PIPE, text=True)
    commits = queue.Queue()
    offsets = [0] * world.partitions

    def follow():
        for line in watcher.stdout:
            try:
                fields = line.split()
                if several:
                    offsets[int(fields[0])] = max(0, int(fields[1]))
                else:
                    offsets[0] = int(fields[0])
                cpu = sum(cpu_seconds(pid) for pid in pids)
                commits.put((time.monotonic(), sum(offsets), cpu, list(offsets)))
            except (OSError, ValueError, IndexError):
                pass

    threading.Thread(target=follow, daemon=True).start()
    return watcher, commits


class Profile:
    """Fetches a CPU profile in the background; the capture ends when varnix stops."""

    def __init__(self, path, seconds):
        self.path = path
        self.error = None
        self.thread = threading.Thread(target=self._fetch, args=(seconds,), daemon=True)
        self.thread.start()

    def _fetch(self, seconds):
        try:
            with urllib.request.urlopen(PROFILE.format(seconds), timeout=seconds + 120) as r:
                data = r.read()
            with open(self.path, "wb") as f:
                f.write(data)
        except Exception as e:  # noqa: BLE001 - reported with the results
            self.error = e

    def wait(self, timeout):
        self.thread.join(timeout)
        if self.thread.is_alive():
            return "the profile did not arrive"
        return f"failed: {self.error}" if self.error else None


def prepare(world, row, stream, args):
    """Fresh neighbours with the stream preloaded; the raw read's figures."""
    path, _, total = stream
    world.start_kafka(partitions=row.partitions)
    world.start_store(tls=False, control=True, delay_ms=row.delay_ms, latency_ms=row.latency_ms)
    # The mock broker keeps about 5 MB of a partition and drops older batches beyond that;
    # compressed, about 70,000 job-run messages fit.
    if row.partitions == 1:
        with open(path) as f:
            subprocess.run(["kcat", "-P", "-z", "zstd", "-b", world.kafka, "-t", "ReportingEvents", "-p", "0"],
                           stdin=f, check=True)
    else:
        with open(path) as f:
            world.produce_keyed(f.read().splitlines(), compression="zstd")
    # The raw read takes a few tens of milliseconds: the median of three.
    which = ["all"] if row.partitions > 1 else []
    raws = [json.loads(subprocess.run(
        [world.tool("bench/pipeline/raw-consume"), world.kafka, "ReportingEvents", *which],
        check=True, capture_output=True, text=True).stdout) for _ in range(3)]
    raw = sorted(raws, key=lambda r: r["per_second"])[1]
    if raw["messages"] != total:
        raise RuntimeError(f"the broker holds {raw['messages']} of the {total} messages (it keeps about "
                           "5 MB of the partition): ask for fewer events")
    return raw


def write_progress(world, name, samples, start):
    with open(os.path.join(world.dir, name + ".progress.txt"), "w") as f:
        for t, count, cpu, threads in samples:
            f.write(f"{t - start:.3f} {'-' if count is None else count} {cpu:.2f} {threads}\n")


def figures(first, last, rss, watch, raw):
    """A row's figures from the samples that open and close its measure."""
    seconds = last[0] - first[0]
    counted = last[1] - first[1]
    return {
        "counted": counted,
        "seconds": seconds,
        "per_second": counted / seconds if seconds > 0 else float("nan"),
        "cpu_us": (last[2] - first[2]) * 1e6 / counted if counted else float("nan"),
        "rss_mib": rss,
        "threads": watch.peak_threads,
        "raw_per_second": raw["per_second"],
    }


def short_documents(world, expected, indices):
    """The store holds at least the documents of the measured messages (the padding after them
    may add more): a problem text, or None."""
    exp = json.load(open(expected))
    got = store_counts(world.store_url, indices)
    short = {i: (got[i], len(exp[i])) for i in indices if got[i] < len(exp[i])}
    return "documents short of the measured messages' (held, expected): " + str(short) if short else None


def measure_varnix(world, binary, name, row, stream, events, args, profile=None):
    """One varnix run (one process, or row.instances of them) on fresh neighbours; a row of the
    table. stream: (file, expected documents, messages in the file); the first `events` messages
    are measured."""
    path, expected, total = stream
    started = len(world.procs)
    try:
        raw = prepare(world, row, stream, args)
        # A row of one partition leaves "kafkapartitions" empty: today's reading of partition 0.
        world.write_settings(loglevel=args.loglevel, partitions="group" if row.grouped() else "")
        # A group that has committed nothing starts at the newest message: start at the first.
        subprocess.run([world.tool("tools/kafka-committed/kafka-committed"), "--set", "0",
                        *(["--all"] if row.partitions > 1 else []), world.kafka, "varnix", "ReportingEvents"],
                       check=True, capture_output=True)
        if not row.grouped():
            wait_for_ports((6060, 8089), args.port_wait)
            procs = [world.start_varnix(binary=binary, name=name)]
        else:
            procs = [world.start_varnix(binary=binary, name=f"{name}-{i + 1}", ports=True)
                     for i in range(row.instances)]
        ports = [p.metrics_port for p in procs]
        pids = [p.proc.pid for p in procs]
        by_store = row.mix == "jobs"
        log(f"{name}: waiting for the watchdog's first tick (30 s after start), then {events} events, "
            f"measured by the {'store' if by_store else 'commits'}")
        watch = Watch(pids, args.poll_ms / 1000, world.store_control.split("//")[1] if by_store else None)
        started_at = time.monotonic()
        vals, handled_all = {}, [None]
        stop_pages = threading.Event()

        # The metrics pages once a second: when every message was handled, for the timed-flush mark.
        def pages():
            while not stop_pages.wait(1):
                try:
                    page = added_pages(ports)
                except OSError:
                    continue
                vals.update(page)
                if handled_all[0] is None and page.get("varnix_messages_consumed_total", 0) >= total:
                    handled_all[0] = time.monotonic()

        pager = threading.Thread(target=pages, daemon=True)
        pager.start()
        capture = None
        try:
            if by_store:
                def begin_profile():
                    nonlocal capture
                    if profile:
                        capture = Profile(profile, args.profile_seconds)

                first, last = follow_writes(watch, [p.proc for p in procs], name, events, start_limit=150,
                                            on_first=begin_profile)
            else:
                first, last, capture = commits_measure(world, args, procs, name, events, profile)
            rss = peak_rss_mib(pids)
        finally:
            stop_pages.set()
            pager.join(15)
            watch.stop()
        write_progress(world, name, watch.since(0), started_at)
        try:
            vals.update(added_pages(ports))
        except OSError:
            pass
        with open(os.path.join(world.dir, name + ".metrics.txt"), "w") as f:
            f.write(vals.get("", ""))
        # The measured messages were stored well after the whole stream was handled: the last
        # of them waited for a batcher's timed flush, not for full batches.
        by_timer = handled_all[0] is not None and last[0] - handled_all[0] > 2.5
        problems = []
        for family in ("varnix_messages_refused_total", "varnix_bulk_pairs_dropped_total"):
            if vals.get(family, 0) > 0:
                problems.append(f"{family} {vals[family]:.0f}")
        failed = sum(v for k, v in vals.items()
                     if k.startswith("varnix_bulk_requests_total{") and 'outcome="ok"' not in k)
        if failed:
            problems.append(f"{failed:.0f} bulk requests not ok")
        for p in procs:
            status = p.stop()
            if status != 0:
                problems.append(f"{p.name} exited with status {status}")
        profile_note = capture.wait(60) if capture else None
        short = short_documents(world, expected, ("reporting_fileinfo", JOBS_INDEX, "reporting_cache"))
        if short:
            problems.append(short)
        if last is first:
            problems.append("the first sample covered every measured message: ask for more events")
        out = figures(first, last, rss, watch, raw)
        out.update(events=events, by_timer=by_timer, problems=problems, profile=profile_note,
                   measure="store" if by_store else "commits")
        return out
    finally:
        for p in reversed(world.procs[started:]):
            p.stop()
        del world.procs[started:]


def commits_measure(world, args, procs, name, events, profile):
    """The first commit and the one covering `events`, followed at the broker: on a topic of
    several partitions, the one after which every partition's committed offset covers its share
    of the first `events` messages."""
    watcher, commits = follow_commits(world, args, [p.proc.pid for p in procs], name)
    # Each partition's offset after the last measured message there.
    targets = [0] * world.partitions
    if world.partitions > 1:
        for p, off, _ in world.keyed[:events]:
            targets[p] = off + 1
    else:
        targets[0] = events
    first = last = capture = None
    progress = open(os.path.join(world.dir, name + ".commits.txt"), "w")
    started_at = time.monotonic()
    deadline = started_at + 120
    stalled_since = started_at
    try:
        while last is None:
            for p in procs:
                if p.proc.poll() is not None:
                    raise RuntimeError(f"{p.name} exited with status {p.proc.returncode}; see its log")
            now = time.monotonic()
            if first is None and now > deadline:
                raise RuntimeError(f"{name} committed nothing within 120 s; see its log")
            if first is not None and now - stalled_since > 120:
                raise RuntimeError(f"{name}: the committed offset stayed the same for 120 s")
            try:
                sample = commits.get(timeout=1)
            except queue.Empty:
                continue
            stalled_since = sample[0]
            progress.write(f"{sample[0] - started_at:.3f} {sample[1]} {sample[2]:.2f}\n")
            if first is None and sample[1] > 0:
                first = sample
                if profile:
                    capture = Profile(profile, args.profile_seconds)
            if all(got >= want for got, want in zip(sample[3], targets)):
                last = sample
    finally:
        watcher.terminate()
        watcher.wait()
        progress.close()
    return first, last, capture


PEER_CONF = """\
# The peer of the pipeline benchmark: the job-run messages of ReportingEvents/0 into the store,
# each as the document {index}/ID.
global(workDirectory="{work}")
module(load="imkafka")
module(load="mmjsonparse")
module(load="omelasticsearch")
template(name="jobDocument" type="string" string="%rawmsg%")
template(name="jobId" type="string" string="%$!ID%")
ruleset(name="jobRuns") {{
  # The whole message is the event's JSON: parse it without the "@cee:" cookie, for its ID.
  action(type="mmjsonparse" cookie="" useRawMsg="on")
  action(type="omelasticsearch" server="127.0.0.1" serverport="{port}" searchIndex="{index}"
         searchType="" bulkmode="on" writeoperation="index" dynbulkid="on" bulkid="jobId"
         template="jobDocument" errorFile="{errors}"
         queue.type="LinkedList" queue.dequeueBatchSize="30" queue.workerThreads="1"
         action.resumeRetryCount="-1")
}}
input(type="imkafka" topic="ReportingEvents" broker="{broker}" consumergroup="rsyslog"
      confParam=["auto.offset.reset=earliest"] ruleset="jobRuns")
"""


def measure_peer(world, name, row, stream, events, args):
    """One run of the peer on fresh neighbours, measured by the store's write count."""
    path, expected, total = stream
    started = len(world.procs)
    try:
        raw = prepare(world, row, stream, args)
        work = os.path.join(world.dir, name)
        shutil.rmtree(work, ignore_errors=True)
        os.makedirs(work)
        errors = os.path.join(work, "es-errors.json")
        conf = os.path.join(world.dir, name + ".conf")
        with open(conf, "w") as f:
            f.write(PEER_CONF.format(work=work, port=world.store_hostport.rpartition(":")[2], index=JOBS_INDEX,
                                     errors=errors, broker=world.kafka))
        check = subprocess.run(["rsyslogd", "-N1", "-f", conf], capture_output=True, text=True)
        if check.returncode != 0:
            raise RuntimeError(f"rsyslogd refuses {conf}: {check.stdout}{check.stderr}")
        peer = worldmod.Process(name, ["rsyslogd", "-n", "-f", conf, "-i", os.path.join(work, "rsyslogd.pid")],
                                logfile=os.path.join(world.dir, name + ".log"))
        world.procs.append(peer)
        pid = peer.proc.pid
        log(f"{name}: rsyslogd started (pid {pid}), {events} events, measured by the store")
        watch = Watch(pid, args.poll_ms / 1000, world.store_control.split("//")[1])
        started_at = time.monotonic()
        try:
            first, last = follow_writes(watch, peer.proc, name, events, start_limit=60)
            rss = peak_rss_mib(pid)
        finally:
            watch.stop()
        write_progress(world, name, watch.since(0), started_at)
        problems = []
        status = peer.stop()
        if status not in (0, None):
            problems.append(f"rsyslogd exited with status {status}")
        if os.path.exists(errors) and os.path.getsize(errors) > 0:
            problems.append(f"the store refused writes: see {errors}")
        short = short_documents(world, expected, (JOBS_INDEX,))
        if short:
            problems.append(short)
        if last is first:
            problems.append("the first sample covered every measured message: ask for more events")
        out = figures(first, last, rss, watch, raw)
        out.update(events=events, by_timer=False, problems=problems, profile=None, measure="store")
        return out
    finally:
        for p in reversed(world.procs[started:]):
            p.stop()
        del world.procs[started:]


def table(rows):
    head = ["subject", "mix", "store holds", "partitions × processes", "measured by", "events", "events/s",
            "% of raw", "CPU µs/event", "peak RSS MiB", "threads"]
    body = []
    for r in rows:
        body.append([
            r["subject"], r["mix"], r["store"], r["topic"], r["measure"], f"{r['events']:,}",
            f"{r['per_second']:,.0f}" + ("*" if r["by_timer"] else ""),
            f"{100 * r['per_second'] / r['raw_per_second']:.2f}", f"{r['cpu_us']:.1f}", f"{r['rss_mib']:.1f}",
            f"{r['threads']}",
        ])
    left = 5  # the first columns are texts
    widths = [max(len(h), *(len(b[i]) for b in body)) for i, h in enumerate(head)]

    def line(cells):
        return "| " + " | ".join(c.ljust(w) if i < left else c.rjust(w)
                                 for i, (c, w) in enumerate(zip(cells, widths))) + " |"

    out = [line(head), "|" + "|".join(("-" * (w + 2)) if i < left else ("-" * (w + 1) + ":")
                                     for i, w in enumerate(widths)) + "|"]
    out += [line(b) for b in body]
    return "\n".join(out)


def machine():
    model = "unknown CPU"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    return f"{os.cpu_count()} cores (nproc {len(os.sched_getaffinity(0))}), {model}"


def parse_args():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rows", help=f"rows to run, comma-separated (default {DEFAULT_ROWS})")
    ap.add_argument("--varnix", action="append", metavar="[LABEL=]PATH",
                    help="a varnix binary to measure, each row once per binary (repeatable; default "
                         "build/reporting/varnix/varnix labelled varnix)")
    ap.add_argument("--events", type=int, default=55000, help="events of the job-runs mix (default 55000: the mock broker keeps about 73,000 of them with the padding)")
    ap.add_argument("--realistic-events", type=int, default=None,
                    help="events of the realistic mix (default: the same as --events)")
    ap.add_argument("--latencies", help="with --mixes and without --rows: bulk answers held these ms, comma-separated")
    ap.add_argument("--mixes", help="with --latencies and without --rows: jobs, realistic")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--padding-percent", type=int, default=20,
                    help="messages after the measured ones, in %% of them (default 20), so that the "
                         "measured ones go out in full batches")
    ap.add_argument("--padding-min", type=int, default=3000, help="at least this many (default 3000)")
    ap.add_argument("--poll-ms", type=int, default=20,
                    help="how often the store's write count, the committed offset and the process are "
                         "sampled (default 20 ms)")
    ap.add_argument("--profile", metavar="FILE",
                    help="fetch a CPU profile of the first varnix binary during its first row")
    ap.add_argument("--profile-events", type=int, default=50000,
                    help="events of the profiled run (default 50000)")
    ap.add_argument("--profile-seconds", type=int, default=300,
                    help="longest capture (1-300, default 300); it ends when the run ends")
    ap.add_argument("--loglevel", default="error", help="varnix's log level (default error)")
    ap.add_argument("--port-wait", type=int, default=600,
                    help="seconds to wait for another varnix to free the ports 6060 and 8089 (default 600)")
    ap.add_argument("--build", default=os.path.join(TOP, "build"))
    ap.add_argument("--dir", default=os.path.join(TOP, "run", "bench"))
    args = ap.parse_args()
    try:
        if args.rows:
            if args.mixes or args.latencies:
                ap.error("--rows and --mixes/--latencies do not go together")
            rows = parse_rows(args.rows)
        elif args.mixes or args.latencies:
            mixes = [m.strip() for m in (args.mixes or "jobs,realistic").split(",") if m.strip()]
            lats = [int(x) for x in (args.latencies or "0,5").split(",") if x.strip()]
            rows = parse_rows(",".join(f"{m}@{d}" for m in mixes for d in lats))
        else:
            rows = parse_rows(DEFAULT_ROWS)
        binaries = parse_binaries(args.varnix, os.path.abspath(args.build))
    except ValueError as e:
        ap.error(str(e))
    if not rows:
        ap.error("no rows to run")
    if any(r.peer for r in rows) and shutil.which("rsyslogd") is None:
        ap.error("the peer's rows need rsyslogd (apt-get install rsyslog rsyslog-kafka rsyslog-elasticsearch)")
    return args, rows, binaries


def main():
    args, rows, binaries = parse_args()
    counts = {"jobs": args.events, "realistic": args.realistic_events or args.events}
    build = os.path.abspath(args.build)
    workdir = os.path.abspath(args.dir)
    profile = os.path.abspath(args.profile) if args.profile else None

    signal.signal(signal.SIGTERM, lambda *_: (_ for _ in ()).throw(KeyboardInterrupt()))
    world = worldmod.World(build, workdir)
    results = []
    began = time.monotonic()
    try:
        world.start_zookeeper()

        def stream(key, mix, events):
            measured, expected = world.generate(events, args.seed, malformed=0, name=key, mix=mix)
            padding = max(args.padding_min, events * args.padding_percent // 100)
            pad, _ = world.generate(padding, args.seed + 1, malformed=0, name=key + "-padding", mix=mix)
            path = os.path.join(workdir, key + "-stream.jsonl")
            with open(path, "wb") as out:
                for part in (measured, pad):
                    with open(part, "rb") as f:
                        shutil.copyfileobj(f, out)
            return path, expected, events + padding

        streams = {m: stream(m, MIXES[m][1], counts[m]) for m in sorted({r.mix for r in rows})}
        # The profile is fetched from the one process of a row of one partition.
        profiled_row = next((r for r in rows if not r.peer and not r.grouped()), None) if profile else None
        if profile and profiled_row is None:
            log("--profile: no row of varnix to profile; no profile is taken")
        if profiled_row:
            streams["profile"] = stream(profiled_row.mix + "-profile", MIXES[profiled_row.mix][1],
                                        args.profile_events)
        for row in rows:
            subjects = [(PEER, None)] if row.peer else binaries
            for label, binary in subjects:
                profiled = profile if row == profiled_row and label == binaries[0][0] else None
                key = "profile" if profiled else row.mix
                events = args.profile_events if profiled else counts[row.mix]
                name = f"{label}-{key if profiled else row.key()}"
                if row.peer:
                    r = measure_peer(world, name, row, streams[key], events, args)
                else:
                    r = measure_varnix(world, binary, name, row, streams[key], events, args, profile=profiled)
                r.update(subject=label, mix=MIXES[row.mix][0] + (" (profiled)" if profiled else ""),
                         store=row.store(), topic=row.topic())
                results.append(r)
                log(f"{label}, {r['mix']}, {r['store']}, {r['topic']}: {r['per_second']:,.0f} events/s over "
                    f"{r['seconds']:.2f} s ({r['counted']} events, by the {r['measure']}), raw "
                    f"{r['raw_per_second']:,.0f}/s, {r['threads']} threads"
                    + (", ended by a timed flush" if r["by_timer"] else "")
                    + ("; " + "; ".join(r["problems"]) if r["problems"] else ""))
    except KeyboardInterrupt:
        log("interrupted")
        return 1
    finally:
        world.stop_all()

    print()
    print(table(results))
    print()
    print(f"machine: {machine()}; whole benchmark {time.monotonic() - began:.0f} s")
    print("binaries: " + ", ".join(f"{label} {path}" for label, path in binaries))
    print("raw (bare librdkafka consumer, same partitions): " +
          ", ".join(f"{r['subject']} {r['mix']} {r['store']} {r['topic']} {r['raw_per_second']:,.0f}/s"
                    for r in results))
    for r in results:
        what = f"{r['subject']}, {r['mix']}, {r['store']}, {r['topic']}"
        if r["by_timer"]:
            print(f"NOTE: {what}: the measured events were stored only after the whole stream was "
                  "handled (a timed flush ended the run); raise --events or the padding")
        for problem in r["problems"]:
            print(f"WARNING: {what}: {problem}")
        if r.get("profile"):
            print(f"profile: {r['profile']}")
    if profile and any("profiled" in r["mix"] and not r.get("profile") for r in results):
        print(f"CPU profile: {profile} (google-pprof --text {binaries[0][1]} {profile})")
    print(f"logs: {workdir}")
    return 1 if any(r["problems"] for r in results) else 0


if __name__ == "__main__":
    sys.exit(main())
