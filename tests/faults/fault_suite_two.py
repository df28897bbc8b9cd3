#!/usr/bin/env python3
"""Fault suite with two instances: the checks of fault_suite.py on a topic of 4 partitions that
two varnix processes share as members of the group "varnix" (kafkapartitions "group"), fed a
stream keyed as producers for several partitions key it.

The phases follow one another while the stream flows, without waiting for the instances to catch
up in between: the store answers 503 to everything (a probe that fails switches an instance's
consumption off, which hands its partitions to the other); connections are refused; every bulk
item is answered 429; one instance is killed with SIGKILL and started again (its partitions move
to the other after its session has timed out, and part of them back when it joins again); the
store holds every answer for a minute and one instance is stopped with SIGTERM meanwhile (it must
end within 40 s with status 0; its partitions go to the other) and started again; bulk requests
are answered 503 while a third instance joins (the partitions that move are released past their
deadline with their updates held, and must be fenced); the store stops answering one instance
alone (its requests held unanswered and then dropped, as a network cut would) until its probe
fails and it leaves the group while the other keeps consuming; the topic is re-created (a new
broker under the same store and ZooKeeper, offsets from 0 again, nothing committed) and both
instances start on it; the topic is re-created again, this time with the group's stored positions
put back, so that every partition is beyond its newest offset, and one instance starts alone (it
must raise each partition's generation) while the other joins at once. Then the rest of the
stream.

Every half second the committed offset of each partition is read, and every message below it must
already have its documents in the store; at the end every expected document, every chunk count
and every file's tier corrections are compared with the store. The same figures as the fault
suite's are printed, with the committed offsets per partition.
"""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fault_suite as single  # noqa: E402
from fault_suite import DOWN, SEED, STOP_LIMIT, log  # noqa: E402

EVENTS = int(os.environ.get("VARNIX_FAULT_TWO_EVENTS", "6000"))
NAMES = ("varnix-a", "varnix-b")
JOINER = "varnix-c"  # joins the group in one phase and stays until every instance is stopped


class TwoInstanceFaultSuite(single.FaultSuite):
    PARTITIONS = 4
    EVENTS = EVENTS
    TITLE = "fault suite, two instances"
    WINDOWS = 10
    DEAD_LETTERS = None

    def setUp(self):
        super().setUp()
        self.running = {}  # name -> process

    def start_instance(self, name):
        """Starts one instance with ports of its own; returns once it has been handed partitions
        (the debug line with its position)."""
        self.world.settings(loglevel="debug")
        p = self.world.start_varnix(name=name, ports=True)
        self.running[name] = p
        return p

    def wait_handed(self, *procs):
        for p in procs:
            self.world.wait_consuming(p)
        self.world.settings(loglevel="info")

    def stop_instance(self, name, why):
        status, took = self.running.pop(name).terminate_within(STOP_LIMIT)
        log(f"{name} stopped {why}: status {status} after {took:.1f} s")
        if status is None:
            self.problems.append(f"{name} stopped {why} was still running after {STOP_LIMIT} s (killed)")
        elif status != 0:
            self.problems.append(f"{name} stopped {why} exited with status {status} after {took:.1f} s")

    def generate(self):
        return self.world.generate(self.EVENTS, SEED, malformed=0.02, directories_first=True)

    def start_all(self, stream, expected_path):
        self.world.write_settings(loglevel="debug", partitions="group")
        # A group that has committed nothing would start at the newest message.
        self.world.set_committed(0, "all")
        self.wait_handed(*[self.start_instance(n) for n in NAMES])
        _, placed = self.world.land_directories(stream, expected_path)
        if placed != self.placement.of_line[:len(placed)]:
            raise RuntimeError("the directories were placed elsewhere than the keys' partitioner says")
        return len(placed)

    def stop_all_at_end(self):
        for name in list(self.running):
            self.stop_instance(name, "at the end")

    def phase(self, name, during, must_catch_up=False):
        """A window of the stream; `during` runs 3 s into it. The next phase follows at once:
        the stream keeps the batches full, where a pause would leave each phase's last batch to
        a timed flush."""
        log(name)
        self.producer.window(self.per_window)
        time.sleep(3)
        during()
        self.producer.join()
        log(f"{name}: committed {self.position()}; most messages below the committed offset without "
            f"documents so far: {self.monitor.most_failing}")

    def kill_one_and_restart(self):
        def during():
            p = self.running.pop(NAMES[0])
            p.proc.kill()
            p.stop()
            time.sleep(5)
            self.wait_handed(self.start_instance(NAMES[0]))
        self.phase(f"{NAMES[0]} killed (SIGKILL) and started again", during)

    def stop_one_while_held(self):
        def during():
            self.store.fault("delay", ms=60000)
            time.sleep(5)  # bulk requests and their answers are held by now
            self.stop_instance(NAMES[1], "while the store holds every answer for a minute")
            self.store.fault("clear")
            self.wait_handed(self.start_instance(NAMES[1]))
        self.phase(f"store holds every answer for a minute; {NAMES[1]} stopped meanwhile", during)

    def rebalance_while_bulk_refused(self):
        """Bulk requests are answered 503 (the probe still answers, so every instance keeps
        consuming) while a third instance joins: the partitions that move are released at their
        30-s deadline with their updates still waiting to be sent again. The old owners send
        nothing more of them; what the new owners store once the store takes bulk requests again
        must stand last."""
        def during():
            self.store.fault("bulkstatus", code=503)
            time.sleep(3)
            self.wait_handed(self.start_instance(JOINER))
            time.sleep(35)  # past the release deadline of the partitions that moved
            self.store.fault("clear")
        self.phase(f"bulk requests answered 503 while {JOINER} joins", during)

    def stop_every_instance(self, why):
        """After everything produced so far is committed: a consumer that starts at the newest
        offset would never see what was left."""
        if not self.caught_up(self.producer.sent):
            self.lagging.append(f"{why} (before the stops)")
        for name in list(self.running):
            self.stop_instance(name, why)

    def new_topic(self):
        """The topic deleted and created again, as a new broker under the same store and
        ZooKeeper: offsets start again from 0, far below the chunk versions stored before, and
        the group has nothing committed there."""
        with self.monitor.lock:
            self.world.kafka_proc.stop()
            self.world.start_kafka(partitions=self.PARTITIONS)
            self.world.write_settings(loglevel="debug", partitions="group")
            self.placement = single.Placement(self.lines, self.PARTITIONS, first=self.producer.sent)
            self.producer.placement = self.placement
            self.monitor.new_topic(self.placement)

    def topic_recreated_positions_kept(self):
        """The topic re-created while the group's stored positions survived (offsets kept
        elsewhere and put back): every partition's position is beyond its newest offset. The
        instance that starts first must raise each partition's generation before its first
        event; the other, joining at once, must take the raised generations of the partitions
        that move to it."""
        name = "topic re-created with the stored positions kept: beyond the newest offsets"
        log(name)
        self.stop_every_instance("before the topic is re-created")
        old_ends = self.monitor.committed_all()
        self.new_topic()
        for p, end in enumerate(old_ends):
            self.world.set_committed(end, partition=p)
        log(f"stored positions {old_ends} put back on the new topic")
        first = self.start_instance(NAMES[0])
        self.wait_handed(first)
        i = first.wait_line(lambda l: "beyond its newest offset" in l, 15)
        log(f"{NAMES[0]} said: " + (first.lines[i][:200] if i is not None else "nothing about the position"))
        if i is None:
            self.problems.append(f"{name}: {NAMES[0]} did not tell that a partition was beyond its newest offset")
        self.wait_handed(self.start_instance(NAMES[1]))
        self.phase(name + ": the next window", lambda: None)

    def one_instance_cut_from_store(self):
        """The store stops answering one instance alone: its requests are held unanswered and
        never reach the store, as a network cut between that instance and the cluster would hold
        them. Its probe fails, it switches consumption off and its partitions go to the other,
        which keeps consuming; nothing it still held may land afterwards. When the cut ends its
        probe succeeds again and it joins again."""
        def during():
            p = self.running[NAMES[0]]
            m = p.mark()
            self.store.fault("isolate", pid=p.proc.pid)
            i = p.wait_line(lambda l: DOWN in l, 180, m)
            if i is None:
                self.problems.append(f"{NAMES[0]} cut from the store: its probe did not fail within 3 minutes")
            # Its consumer is closing now, its partitions fenced: when the cut ends, whatever it
            # still holds for them must not be sent (the held requests are dropped unanswered,
            # and a retry of them would be an old owner's update landing after the new owner's).
            time.sleep(5)
            self.world.settings(loglevel="debug")
            m = p.mark()
            self.store.fault("clear")
            try:
                self.world.wait_consuming(p, start=m)
            except RuntimeError:
                self.problems.append(f"{NAMES[0]} did not consume again after the cut ended")
            self.world.settings(loglevel="info")
        self.phase(f"the store stops answering {NAMES[0]} alone until its probe fails", during)

    def topic_recreated(self):
        """The topic re-created again, this time with nothing committed (what a broker does:
        deleting a topic deletes its group's offsets). Every chunk event of the new topic must
        count."""
        name = "topic re-created: nothing committed, offsets from 0 again"
        log(name)
        self.stop_every_instance("before the topic is re-created")
        self.new_topic()
        # Nothing committed: each instance starts at the newest offset, 0, before anything is produced.
        self.wait_handed(*[self.start_instance(n) for n in NAMES])
        self.phase(name + ": the next window", lambda: None)

    def run_phases(self):
        self.simple_fault("store answers 503 to everything",
                          lambda: self.store.fault("status", code=503), lambda: self.store.fault("clear"), 10)
        self.simple_fault("connections refused",
                          lambda: self.store.fault("refuse"), lambda: self.store.fault("accept"), 10)
        self.simple_fault("every bulk item answered 429",
                          lambda: self.store.fault("items", code=429), lambda: self.store.fault("clear"), 8)
        self.kill_one_and_restart()
        self.stop_one_while_held()
        self.rebalance_while_bulk_refused()
        self.one_instance_cut_from_store()
        self.topic_recreated()
        self.topic_recreated_positions_kept()
        self.rest_of_stream()


if __name__ == "__main__":
    unittest.main(verbosity=2)
