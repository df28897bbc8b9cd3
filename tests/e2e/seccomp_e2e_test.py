#!/usr/bin/env python3
"""The service under its unit's system-call filter: the SystemCallFilter=,
SystemCallArchitectures= and MemoryDenyWriteExecute= lines of deploy/debian/varnix.service are
expanded with systemd-analyze into the same allow list systemd would install, and varnix runs
through tools/seccomp-launch with it, against real ZooKeeper (mutual TLS), the Kafka mock broker
and the OpenSearch stand-in: start-up, consuming a stream into the store, the metrics and
profiling pages, and an orderly stop. A system call the filter lacks kills the process with
SIGSYS, so any gap shows as a failed run.

The binary is the shipped one (VARNIX_SHIPPED_BINARY: tcmalloc and the CPU profiler) when set,
else the sanitizer build's.
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
import world as worldmod  # noqa: E402

BUILD = os.environ.get("VARNIX_BUILD_DIR", os.path.join(worldmod.TOP, "build-asan"))
SHIPPED = os.environ.get("VARNIX_SHIPPED_BINARY", "")
UNIT = os.path.join(worldmod.TOP, "deploy", "debian", "varnix.service")
LAUNCHER = os.path.join(BUILD, "tools", "seccomp-launch", "seccomp-launch")

# Allowed by systemd in every allow list, whatever the unit names.
IMPLICIT = ["@default", "execve", "exit", "exit_group", "getrlimit", "rt_sigreturn", "sigreturn"]


def expand(item, seen=None):
    """The system calls a name or @group stands for, as systemd-analyze lists them."""
    if not item.startswith("@"):
        return {item}
    seen = seen if seen is not None else set()
    if item in seen:
        return set()
    seen.add(item)
    out = subprocess.run(["systemd-analyze", "syscall-filter", item], capture_output=True,
                         text=True, check=True).stdout.splitlines()
    calls = set()
    for line in out[1:]:
        line = line.strip()
        if line and not line.startswith("#"):
            calls |= expand(line, seen)
    return calls


def unit_filter(path):
    """(allowed calls, MemoryDenyWriteExecute, UMask) of a unit file's [Service] section, with
    systemd's rules: the first SystemCallFilter= line decides allow-listing, "~" lines take
    calls away, an empty assignment starts over."""
    allowed, allow_mode, mdwe, umask = None, None, False, None
    with open(path) as f:
        lines = f.read().splitlines()
    for raw in lines:
        key, _, value = raw.strip().partition("=")
        if key == "SystemCallFilter":
            if value == "":
                allowed, allow_mode = None, None
                continue
            deny = value.startswith("~")
            names = set()
            for item in value.lstrip("~").split():
                names |= expand(item)
            if allow_mode is None:
                allow_mode = not deny
                allowed = set()
            if allow_mode and deny:
                allowed -= names
            elif allow_mode:
                allowed |= names
        elif key == "MemoryDenyWriteExecute":
            mdwe = value in ("yes", "true", "on", "1")
        elif key == "UMask":
            umask = value
    if allow_mode:
        for item in IMPLICIT:
            allowed |= expand(item)
    return (allowed if allow_mode else None), mdwe, umask


@unittest.skipUnless(shutil.which("systemd-analyze"), "systemd-analyze is not installed")
@unittest.skipUnless(os.path.exists(LAUNCHER), "seccomp-launch is not built (libseccomp-dev)")
class UnderTheUnitsFilter(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="varnix-seccomp-")
        cls.allowed, cls.mdwe, cls.umask = unit_filter(UNIT)
        cls.list = os.path.join(cls.dir, "allowed.txt")
        if cls.allowed:
            with open(cls.list, "w") as f:
                f.write("\n".join(sorted(cls.allowed)) + "\n")

    def launch_argv(self):
        argv = [LAUNCHER]
        if self.mdwe:
            argv.append("--deny-write-execute")
        if self.umask:
            argv += ["--umask", self.umask]
        return argv + [self.list, "--"]

    def test_the_filter_is_in_force(self):
        self.assertIsNotNone(self.allowed, "the unit installs no allow list")
        self.assertNotIn("chroot", self.allowed)
        py = sys.executable
        ok = subprocess.run(self.launch_argv() + [py, "-c", "print('ran')"], capture_output=True, text=True)
        self.assertEqual((ok.returncode, ok.stdout), (0, "ran\n"), ok.stderr)
        # A call outside the list kills the process.
        killed = subprocess.run(self.launch_argv() + [py, "-c", "import os; os.chroot('/')"], capture_output=True)
        self.assertEqual(killed.returncode, -signal.SIGSYS)
        if self.mdwe:
            wx = ("import mmap\ntry:\n    mmap.mmap(-1, 4096, prot=mmap.PROT_READ|mmap.PROT_WRITE|mmap.PROT_EXEC)\n"
                  "    print('mapped')\nexcept PermissionError:\n    print('refused')\n")
            r = subprocess.run(self.launch_argv() + [py, "-c", wx], capture_output=True, text=True)
            self.assertEqual(r.stdout, "refused\n", r.stderr)

    def test_service_runs_under_the_filter(self):
        self.assertIsNotNone(self.allowed, "the unit installs no allow list")
        w = worldmod.World(BUILD, self.dir)
        try:
            w.start_zookeeper()
            w.start_kafka()
            w.start_store()
            w.write_settings(loglevel="debug")
            self.run_service(w)
        finally:
            w.stop_all()

    def run_service(self, w):
        binary = SHIPPED or w.tool("reporting/varnix/varnix")
        wrapper = os.path.join(self.dir, "varnix-confined")
        with open(wrapper, "w") as f:
            f.write("#!/bin/sh\nexec " + " ".join(f"'{a}'" for a in self.launch_argv() + [binary]) + "\n")
        os.chmod(wrapper, 0o755)
        if not SHIPPED:
            # LeakSanitizer's exit-time check stops the threads from a helper task that uses
            # ptrace, which the filter (rightly) kills; the parent then waits for it forever.
            # Leaks are the plain end-to-end test's business.
            opts = [o for o in w.env.get("ASAN_OPTIONS", "").split(":") if o and not o.startswith("detect_leaks=")]
            w.env["ASAN_OPTIONS"] = ":".join(opts + ["detect_leaks=0"])
        varnix = w.start_varnix(binary=wrapper, name="varnix-seccomp")
        w.wait_consuming(varnix, 120)
        stream, expected = w.generate(300, seed=23, malformed=0.02)
        w.produce(stream)
        r = w.wait_checked(expected, timeout=180)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

        # The pages below must come from this process, not from another holding the ports.
        self.assertFalse([l for l in varnix.lines if "Unable to Start HTTP server" in l])

        def get(path):
            with urllib.request.urlopen(f"http://127.0.0.1:6060{path}", timeout=60) as resp:
                return resp.status, resp.read()

        status, body = get("/metrics")
        self.assertEqual(status, 200)
        self.assertIn(b"varnix_messages_consumed_total", body)
        # The profiler (timer signals, its private directory) and the timeline.
        status, body = get("/debug/pprof/profile?seconds=1")
        self.assertEqual(status, 200)
        self.assertGreater(len(body), 0)
        self.assertEqual(get("/debug/pprof/trace?seconds=1")[0], 200)
        self.assertEqual(get("/debug/pprof/threads")[0], 200)
        if SHIPPED:
            self.assertEqual(get("/debug/pprof/heap")[0], 200)

        m = varnix.mark()
        varnix.signal(signal.SIGTERM)
        self.assertEqual(varnix.proc.wait(120), 0, "\n".join(varnix.lines[-20:]))
        self.assertIsNotNone(varnix.wait_line(lambda l: 'msg="Exiting from kafka routine"' in l, 1, m))


if __name__ == "__main__":
    unittest.main(verbosity=2)
