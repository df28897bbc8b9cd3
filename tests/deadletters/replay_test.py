#!/usr/bin/env python3
"""Refused messages put back: varnix with a dead-letter topic while the stand-in refuses every
bulk item with 400 (a mapping conflict). Each job run is written to the dead-letter topic and
committed past only once there; after the cause is gone, `varnix-deadletters replay` sends the
records back to "ReportingEvents", varnix handles them like any message and their documents
arrive; a second replay sends nothing.
"""

import json
import os
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "faults"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "scripts"))
import world as worldmod  # noqa: E402
from fault_suite import Store  # noqa: E402

BUILD = os.path.abspath(os.environ.get("VARNIX_BUILD_DIR", os.path.join(worldmod.TOP, "build-asan")))
TOPIC = "varnix-dead-letters"


def job_run(i):
    return json.dumps({"ID": 5000 + i, "Instance": 1, "ClTierID": 2, "StartTime": "2024-03-05T02:57:00.5-05:00",
                       "Status": "Running", "ErrorDetails": "", "TriggerSource": "manual", "StopSource": "",
                       "FilesMigrated": i, "DataSize": 1000 + i, "FilesDeleted": 0, "DataSizeDeleted": 0,
                       "LastUpdateTime": "2024-03-05T08:07:00Z", "EstimatedSpace": 1, "EstimateForRecall": 1,
                       "PolicyID": 43}, separators=(",", ":"))


def until(pred, timeout, what):
    deadline = time.time() + timeout
    while time.time() < deadline:
        got = pred()
        if got:
            return got
        time.sleep(1)
    raise AssertionError(f"{what}: not within {timeout} s")


class ReplayTest(unittest.TestCase):
    def setUp(self):
        self.world = w = worldmod.World(BUILD, tempfile.mkdtemp(prefix="varnix-replay-"))
        self.addCleanup(w.stop_all)
        w.start_zookeeper()
        w.start_kafka(topics=(TOPIC,))
        w.start_store(control=True)
        self.store = Store(w.store_control)
        w.write_settings(loglevel="debug")
        w.settings(deadlettertopic=TOPIC)
        self.varnix = w.start_varnix(ports=True)
        w.wait_consuming(self.varnix)
        w.settings(loglevel="info")

    def tool(self, *args):
        return subprocess.run([self.world.tool("tools/deadletters/varnix-deadletters"), *args,
                               "--brokers", self.world.kafka, "--topic", TOPIC],
                              capture_output=True, text=True)

    def test_refused_job_runs_are_replayed_and_arrive(self):
        lines = [job_run(i) for i in range(6)]
        ids = [("reporting_jobinfo", str(json.loads(line)["ID"])) for line in lines]
        self.store.fault("items400", share=1)  # every bulk item refused for good
        subprocess.run(["kcat", "-P", "-b", self.world.kafka, "-t", "ReportingEvents", "-p", "0"],
                       input="".join(l + "\n" for l in lines), text=True, check=True)

        # Each is in the topic once, with its reason, before the commit passes it.
        records = until(lambda: (lambda r: r if len(r) >= len(lines) else None)(self.world.dead_letters(TOPIC)),
                        120, "every refused job run in the dead-letter topic")
        until(lambda: self.world.committed()[0] == len(lines), 60, "the commit past the refused messages")
        self.assertEqual(sorted(r["value"] for r in records), sorted(lines))
        for r in records:
            self.assertEqual(r["headers"]["varnix.reason"], "item_refused")
            self.assertEqual(r["headers"]["varnix.error.type"], "mapper_parsing_exception")
            self.assertEqual(r["headers"]["varnix.index"], "reporting_jobinfo")
            self.assertEqual(lines[int(r["headers"]["varnix.source.offset"])], r["value"])
        self.assertEqual(self.store.docs(ids), [None] * len(ids))

        # The cause mended: replayed, handled like any message, and stored.
        self.store.fault("clear")
        dry = self.tool("replay", "--dry-run")
        self.assertEqual(dry.returncode, 0, dry.stderr)
        self.assertEqual(self.world.placements()[-1][1], len(lines) - 1, "a dry run sends nothing")
        r = self.tool("replay")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(f"replayed {len(lines)} records", r.stdout + r.stderr)
        until(lambda: None not in self.store.docs(ids), 120, "the replayed job runs' documents")
        until(lambda: self.world.committed()[0] == 2 * len(lines), 60, "the commit past the replayed messages")
        self.assertEqual(len(self.world.dead_letters(TOPIC)), len(lines), "nothing refused the second time")

        # The tool's group passed them: a second replay sends nothing.
        again = self.tool("replay")
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertIn("replayed 0 records", again.stdout + again.stderr)
        self.assertEqual(len(self.world.placements()), 2 * len(lines))


if __name__ == "__main__":
    unittest.main(verbosity=2)
