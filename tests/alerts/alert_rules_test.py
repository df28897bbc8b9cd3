#!/usr/bin/env python3
"""The alerting rules shipped in deploy/prometheus, checked with promtool (Debian's prometheus
package): the file is valid, every alert has a severity and its texts, and each alert fires on
the series it watches (and stays quiet on near misses), with its texts rendered from the labels.

    python3 tests/alerts/alert_rules_test.py deploy/prometheus/varnix-rules.yml
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import yaml

RULES = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else os.path.join(
    os.path.dirname(__file__), "../../deploy/prometheus/varnix-rules.yml")
SEVERITIES = ("critical", "warning", "info")
TEXTS = ("summary", "description", "runbook")
INSTANCE = {"job": "varnix", "instance": "host1:6060"}


def load_alerts():
    with open(RULES) as f:
        doc = yaml.safe_load(f)
    return {r["alert"]: r for g in doc["groups"] for r in g["rules"] if "alert" in r}


def render(template, labels, value):
    """The annotation as Prometheus renders it; the rules use only $labels.NAME and $value."""
    def one(m):
        expr = m.group(1).strip()
        if expr == "$value":
            return value
        name = re.fullmatch(r"\$labels\.(\w+)", expr)
        if not name:
            raise ValueError(f"template the test cannot render: {{{{ {expr} }}}}")
        return labels.get(name.group(1), "")
    return re.sub(r"\{\{(.*?)\}\}", one, template)


def series(name, values, **labels):
    labels = {**INSTANCE, **labels}
    inside = ", ".join(f'{k}="{v}"' for k, v in labels.items())
    return {"series": f"{name}{{{inside}}}", "values": values}


# Per case: the alert, the input series (one sample a minute), when it is evaluated, and the
# labels of each alert expected to fire then (empty: none), with the value $value renders to.
# Near misses sit beside each alert's firing case.
CASES = [
    ("process gone for 3 minutes", "VarnixDown", [series("up", "1 1 0x4")], "5m",
     [({**INSTANCE}, "0")]),
    ("down for a minute only", "VarnixDown", [series("up", "1x3 0 0")], "5m", []),
    ("consumption off for 6 minutes", "VarnixNotConsuming",
     [series("varnix_consumer_consuming", "1 0x6")], "7m", [({**INSTANCE}, "0")]),
    ("consumption off for 2 minutes", "VarnixNotConsuming",
     [series("varnix_consumer_consuming", "1x4 0x2")], "6m", []),
    ("bulk requests held with 403", "VarnixBulkHeld",
     [series("varnix_bulk_requests_held_total", "1+1x12", batcher="file", status="403")], "12m",
     [({**INSTANCE, "batcher": "file", "status": "403"}, "10")]),
    ("held once long ago", "VarnixBulkHeld",
     [series("varnix_bulk_requests_held_total", "1x30", batcher="file", status="403")], "25m", []),
    ("updates dropped", "VarnixDroppedUpdates",
     [series("varnix_bulk_pairs_dropped_total", "0 0 500 500x10", batcher="tier")], "5m",
     [({**INSTANCE, "batcher": "tier"}, "500")]),
    ("lag over 1000 and growing for 15 minutes", "VarnixLagGrowing",
     [series("varnix_consumer_lag_messages", "1100+50x40")], "35m", [({**INSTANCE}, "2850")]),
    ("lag growing but small", "VarnixLagGrowing",
     [series("varnix_consumer_lag_messages", "100+10x40")], "35m", []),
    ("lag growing for 10 minutes only", "VarnixLagGrowing",
     [series("varnix_consumer_lag_messages", "1100x20 1100+50x10")], "30m", []),
    ("lag large but shrinking", "VarnixLagGrowing",
     [series("varnix_consumer_lag_messages", "90000-100x40")], "35m", []),
    ("a message pending for 20 minutes", "VarnixCommitStalled",
     [series("varnix_oldest_pending_message_age_seconds", "0+60x20", partition="0")], "20m",
     [({**INSTANCE, "partition": "0"}, "1200")]),
    ("a message pending for 9 minutes at most", "VarnixCommitStalled",
     [series("varnix_oldest_pending_message_age_seconds", "0+60x9 0x11", partition="0")], "20m",
     []),
    ("messages delivered as they come", "VarnixCommitStalled",
     [series("varnix_oldest_pending_message_age_seconds", "1x30", partition="0")], "30m", []),
    ("a few minutes of retryable requests", "VarnixBulkFailing",
     [series("varnix_bulk_requests_total", "0x10 1 2 2x20", batcher="file", outcome="retryable")],
     "15m", []),
    ("retryable bulk requests for 10 minutes", "VarnixBulkFailing",
     [series("varnix_bulk_requests_total", "0+2x30", batcher="file", outcome="retryable"),
      series("varnix_bulk_requests_total", "0+60x30", batcher="file", outcome="ok"),
      series("varnix_bulk_requests_total", "0+60x30", batcher="tier", outcome="ok")], "25m",
     [({**INSTANCE, "batcher": "file"}, "0.03333333333333333")]),
    ("only ok bulk requests", "VarnixBulkFailing",
     [series("varnix_bulk_requests_total", "0+60x30", batcher="file", outcome="ok")], "25m", []),
    ("updates queued again for 30 minutes", "VarnixRequeues",
     [series("varnix_bulk_pairs_requeued_total", "0+6x60", batcher="file")], "50m",
     [({**INSTANCE, "batcher": "file"}, "0.1")]),
    ("updates queued again for 20 minutes", "VarnixRequeues",
     [series("varnix_bulk_pairs_requeued_total", "0+6x20", batcher="file")], "20m", []),
    ("dead letters failing for 15 minutes", "VarnixDeadLettersFailing",
     [series("varnix_dead_letter_failures_total", "0x5 0+1x30")], "25m", [({**INSTANCE}, "10")]),
    ("dead letters failing for 5 minutes only", "VarnixDeadLettersFailing",
     [series("varnix_dead_letter_failures_total", "0x10 1 2 3 4 5 5x20")], "17m", []),
    ("dead letters failed long ago, written since", "VarnixDeadLettersFailing",
     [series("varnix_dead_letter_failures_total", "0x5 1+1x10 11x30")], "40m", []),
    ("no ZooKeeper session for 6 minutes", "VarnixZooKeeperDown",
     [series("varnix_zookeeper_session_state", "1 0x8", state="connected"),
      series("varnix_zookeeper_session_state", "0 1x8", state="connecting")], "8m",
     [({**INSTANCE, "state": "connected"}, "0")]),
    ("no session for 2 minutes", "VarnixZooKeeperDown",
     [series("varnix_zookeeper_session_state", "1x5 0x2", state="connected")], "7m", []),
    ("refused messages", "VarnixRefusedMessages",
     [series("varnix_messages_refused_total", "0 0 3 3x20", reason="decode")], "10m",
     [({**INSTANCE, "reason": "decode"}, "3")]),
    ("messages dead-lettered", "VarnixMessagesDeadLettered",
     [series("varnix_dead_letters_total", "0 0 3 3x20", reason="item_refused"),
      series("varnix_dead_letters_total", "0x22", reason="decode")], "10m",
     [({**INSTANCE, "reason": "item_refused"}, "3")]),
    ("messages dead-lettered over an hour ago", "VarnixMessagesDeadLettered",
     [series("varnix_dead_letters_total", "0 3 3x90", reason="item_refused")], "80m", []),
]


class AlertRulesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.promtool = shutil.which("promtool")
        if not cls.promtool:
            raise RuntimeError("promtool is missing: scripts/deps.sh installs Debian's prometheus package")
        cls.alerts = load_alerts()

    def test_promtool_accepts_the_file(self):
        r = subprocess.run([self.promtool, "check", "rules", RULES], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_every_alert_has_a_severity_and_its_texts(self):
        self.assertTrue(self.alerts, "no alerting rules")
        for name, rule in self.alerts.items():
            with self.subTest(alert=name):
                self.assertIn(rule.get("labels", {}).get("severity"), SEVERITIES)
                for text in TEXTS:
                    self.assertTrue(rule.get("annotations", {}).get(text, "").strip(), f"no {text}")

    def test_every_alert_has_a_firing_case(self):
        fired = {alert for _, alert, _, _, want in CASES if want}
        self.assertEqual(set(self.alerts) - fired, set(), "alerts no case makes fire")

    def test_alerts_fire_on_their_series_only(self):
        tests = []
        for title, alert, inputs, at, want in CASES:
            rule = self.alerts[alert]
            exp = []
            for labels, value in want:
                exp.append({"exp_labels": {**labels, **rule.get("labels", {})},
                            "exp_annotations": {k: render(v, labels, value)
                                                for k, v in rule.get("annotations", {}).items()}})
            tests.append({"name": title, "interval": "1m", "input_series": inputs,
                          "alert_rule_test": [{"eval_time": at, "alertname": alert, "exp_alerts": exp}]})
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "rules_test.yml")
            with open(path, "w") as f:
                yaml.safe_dump({"rule_files": [RULES], "evaluation_interval": "1m", "tests": tests}, f,
                               sort_keys=False)
            r = subprocess.run([self.promtool, "test", "rules", path], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
