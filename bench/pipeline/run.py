#!/usr/bin/env python3
"""Pipeline benchmark: how fast varnix moves a preloaded partition into the search store.

For each mix of events (job runs only: one job-run upsert per message; the generator's realistic
default mix) and each store latency, on fresh neighbours (the Kafka mock broker, the OpenSearch
stand-in in plain HTTP whose bulk answers are held --delay-ms; ZooKeeper over mutual TLS once for
all runs), the partition is preloaded with the generated stream (zstd-compressed: the mock broker
keeps about 5 MB of a partition), the group "varnix" is set to start at its first message, the
release `varnix` is started as a process (log level error), and its committed offset is followed
at the broker (tools/kafka-committed --watch, every 20 ms: asking varnix's metrics page that often
would add to the CPU time measured):

- events/s: committed offsets from the first commit to the one that covers the measured
  messages, divided by the time between the two (commits go out once a second);
- CPU µs/event: user + system time of the process (/proc/PID/stat) between the same two points,
  divided by the same number of messages;
- peak RSS: VmHWM of the process (/proc/PID/status) at that point;
- % of raw: events/s against the same partition read by a bare librdkafka consumer on its default
  settings (bench/pipeline/raw_consume.cpp), run before varnix on the same broker (the median of
  three reads).

The measured messages are followed by padding (20 %, at least 3,000 more of the same mix, from
another seed), so that they go out in full batches instead of waiting for a batcher's 30-second
timed flush; a run whose end still came from a timed flush is marked with * in the table. The
consumer starts at the watchdog's first tick, 30 s after varnix starts: each run waits that long
first. Afterwards the store must hold at least the documents of the measured messages, with no
refused messages, dropped updates or failed bulk requests.

    python3 bench/pipeline/run.py [--events N] [--realistic-events N] [--latencies 0,5]
                                  [--mixes jobs,realistic] [--profile FILE [--profile-events N]]

scripts/bench.sh builds what it needs in build/ and runs this. Logs, streams and each run's last
metrics page are under run/bench/.
"""

import argparse
import json
import queue
import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.request

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(TOP, "scripts"))
import world as worldmod  # noqa: E402

METRICS = "http://127.0.0.1:6060/metrics"
PROFILE = "http://127.0.0.1:6060/debug/pprof/profile?seconds={}"
TICKS = os.sysconf("SC_CLK_TCK")

# Mix name -> (label, the generator's --mix; None is its realistic default).
MIXES = {
    "jobs": ("job runs only", "job=1"),
    "realistic": ("realistic mix", None),
}


def log(msg):
    print(f"[bench] {msg}", file=sys.stderr, flush=True)


def metric_values():
    """The samples of the metrics page: name -> value, and name{labels} -> value; a family's
    labelled samples also add up under its bare name. The page itself under ""."""
    with urllib.request.urlopen(METRICS, timeout=10) as r:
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


def peak_rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def port_in_use(port):
    with socket.socket() as s:
        s.settimeout(1)
        return s.connect_ex(("127.0.0.1", port)) == 0


def store_counts(url, indices):
    out = {}
    for index in indices:
        try:
            with urllib.request.urlopen(f"{url}/{index}/_count", timeout=30) as r:
                out[index] = json.load(r).get("count", 0)
        except Exception:  # noqa: BLE001 - a missing index counts nothing
            out[index] = 0
    return out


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


def measure(world, binary, stream, events, delay_ms, name, args, profile=None):
    """One run on a fresh broker and store; a row of the table. stream: (file, expected
    documents, messages in the file); the first `events` messages are measured."""
    path, expected, total = stream
    started = len(world.procs)
    try:
        world.start_kafka()
        world.start_store(tls=False, delay_ms=delay_ms)
        world.write_settings(loglevel=args.loglevel)
        # The mock broker keeps about 5 MB of a partition and drops older batches beyond that;
        # compressed, about 70,000 job-run messages fit.
        with open(path) as f:
            subprocess.run(["kcat", "-P", "-z", "zstd", "-b", world.kafka, "-t", "ReportingEvents", "-p", "0"],
                           stdin=f, check=True)
        # The raw read takes a few tens of milliseconds: the median of three.
        raws = [json.loads(subprocess.run(
            [world.tool("bench/pipeline/raw-consume"), world.kafka, "ReportingEvents"],
            check=True, capture_output=True, text=True).stdout) for _ in range(3)]
        raw = sorted(raws, key=lambda r: r["per_second"])[1]
        if raw["messages"] != total:
            raise RuntimeError(f"the broker holds {raw['messages']} of the {total} messages (it keeps about "
                               "5 MB of the partition): ask for fewer events")
        # A group that has committed nothing starts at the newest message: start at the first.
        subprocess.run([world.tool("tools/kafka-committed/kafka-committed"), "--set", "0", world.kafka, "varnix",
                        "ReportingEvents"], check=True, capture_output=True)
        for port in (6060, 8089):
            if port_in_use(port):
                raise RuntimeError(f"port {port} is taken: another varnix runs; stop it first")
        varnix = world.start_varnix(binary=binary, name=name)
        pid = varnix.proc.pid
        log(f"{name}: waiting for the watchdog's first tick (30 s after start), then {events} events")

        # The committed offset is followed at the broker, so that following it costs the
        # service nothing; its metrics page is read once a second.
        watcher = subprocess.Popen([world.tool("tools/kafka-committed/kafka-committed"), "--watch",
                                    str(args.poll_ms), world.kafka, "varnix", "ReportingEvents"],
                                   stdout=subprocess.PIPE, text=True)
        commits = queue.Queue()

        def follow():
            for line in watcher.stdout:
                try:
                    commits.put((time.monotonic(), int(line.split()[0]), cpu_seconds(pid)))
                except (OSError, ValueError, IndexError):
                    pass

        threading.Thread(target=follow, daemon=True).start()
        first = last = handled_all = None
        # Seconds since varnix started, committed offset and CPU seconds of varnix, a line a commit.
        progress = open(os.path.join(world.dir, name + ".commits.txt"), "w")
        started_at = time.monotonic()
        capture = None
        vals = {}
        next_page = deadline = time.monotonic()
        deadline += 120
        stalled_since = time.monotonic()
        try:
            while last is None:
                if varnix.proc.poll() is not None:
                    raise RuntimeError(f"{name} exited with status {varnix.proc.returncode}; see its log")
                now = time.monotonic()
                if now >= next_page:
                    next_page = now + 1
                    try:
                        vals = metric_values()
                    except OSError:
                        pass
                    if handled_all is None and vals.get("varnix_messages_consumed_total", 0) >= total:
                        handled_all = now
                if first is None and now > deadline:
                    raise RuntimeError(f"{name} committed nothing within 120 s; see its log")
                if first is not None and now - stalled_since > 120:
                    raise RuntimeError(f"{name}: the committed offset stayed the same for 120 s")
                try:
                    sample = commits.get(timeout=max(0.0, next_page - time.monotonic()))
                except queue.Empty:
                    continue
                stalled_since = sample[0]
                progress.write(f"{sample[0] - started_at:.3f} {sample[1]} {sample[2]:.2f}\n")
                if first is None and sample[1] > 0:
                    first = sample
                    if profile:
                        capture = Profile(profile, args.profile_seconds)
                if sample[1] >= events:
                    last = sample
        finally:
            watcher.terminate()
            watcher.wait()
            progress.close()
        try:
            vals = metric_values()
        except OSError:
            pass

        rss = peak_rss_mib(pid)
        with open(os.path.join(world.dir, name + ".metrics.txt"), "w") as f:
            f.write(vals.get("", ""))
        # The measured messages were committed well after the whole stream was handled (commits
        # go out once a second): the last of them waited for a batcher's timed flush, not for
        # full batches.
        by_timer = handled_all is not None and last[0] - handled_all > 2.5
        problems = []
        for family in ("varnix_messages_refused_total", "varnix_bulk_pairs_dropped_total"):
            if vals.get(family, 0) > 0:
                problems.append(f"{family} {vals[family]:.0f}")
        failed = sum(v for k, v in vals.items()
                     if k.startswith("varnix_bulk_requests_total{") and 'outcome="ok"' not in k)
        if failed:
            problems.append(f"{failed:.0f} bulk requests not ok")
        status = varnix.stop()
        if status != 0:
            problems.append(f"varnix exited with status {status}")
        profile_note = capture.wait(60) if capture else None

        # The store holds at least the documents of the measured messages (the padding after
        # them may add more).
        exp = json.load(open(expected))
        indices = ("reporting_fileinfo", "reporting_jobinfo", "reporting_cache")
        got = store_counts(world.store_url, indices)
        short = {i: (got[i], len(exp[i])) for i in indices if got[i] < len(exp[i])}
        if short:
            problems.append("documents short of the measured messages' (held, expected): " + str(short))
        if last is first:
            problems.append("the first commit covered every measured message: ask for more events")

        seconds = last[0] - first[0]
        counted = last[1] - first[1]
        return {
            "events": events,
            "counted": counted,
            "seconds": seconds,
            "per_second": counted / seconds if seconds > 0 else float("nan"),
            "cpu_us": (last[2] - first[2]) * 1e6 / counted if counted else float("nan"),
            "rss_mib": rss,
            "raw_per_second": raw["per_second"],
            "by_timer": by_timer,
            "problems": problems,
            "profile": profile_note,
        }
    finally:
        for p in reversed(world.procs[started:]):
            p.stop()
        del world.procs[started:]


def table(rows):
    head = ["mix", "store latency", "events", "events/s", "% of raw", "CPU µs/event", "peak RSS MiB"]
    body = []
    for r in rows:
        body.append([
            r["mix"], f"{r['delay']} ms", f"{r['events']:,}", f"{r['per_second']:,.0f}" + ("*" if r["by_timer"] else ""),
            f"{100 * r['per_second'] / r['raw_per_second']:.2f}", f"{r['cpu_us']:.1f}", f"{r['rss_mib']:.1f}",
        ])
    widths = [max(len(h), *(len(b[i]) for b in body)) for i, h in enumerate(head)]

    def line(cells):
        return "| " + " | ".join(c.ljust(w) if i == 0 else c.rjust(w)
                                 for i, (c, w) in enumerate(zip(cells, widths))) + " |"

    out = [line(head), "|" + "|".join(("-" * (w + 2)) if i == 0 else ("-" * (w + 1) + ":")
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


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--events", type=int, default=55000, help="events of the job-runs mix (default 55000: the mock broker keeps about 73,000 of them with the padding)")
    ap.add_argument("--realistic-events", type=int, default=None,
                    help="events of the realistic mix (default: the same as --events)")
    ap.add_argument("--latencies", default="0,5", help="store bulk latencies in ms, comma-separated (default 0,5)")
    ap.add_argument("--mixes", default="jobs,realistic", help="mixes to run: jobs, realistic (default both)")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--padding-percent", type=int, default=20,
                    help="messages after the measured ones, in %% of them (default 20), so that the "
                         "measured ones go out in full batches")
    ap.add_argument("--padding-min", type=int, default=3000, help="at least this many (default 3000)")
    ap.add_argument("--poll-ms", type=int, default=20,
                    help="how often the committed offset is asked at the broker (default 20 ms)")
    ap.add_argument("--profile", metavar="FILE",
                    help="fetch a CPU profile of varnix during the run of the first mix at the first latency")
    ap.add_argument("--profile-events", type=int, default=50000,
                    help="events of the profiled run (default 50000)")
    ap.add_argument("--profile-seconds", type=int, default=300,
                    help="longest capture (1-300, default 300); it ends when the run ends")
    ap.add_argument("--loglevel", default="error", help="varnix's log level (default error)")
    ap.add_argument("--build", default=os.path.join(TOP, "build"))
    ap.add_argument("--dir", default=os.path.join(TOP, "run", "bench"))
    args = ap.parse_args()

    mixes = [m.strip() for m in args.mixes.split(",") if m.strip()]
    for m in mixes:
        if m not in MIXES:
            ap.error(f"unknown mix {m!r} (mixes: {', '.join(MIXES)})")
    latencies = [int(x) for x in args.latencies.split(",") if x.strip()]
    counts = {"jobs": args.events, "realistic": args.realistic_events or args.events}
    build = os.path.abspath(args.build)
    binary = os.path.join(build, "reporting/varnix/varnix")
    workdir = os.path.abspath(args.dir)
    profile = os.path.abspath(args.profile) if args.profile else None

    signal.signal(signal.SIGTERM, lambda *_: (_ for _ in ()).throw(KeyboardInterrupt()))
    world = worldmod.World(build, workdir)
    rows = []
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

        streams = {m: stream(m, MIXES[m][1], counts[m]) for m in mixes}
        if profile:
            streams["profile"] = stream(mixes[0] + "-profile", MIXES[mixes[0]][1], args.profile_events)
        for m in mixes:
            for delay in latencies:
                profiled = profile if m == mixes[0] and delay == latencies[0] else None
                key = "profile" if profiled else m
                events = args.profile_events if profiled else counts[m]
                row = measure(world, binary, streams[key], events, delay, f"varnix-{key}-{delay}ms", args,
                              profile=profiled)
                row.update(mix=MIXES[m][0] + (" (profiled)" if profiled else ""), delay=delay)
                rows.append(row)
                log(f"{row['mix']}, {delay} ms: {row['per_second']:,.0f} events/s over {row['seconds']:.2f} s "
                    f"({row['counted']} events), raw {row['raw_per_second']:,.0f}/s"
                    + (", ended by a timed flush" if row["by_timer"] else "")
                    + ("; " + "; ".join(row["problems"]) if row["problems"] else ""))
    except KeyboardInterrupt:
        log("interrupted")
        return 1
    finally:
        world.stop_all()

    print()
    print(table(rows))
    print()
    print(f"machine: {machine()}; whole benchmark {time.monotonic() - began:.0f} s")
    print("raw (bare librdkafka consumer, same partition): " +
          ", ".join(f"{r['mix']} {r['delay']} ms {r['raw_per_second']:,.0f}/s" for r in rows))
    for r in rows:
        if r["by_timer"]:
            print(f"NOTE: {r['mix']}, {r['delay']} ms: the measured events were committed only after the whole "
                  "stream was handled (a timed flush ended the run); raise --events or the padding")
        for problem in r["problems"]:
            print(f"WARNING: {r['mix']}, {r['delay']} ms: {problem}")
        if r.get("profile"):
            print(f"profile: {r['profile']}")
    if profile and any("profiled" in r["mix"] and not r.get("profile") for r in rows):
        print(f"CPU profile: {profile} (google-pprof --text {binary} {profile})")
    print(f"logs: {workdir}")
    return 1 if any(r["problems"] for r in rows) else 0


if __name__ == "__main__":
    sys.exit(main())
