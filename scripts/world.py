#!/usr/bin/env python3
"""The whole service on its neighbours, for the local run and the end-to-end tests.

Starts ZooKeeper over mutual TLS (scripts/zk-start.sh), the Kafka broker on librdkafka's mock
cluster (tools/kafka-mock-broker), the OpenSearch stand-in in its TLS mode, writes the settings
into ZooKeeper and runs varnix with its certificate files and digest identity.

    python3 scripts/world.py run-local [--once] [--events N] [--seed S] [--build DIR]

is what scripts/run-local.sh runs.

Several instances: start_kafka(partitions=N) makes the topic with N partitions, start_varnix(...,
ports=True) gives an instance liveness and profiling ports of its own (the environment settings
VARNIX_LIVENESS_ADDRESS and VARNIX_PROFILING_ADDRESS) and its own log, produce_keyed() produces
with a key per message as a producer for several partitions does (message_key), and the
committed offsets are read per partition.
"""

import argparse
import json
import os
import shutil
import re
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request
import zlib

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
INDICES = ("reporting_fileinfo", "reporting_jobinfo", "reporting_cache")
KEY_DELIMITER = "\t"  # between key and message in kcat's input; JSON text holds no raw tab


def free_port():
    """A loopback port nothing listens on right now."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def message_key(line):
    """The key a producer for several partitions gives a message: chunk events by chunk id, file
    and metadata events by file id, job runs by run id, so that the events of one thing stay in
    one partition, in order. A message with none of these (not JSON, an empty id) is keyed by
    its own text: any fixed key keeps the placement reproducible."""
    try:
        msg = json.loads(line)
    except ValueError:
        msg = None
    if isinstance(msg, dict):
        for field in ("chunkid", "file_id", "fileid"):
            if field in msg:
                if isinstance(msg[field], str) and msg[field]:
                    return msg[field]
                break
        else:
            if isinstance(msg.get("ID"), int) and not isinstance(msg["ID"], bool):
                return str(msg["ID"])
    return line


def partition_of(key, partitions):
    """The partition librdkafka's default partitioner (consistent_random) picks for a key:
    CRC-32 of the key modulo the partition count."""
    return zlib.crc32(key.encode()) % partitions


def log(msg):
    print(f"[world] {msg}", file=sys.stderr, flush=True)


class Process:
    """A child process whose standard output is collected line by line."""

    def __init__(self, name, argv, cwd=None, env=None, logfile=None):
        self.name = name
        self.lines = []
        self.cond = threading.Condition()
        self.logfile = open(logfile, "a") if logfile else None
        self.proc = subprocess.Popen(argv, cwd=cwd, env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True, errors="replace")
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            line = line.rstrip("\n")
            if self.logfile:
                self.logfile.write(line + "\n")
                self.logfile.flush()
            with self.cond:
                self.lines.append(line)
                self.cond.notify_all()
        with self.cond:
            self.cond.notify_all()

    def wait_line(self, pred, timeout, start=0):
        """Index of the first line from `start` on that satisfies pred, or None."""
        deadline = time.time() + timeout
        with self.cond:
            i = start
            while True:
                while i < len(self.lines):
                    if pred(self.lines[i]):
                        return i
                    i += 1
                left = deadline - time.time()
                if left <= 0 or (self.proc.poll() is not None and i >= len(self.lines)):
                    return None
                self.cond.wait(min(left, 0.5))

    def count(self, pred, start=0):
        with self.cond:
            return sum(1 for line in self.lines[start:] if pred(line))

    def mark(self):
        with self.cond:
            return len(self.lines)

    def signal(self, sig):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)

    def terminate_within(self, limit):
        """SIGTERM, then up to `limit` seconds for the process to end: (exit status, seconds
        taken). The status is None when it was still running then; it is killed after that."""
        start = time.time()
        self.signal(signal.SIGTERM)
        try:
            status = self.proc.wait(limit)
        except subprocess.TimeoutExpired:
            status = None
            self.proc.kill()
        took = time.time() - start
        self.stop()
        return status, took

    def stop(self, timeout=60):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.reader.join(5)
        if self.reader.is_alive():
            return self.proc.returncode
        self.proc.stdout.close()
        if self.logfile:
            self.logfile.close()
            self.logfile = None
        return self.proc.returncode


class World:
    def __init__(self, build, workdir):
        self.build = build
        self.dir = workdir
        os.makedirs(workdir, exist_ok=True)
        self.procs = []
        self.zk_dir = None
        self.own_zk = False
        self.env = dict(os.environ)
        self.partitions = 1
        self.next_offsets = []  # per partition: the offset its next keyed message gets
        self.keyed = []  # (partition, offset, key) of every message produce_keyed has produced

    # Tools of the build.
    def tool(self, *parts):
        return os.path.join(self.build, *parts)

    def start_zookeeper(self):
        # A server of its own: the service's tree and its ACL must not meet other tests' nodes.
        self.zk_dir = os.path.join(self.dir, "zk")
        out = subprocess.run(["bash", os.path.join(TOP, "scripts/zk-start.sh"), "--env", self.zk_dir],
                             check=True, capture_output=True, text=True).stdout
        self.own_zk = True
        vals = dict(line.split(" ", 1)[1].split("=", 1) for line in out.splitlines() if line.startswith("export "))
        self.zk_uri = vals["VARNIX_TEST_ZK_URI"].strip("'")
        self.tls = os.path.join(self.zk_dir, "tls")
        # The service's working directory holds its certificate files.
        self.service_dir = os.path.join(self.dir, "varnix")
        shutil.rmtree(self.service_dir, ignore_errors=True)
        shutil.copytree(os.path.join(self.zk_dir, "client"), self.service_dir)
        self.env.update(ZK_URI=self.zk_uri, ZK_DIGEST_USER="varnix-local",
                        ZK_DIGEST_PASSWORD=os.environ.get("ZK_DIGEST_PASSWORD", "local-run-secret"))
        self.env.pop("ZK_DIGEST_FILE", None)
        log(f"ZooKeeper over mutual TLS on {self.zk_uri}")

    def start_kafka(self, partitions=1, topics=()):
        """topics: more topics to create, one partition each (a dead-letter topic)."""
        argv = [self.tool("tools/kafka-mock-broker/kafka-mock-broker")]
        if partitions != 1:
            argv += ["--partitions", str(partitions)]
        for topic in topics:
            argv += ["--topic", topic]
        p = Process("kafka", argv, logfile=os.path.join(self.dir, "kafka.log"))
        self.procs.append(p)
        i = p.wait_line(lambda l: ":" in l, 30)
        if i is None:
            raise RuntimeError("the Kafka broker did not start")
        self.kafka = p.lines[i].strip()
        self.kafka_proc = p
        self.partitions = partitions
        self.next_offsets = [0] * partitions
        self.keyed = []
        log(f"Kafka broker (mock cluster) on {self.kafka}" +
            (f", topic ReportingEvents with {partitions} partitions" if partitions != 1 else ""))

    def start_store(self, port=0, control=False, tls=True, delay_ms=0, latency_ms=0):
        """The stand-in in its TLS mode (client certificates required), or in plain HTTP with
        tls=False; delay_ms holds every bulk answer that long (a cluster's bulk latency),
        latency_ms every answer (a remote cluster's round trip; the two add up for bulk answers)."""
        argv = [self.tool("tools/opensearch-standin/opensearch-standin"), "--port", str(port)]
        if tls:
            argv += ["--cert", os.path.join(self.tls, "server.pem"),
                     "--key", os.path.join(self.tls, "server.key"),
                     "--client-ca", os.path.join(self.tls, "ca.pem")]
        if control:
            argv += ["--control-port", "0"]
        if delay_ms:
            argv += ["--delay-ms", str(delay_ms)]
        if latency_ms:
            argv += ["--latency-ms", str(latency_ms)]
        p = Process("opensearch", argv, logfile=os.path.join(self.dir, "opensearch.log"))
        self.procs.append(p)
        i = p.wait_line(lambda l: l.startswith("listening on "), 30)
        if i is None:
            raise RuntimeError("the OpenSearch stand-in did not start")
        if control:
            c = p.wait_line(lambda l: l.startswith("control on "), 1)
            self.store_control = "http://" + p.lines[c].split()[-1]
        self.store_proc = p
        self.store_tls = tls
        self.store_hostport = p.lines[i].split()[-1]
        self.store_url = ("https://" if tls else "http://") + self.store_hostport
        mode = "TLS, client certificates required" if tls else "plain HTTP"
        held = f", bulk answers held {delay_ms} ms" if delay_ms else ""
        held += f", every answer held {latency_ms} ms" if latency_ms else ""
        log(f"OpenSearch stand-in ({mode}{held}) on {self.store_url}")

    def store_down(self):
        m = self.store_proc.mark()
        self.store_proc.signal(signal.SIGUSR1)
        self.store_proc.wait_line(lambda l: l == "listener stopped", 10, m)

    def store_up(self):
        m = self.store_proc.mark()
        self.store_proc.signal(signal.SIGUSR2)
        self.store_proc.wait_line(lambda l: l.startswith("listening on "), 10, m)

    def settings(self, **values):
        args = [self.tool("tools/zk-settings/zk-settings"), "set"]
        for k, v in values.items():
            args += [k, v]
        subprocess.run(args, check=True, cwd=self.service_dir, env=self.env)

    def write_settings(self, loglevel="debug", partitions=None):
        """partitions: the value of "kafkapartitions" ("group", "0,1", "" for the default);
        the node is left alone when None."""
        secure = "yes" if self.store_tls else "no"
        extra = {} if partitions is None else {"kafkapartitions": partitions}
        self.settings(osuri=self.store_hostport, ossecuremode=secure, kafkauri=self.kafka,
                      kafkasecuremode="no", loglevel=loglevel, **extra)
        log(f"settings written under /qelvane/zelt/config (log level {loglevel}"
            + (f", kafkapartitions \"{partitions}\"" if partitions is not None else "") + ")")

    def start_varnix(self, binary=None, name="varnix", ports=False, env=None):
        """ports=True: liveness and profiling on free loopback ports of its own (the process's
        liveness_port and metrics_port), so that several instances run side by side; else the
        fixed 8089 and 6060. env: more environment variables for this instance."""
        # VARNIX_BINARY: another build of the service (an older one, to compare) under the same
        # tools and stand-ins.
        binary = binary or os.environ.get("VARNIX_BINARY") or self.tool("reporting/varnix/varnix")
        penv = dict(self.env)
        penv.setdefault("ASAN_OPTIONS", "detect_leaks=1")
        liveness, metrics = 8089, 6060
        if ports:
            liveness, metrics = free_port(), free_port()
            penv.update(VARNIX_LIVENESS_ADDRESS=f"127.0.0.1:{liveness}",
                        VARNIX_PROFILING_ADDRESS=f"127.0.0.1:{metrics}")
        penv.update(env or {})
        p = Process(name, [binary], cwd=self.service_dir, env=penv,
                    logfile=os.path.join(self.dir, f"{name}.log"))
        p.liveness_port, p.metrics_port = liveness, metrics
        self.procs.append(p)
        where = f", liveness :{liveness}, metrics :{metrics}" if ports else ""
        log(f"{name} started (pid {p.proc.pid}{where}), its log: {os.path.join(self.dir, name + '.log')}")
        return p

    def wait_consuming(self, varnix, timeout=150, start=0):
        """Waits until the consumer has read its start position (the watchdog's first up tick)."""
        i = varnix.wait_line(lambda l: "Next offset to consume" in l, timeout, start)
        if i is None:
            raise RuntimeError("varnix did not start consuming; see its log")
        return i

    def produce(self, path):
        with open(path) as f:
            subprocess.run(["kcat", "-P", "-b", self.kafka, "-t", "ReportingEvents", "-p", "0"],
                           stdin=f, check=True)

    def produce_keyed(self, lines, on_placed=None, compression=None):
        """Produces the messages (texts without their newline) with their keys (message_key)
        and no partition, so that the producer's partitioner places each by its key. Returns
        where each went: a list of (partition, offset), counted from an empty topic that only
        this method has produced to; on_placed gets that list before the messages are handed
        to the broker. compression: kcat's -z codec."""
        placed = []
        data = []
        for line in lines:
            key = message_key(line)
            p = partition_of(key, self.partitions)
            placed.append((p, self.next_offsets[p]))
            self.keyed.append((p, self.next_offsets[p], key))
            self.next_offsets[p] += 1
            data.append(f"{key}{KEY_DELIMITER}{line}\n")
        if on_placed:
            on_placed(placed)
        argv = ["kcat", "-P", "-b", self.kafka, "-t", "ReportingEvents", f"-K{KEY_DELIMITER}"]
        if compression:
            argv += ["-z", compression]
        subprocess.run(argv, input="".join(data), text=True, check=True)
        return placed

    def placements(self):
        """Every message of the topic as (partition, offset, key), read back from the broker."""
        r = subprocess.run(["kcat", "-C", "-b", self.kafka, "-t", "ReportingEvents", "-e", "-q",
                            "-f", "%p %o %k\n"], capture_output=True, text=True, check=True)
        out = []
        for line in r.stdout.splitlines():
            p, o, k = line.split(" ", 2)
            out.append((int(p), int(o), k))
        return sorted(out)

    def committed(self, partition=0):
        """The offset and metadata committed by the group "varnix" on ReportingEvents/partition."""
        return self._parse_committed(self._committed_tool(["--partition", str(partition)]))

    def committed_all(self):
        """{partition: (offset, metadata)} committed by the group "varnix", every partition."""
        out = {}
        for line in self._committed_tool(["--all"]).splitlines():
            p, _, rest = line.partition(" ")
            out[int(p)] = self._parse_committed(rest)
        return out

    def set_committed(self, offset, partition=0):
        """Commits `offset` (without metadata) for the group "varnix" on ReportingEvents/partition
        (every partition with partition="all"), as if the service had; run it only while no
        varnix is consuming."""
        where = ["--all"] if partition == "all" else ["--partition", str(partition)]
        out = self._committed_tool(["--set", str(offset), *where])
        if partition == "all":
            return {int(l.split(" ", 1)[0]): self._parse_committed(l.split(" ", 1)[1]) for l in out.splitlines()}
        return self._parse_committed(out)

    @staticmethod
    def _parse_committed(text):
        off, _, meta = text.strip("\n").partition(" ")
        return int(off), meta

    def _committed_tool(self, options):
        # The group's coordinator can answer late or "loading" on a busy machine: ask again for
        # up to 30 s before giving up.
        argv = [self.tool("tools/kafka-committed/kafka-committed"), *options, self.kafka, "varnix",
                "ReportingEvents"]
        deadline = time.time() + 30
        while True:
            r = subprocess.run(argv, capture_output=True, text=True)
            if r.returncode == 0 or time.time() > deadline:
                break
            log(f"kafka-committed failed ({r.stderr.strip()}), asking again")
            time.sleep(1)
        if r.returncode != 0:
            raise subprocess.CalledProcessError(r.returncode, argv, r.stdout, r.stderr)
        return r.stdout

    def dead_letters(self, topic):
        """Every record of the dead-letter topic as varnix-deadletters lists it with --json: dicts
        with partition, offset, key, value and headers."""
        r = subprocess.run([self.tool("tools/deadletters/varnix-deadletters"), "list", "--json",
                            "--brokers", self.kafka, "--topic", topic],
                           capture_output=True, text=True)
        if r.returncode != 0:
            raise RuntimeError(f"varnix-deadletters list failed ({r.returncode}): {r.stderr.strip()[-500:]}")
        return [json.loads(line) for line in r.stdout.splitlines() if line.strip()]

    def generate(self, events, seed, malformed=0.03, name="stream", mix=None, directories_first=False):
        """mix: the generator's --mix (weights per kind); its realistic default when None.
        directories_first: the generator's --directories-first (see land_directories)."""
        out = os.path.join(self.dir, name + ".jsonl")
        exp = os.path.join(self.dir, name + ".expected.json")
        args = [sys.executable, os.path.join(TOP, "tools/event-generator/generate.py"), "--seed", str(seed),
                "--events", str(events), "--malformed", str(malformed), "--out", out, "--expected", exp]
        if mix is not None:
            args += ["--mix", mix]
        if directories_first:
            args.append("--directories-first")
        subprocess.run(args, check=True)
        return out, exp

    def land_directories(self, stream, expected, timeout=120):
        """For a stream made with directories_first on a topic of several partitions: produces
        its leading directories keyed, waits until their documents are stored (a file's path is
        joined from its directory's stored document, which another partition's consumer writes),
        and returns the rest of the stream's lines, to be produced next, and the placements of
        the directories."""
        with open(expected) as f:
            exp = json.load(f)
        with open(stream) as f:
            lines = f.read().splitlines()
        n = exp.get("directories_first", 0)
        dirs = [json.loads(line)["fileid"] for line in lines[:n]]
        only = {"messages": n, "malformed": 0, "ignored_fileinfo_keys": [], "tier_keys": [],
                "reporting_fileinfo": {}, "reporting_jobinfo": {},
                "reporting_cache": {d: exp["reporting_cache"][d] for d in dirs}}
        path = expected.removesuffix(".expected.json") + ".directories.expected.json"
        with open(path, "w") as f:
            json.dump(only, f)
        placed = self.produce_keyed(lines[:n])
        started = time.time()
        r = self.wait_checked(path, timeout=timeout)
        if r.returncode != 0:
            raise RuntimeError(f"the stream's {n} directories were not stored within {timeout} s: "
                               + (r.stdout + r.stderr)[-2000:])
        log(f"the stream's {n} directories are stored ({time.time() - started:.0f} s)")
        return lines[n:], placed

    def check(self, expected, recount=False, report=False):
        args = [sys.executable, os.path.join(TOP, "tools/event-generator/check.py"), "--expected", expected,
                "--url", self.store_url, "--ca", os.path.join(self.tls, "ca.pem"),
                "--cert", os.path.join(self.service_dir, "certs/servercert.pem"),
                "--key", os.path.join(self.service_dir, "certs/serverkey.pem")]
        if recount:
            args.append("--recount")
        if report:
            args.append("--report")
        return subprocess.run(args, capture_output=True, text=True)

    def wait_checked(self, expected, timeout=150, recount=False):
        deadline = time.time() + timeout
        while True:
            r = self.check(expected, recount)
            if r.returncode == 0 or time.time() > deadline:
                return r
            time.sleep(3)

    def store_counts(self):
        """Documents per index as the store counts them ({} while it does not answer)."""
        ctx = None
        if self.store_tls:
            ctx = ssl.create_default_context(cafile=os.path.join(self.tls, "ca.pem"))
            ctx.load_cert_chain(os.path.join(self.service_dir, "certs/servercert.pem"),
                                os.path.join(self.service_dir, "certs/serverkey.pem"))
        out = {}
        for index in INDICES:
            try:
                with urllib.request.urlopen(f"{self.store_url}/{index}/_count", timeout=10, context=ctx) as r:
                    out[index] = json.load(r).get("count", 0)
            except urllib.error.HTTPError:
                out[index] = 0
            except (OSError, ValueError):
                return {}
        return out

    def stop_all(self):
        for p in reversed(self.procs):
            p.stop()
        self.procs = []
        if self.own_zk:
            subprocess.run(["bash", os.path.join(TOP, "scripts/zk-stop.sh"), self.zk_dir])
            self.own_zk = False


def run_local(args):
    build = os.path.abspath(args.build)
    world = World(build, os.path.abspath(args.dir))
    try:
        world.start_zookeeper()
        world.start_kafka()
        world.start_store()
        # Debug lines tell when the consumer has started; then the chosen level applies.
        world.write_settings(loglevel="debug")
        varnix = world.start_varnix()
        log("waiting for the watchdog's first tick (30 s after start) to start the consumer")
        world.wait_consuming(varnix)
        world.settings(loglevel=args.loglevel)
        stream, expected = world.generate(args.events, args.seed)
        world.produce(stream)
        log(f"produced {args.events} messages from {stream}; waiting until they have landed "
            "(the last partial batch goes out with the batchers' 30-s timed flush)")
        result = wait_landed(world, expected, timeout=180)
        end = partition_end(stream)
        off, meta, below = wait_committed(world, end, timeout=60 if result.returncode == 0 else 0)
        report = world.check(expected, report=True)
        print("\n=== varnix local run ===")
        print(report.stdout.strip())
        print(f"committed offset of group varnix on ReportingEvents/0: {off} of {end} "
              f"(metadata \"{meta}\")")
        if below:
            print(f"  below the end of the partition: {below}")
        print(f"liveness: POST http://127.0.0.1:8089/api/v1/varnix/isalive -> {liveness()}")
        print(metrics_summary(os.path.join(world.dir, "metrics.txt")))
        print(f"logs and data: {world.dir}")
        if result.returncode != 0:
            print(result.stdout + result.stderr)
        if not args.once:
            print("\nEverything keeps running; press Ctrl-C to stop it all.", flush=True)
            try:
                while varnix.proc.poll() is None:
                    time.sleep(1)
            except KeyboardInterrupt:
                pass
        status = varnix.stop()
        log(f"varnix exited with status {status}")
        return 0 if result.returncode == 0 and off >= end and status == 0 else 1
    finally:
        world.stop_all()


def wait_landed(world, expected, timeout, every=5):
    """Checks the store against the expected documents until they match or `timeout` passes,
    telling every `every` seconds how many documents have landed and how far the consumer is."""
    with open(expected) as f:
        want = {index: len(docs) for index, docs in json.load(f).items() if index in INDICES}
    start = time.time()
    told = start
    while True:
        r = world.check(expected)
        if r.returncode == 0 or time.time() - start > timeout:
            return r
        if time.time() - told >= every:
            told = time.time()
            log(f"{time.time() - start:.0f} s: {progress_line(world.store_counts(), want, r.stderr)}; "
                f"{consumer_line(metric_sums(metrics_page()))}")
        time.sleep(1)


def progress_line(counts, want, check_stderr):
    if not counts:
        return "the store does not answer a count"
    parts = ", ".join(f"{i.removeprefix('reporting_')} {counts.get(i, 0)}/{n}" for i, n in want.items())
    line = f"documents landed {sum(counts.values())}/{sum(want.values())} ({parts})"
    differ = re.search(r"(\d+) differences", check_stderr or "")
    if differ:
        line += f", {differ.group(1)} not yet as expected"
    return line


def consumer_line(m):
    if not m:
        return "the metrics page does not answer"
    return (f"consumer read up to {m.get('varnix_consumer_next_offset', 0):.0f} "
            f"of {m.get('varnix_consumer_high_watermark', 0):.0f}, "
            f"committed {m.get('varnix_consumer_committed_offset', 0):.0f}")


def partition_end(stream):
    """The offset the next message of the partition gets: the broker was started empty for this
    run, so every line produced is one message (the service's view may be a second late)."""
    with open(stream) as f:
        produced = sum(1 for line in f if line.strip())
    return max(produced, int(metric_sums(metrics_page()).get("varnix_consumer_high_watermark", 0)))


def wait_committed(world, end, timeout, every=5):
    """Waits until the group's committed offset reaches `end` (commits go out once a second
    once the messages' updates are delivered): the last offset and metadata seen, and why the
    offset is still below the end (None once it is there)."""
    start = time.time()
    told = start
    before = metric_sums(metrics_page())
    while True:
        off, meta = world.committed()
        if off >= end:
            return off, meta, None
        below = why_below(off, end, metric_sums(metrics_page()), before)
        if time.time() - start >= timeout:
            return off, meta, below
        if time.time() - told >= every:
            told = time.time()
            log(f"committed offset {off} of {end}: {below}")
        time.sleep(1)


def why_below(off, end, m, before=None):
    """One line saying why the committed offset `off` is still below the partition's end, from
    the metrics page `m` (bulk requests tried again are counted since the page `before`)."""
    if not m:
        return "the metrics page of varnix does not answer (is it still running? see varnix.log)"
    if m.get("varnix_consumer_consuming", 0) == 0:
        return "consumption is switched off: the watchdog's probe of the search store failed (see varnix.log)"
    read = int(m.get("varnix_consumer_next_offset", 0))
    if read < end:
        return f"the consumer has read up to offset {read} only"
    before = before or {}
    held = m.get("varnix_bulk_requests_held_total", 0) - before.get("varnix_bulk_requests_held_total", 0)
    key = 'varnix_bulk_requests_total{outcome="retryable"}'
    retried = m.get(key, 0) - before.get(key, 0)
    if held or retried:
        return (f"bulk requests are being tried again ({retried:.0f} retryable, {held:.0f} held "
                "for an operator, since the documents landed; see varnix.log)")
    return (f"the updates of offsets {off} to {end - 1} are not all delivered yet, or their commit "
            "(once a second) is not yet taken")


def metrics_page(port=6060):
    """The service's metrics page, or None while it does not answer."""
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=10) as r:
            return r.read().decode()
    except (OSError, ValueError):
        return None


def metric_sums(page):
    """Values of a metrics page summed by metric name, and by name with each single label
    (`name{label="value"}`)."""
    sums = {}
    for line in (page or "").splitlines():
        if not line or line.startswith("#"):
            continue
        series, _, value = line.rpartition(" ")
        try:
            v = float(value)
        except ValueError:
            continue
        name, _, labels = series.partition("{")
        keys = [name] + [f"{name}{{{l}}}" for l in re.findall(r'[a-zA-Z_]\w*="[^"]*"', labels)]
        for k in keys:
            sums[k] = sums.get(k, 0) + v
    return sums


def metrics_summary(path, port=6060):
    """Saves the metrics page to path and returns its message, consumer and bulk lines."""
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=10) as r:
            page = r.read().decode()
    except Exception as e:  # noqa: BLE001 - reported as text
        return f"metrics: failed: {e}"
    with open(path, "w") as f:
        f.write(page)
    keep = ("varnix_messages_", "varnix_consumer_", "varnix_bulk_requests_total", "varnix_cache_writes_total")
    lines = [l for l in page.splitlines() if l.startswith(keep)]
    return f"metrics: GET http://127.0.0.1:{port}/metrics (saved in {path}):\n  " + "\n  ".join(lines)


def liveness(port=8089):
    try:
        req = urllib.request.Request(f"http://127.0.0.1:{port}/api/v1/varnix/isalive", data=b"", method="POST")
        with urllib.request.urlopen(req, timeout=5) as r:
            return r.status
    except Exception as e:  # noqa: BLE001 - reported as text
        return f"failed: {e}"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="cmd", required=True)
    rl = sub.add_parser("run-local")
    rl.add_argument("--once", action="store_true", help="stop everything right after the report")
    rl.add_argument("--events", type=int, default=2000)
    rl.add_argument("--seed", type=int, default=1)
    rl.add_argument("--loglevel", default="info")
    rl.add_argument("--build", default=os.path.join(TOP, "build"))
    rl.add_argument("--dir", default=os.path.join(TOP, "run", "local"))
    args = ap.parse_args()
    if args.cmd == "run-local":
        signal.signal(signal.SIGTERM, lambda *_: (_ for _ in ()).throw(KeyboardInterrupt()))
        sys.exit(run_local(args))


if __name__ == "__main__":
    main()
