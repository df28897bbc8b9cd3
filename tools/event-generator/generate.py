#!/usr/bin/env python3
"""Event generator for local runs, benchmarks and end-to-end tests.

Writes a seeded, realistic stream of ReportingEvents messages (one JSON message per line, as
`kcat -P` produces them) and, beside it, the documents the stream must leave in the search
store. The expected documents are computed by a small model of the merge rules written here,
independently of the service's own code.

Kinds of message: directory and file metadata (a directory tree), uploads (a file event with
its chunk list plus one chunk event per chunk), deletes, recalls (with chunk downloads), and
job runs with their states. A share of malformed messages (not JSON, wrong types, empty ids,
no known record) must be rejected by the service without disturbing the rest.

Every per-file document's "isdelete" and "up_progress" are expected as true or false (a stored
document without the key counts as false). Besides the events, the service writes them through
its tier corrections: after each upsert of a per-file document it looks at the document as
stored and, where the rules call for it, writes one correction. The model replays those rules
after every upsert, in stream order. A correction is written a little later than the upsert
that called for it, so the stream never lets a later event of the same file depend on whether
that correction has landed yet: a file deleted or recalled before its upload is never uploaded
afterwards (the one case where the order of a correction and a later upsert decides the result).

With --directories-first the directories come first, all of them at the top of the tree, and the
rest of the stream follows. A stream for a topic of several partitions needs this: its producer
keys every metadata event by its own id, so a directory lands in one partition and the files in
it in others, and the service joins a file's path from its directory's document as stored (a
directory at the top has no parent to wait for). Such a stream is produced in two steps: its
first "directories_first" messages (the count is in the expected documents), then, once their
documents are stored, the rest.
"""

import argparse
import calendar
import json
import random
import sys
import time

KINDS = ("dir", "file", "upload", "delete", "recall", "job")
DEFAULT_MIX = "dir=1,file=3,upload=4,delete=1,recall=1,job=1"


def parse_mix(text):
    mix = {}
    for part in text.split(","):
        name, _, weight = part.partition("=")
        name = name.strip()
        if name not in KINDS:
            raise SystemExit(f"unknown kind in --mix: {name!r} (kinds: {', '.join(KINDS)})")
        mix[name] = float(weight)
    return mix


def clean_path(p):
    """Lexical path cleaning: one slash between elements, '.' dropped, '..' resolved."""
    if p == "":
        return "."
    rooted = p.startswith("/")
    out = []
    for elem in p.split("/"):
        if elem in ("", "."):
            continue
        if elem == "..":
            if out and out[-1] != "..":
                out.pop()
            elif not rooted:
                out.append("..")
            continue
        out.append(elem)
    s = "/".join(out)
    if rooted:
        return "/" + s
    return s if s else "."


def join_path(parent, name):
    parts = [x for x in (parent, name) if x != ""]
    if not parts:
        return ""
    return clean_path("/".join(parts))


def time_text(epoch):
    return time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(epoch))


def rfc3339(epoch, offset_minutes, frac=""):
    t = time.gmtime(epoch + offset_minutes * 60)
    base = time.strftime("%Y-%m-%dT%H:%M:%S", t) + frac
    if offset_minutes == 0:
        return base + "Z"
    sign = "+" if offset_minutes > 0 else "-"
    m = abs(offset_minutes)
    return f"{base}{sign}{m // 60:02d}:{m % 60:02d}"


ZERO_TIME = "0001-01-01T00:00:00Z"


TIER_KEYS = ("isdelete", "up_progress")


def tier_correction(doc):
    """The correction the service writes after an upsert whose answer shows `doc` as stored:
    (rule number, key, value), or None. Absent keys count as zero."""
    upload_known = bool(doc.get("uptimestamp")) and bool(doc.get("size")) and bool(doc.get("tierid"))
    path_known = bool(doc.get("fullpath"))
    deleted = bool(doc.get("isdelete"))
    in_progress = bool(doc.get("up_progress"))
    if upload_known != path_known and (doc.get("downtimestamp") or deleted) and not in_progress:
        return (1, "up_progress", True)
    if upload_known and path_known:
        if not doc.get("downtimestamp") and not deleted and in_progress:
            return (2, "up_progress", False)
        if not in_progress and deleted and doc.get("job_id", 0) != doc.get("down_job_id", 0):
            return (3, "isdelete", False)
    return None


class Model:
    """What the store must hold after the stream, by the service's merge rules."""

    def __init__(self):
        self.fileinfo = {}
        self.jobinfo = {}
        self.cache = {}
        self.parents = {}
        self.chunks = {}  # (kind, chunkid) -> record
        self.corrections = {1: 0, 2: 0, 3: 0}  # tier corrections written, per rule

    def merge_file(self, fid, partial):
        """One upsert of a partial per-file document, then the tier correction its answer calls
        for, written before the next event of the file. Returns the correction's rule or None."""
        doc = self.fileinfo.setdefault(fid, {})
        for k, v in partial.items():
            if v in ("", 0, False, None):
                continue  # zero values are left out of every partial document
            doc[k] = v
        fix = tier_correction(doc)
        if fix is None:
            return None
        rule, key, value = fix
        doc[key] = value  # the corrections write false literally
        self.corrections[rule] += 1
        return rule

    def fileinfo_expected(self):
        """The per-file documents with both tier keys as plain bools."""
        out = {}
        for fid, doc in self.fileinfo.items():
            out[fid] = dict(doc)
            for k in TIER_KEYS:
                out[fid][k] = bool(doc.get(k, False))
        return out

    def chunk(self, ev):
        kind = "chunkUp" if ev["isupload"] else "chunkDown"
        key = (kind, ev["chunkid"])
        rec = self.chunks.get(key)
        if rec is None and isinstance(self.cache.get(ev["chunkid"]), dict) and "ChunkInfo" in self.cache[ev["chunkid"]]:
            # Not in this kind's memory: the lookup falls back to the stored document of that id,
            # whichever kind wrote it last, and continues its count.
            rec = self.cache[ev["chunkid"]]
        if rec is None:
            rec = {"ChunkInfo": dict(ev), "AccessCount": 1, "Type": kind}
        else:
            rec = dict(rec, AccessCount=rec["AccessCount"] + 1, Type=kind)
        self.chunks[key] = rec
        self.cache[ev["chunkid"]] = rec

    def metadata(self, fid, parent, name, isfile):
        parent_path = "" if parent == "root" else self.parents.get(parent, "")
        full = join_path(parent_path, name)
        if isfile:
            self.merge_file(fid, {"fullpath": full})
        else:
            self.parents[fid] = full
            self.cache[fid] = {"FullPath": full, "Type": "parent"}


def chunk_event(cid, obj, target, tname, bucket, size, up, ts):
    return {
        "chunkid": cid, "objectid": obj, "targetid": target, "targetname": tname,
        "bucketname": bucket, "size": size, "usecount": 1, "isupload": up, "timestamp": ts,
    }


class Pool:
    """Ids to draw from at random; adding and removing one takes constant time."""

    def __init__(self):
        self.items = []
        self.where = {}

    def add(self, x):
        if x not in self.where:
            self.where[x] = len(self.items)
            self.items.append(x)

    def discard(self, x):
        i = self.where.pop(x, None)
        if i is None:
            return
        last = self.items.pop()
        if i < len(self.items):
            self.items[i] = last
            self.where[last] = i

    def choice(self, rng):
        return rng.choice(self.items)

    def __len__(self):
        return len(self.items)


def generate(seed, count, mix, malformed_share, directories_first=False):
    rng = random.Random(seed)
    model = Model()
    messages = []
    malformed = 0
    dirs = []  # (id, path known)
    files = {}  # id -> {"chunks": [...], "target": (...)}
    known = Pool()     # every file id seen so far
    pending = Pool()   # files with a path and no upload yet, nor a delete or recall
    uploaded = Pool()  # files uploaded
    runs = {}
    base = calendar.timegm((2024, 3, 5, 8, 0, 0))
    clock = [base]
    seq = [0]

    def nid(prefix):
        seq[0] += 1
        return f"{prefix}-{seed}-{seq[0]:06d}"

    def tick():
        clock[0] += rng.randint(1, 90)
        return clock[0]

    def emit(msg):
        messages.append(json.dumps(msg, separators=(",", ":")))

    def new_dir(parent):
        did = nid("dir")
        name = rng.choice(["data", "logs", "projects", "archive", "media", "tmp"]) + str(seq[0])
        if rng.random() < 0.1:
            name = f"x/../{name}"
        emit({"fileid": did, "parentid": parent, "name": name, "meta_job_id": rng.randint(1, 99), "isfile": False})
        model.metadata(did, parent, name, False)
        dirs.append(did)

    kinds = [k for k in KINDS if mix.get(k, 0) > 0]
    if directories_first:
        # The share of directories the mix asks for, at least one, made before anything else.
        share = mix.get("dir", 0) / sum(mix.values())
        for _ in range(min(count, max(1, round(count * share)))):
            new_dir("root")
        kinds = [k for k in kinds if k != "dir"]
    leading = len(messages)
    weights = [mix[k] for k in kinds]
    while len(messages) < count:
        if malformed_share > 0 and rng.random() < malformed_share:
            messages.append(rng.choice([
                "this is not json",
                '{"file_id":"bad-1","targetid":"seven"}',
                '{"file_id":"","is_upload":true,"file_size":10}',
                '{"chunkid":"","isupload":true}',
                '{"fileid":"","parentid":"root","name":"x","isfile":true}',
                '{"ID":-4}',
                '[1,2,3]',
                '{"no_known_key":1}',
            ]))
            malformed += 1
            continue
        kind = rng.choices(kinds, weights)[0]
        if kind == "dir" or (kind == "file" and not dirs):
            new_dir("root" if not dirs or rng.random() < 0.3 else rng.choice(dirs))
        elif kind == "file":
            fid = nid("file")
            parent = rng.choice(dirs)
            name = f"report{seq[0]}.{rng.choice(['txt', 'csv', 'bin', 'tar.gz'])}"
            emit({"fileid": fid, "parentid": parent, "name": name, "meta_job_id": 0, "isfile": True})
            model.metadata(fid, parent, name, True)
            files.setdefault(fid, {"chunks": []})
            known.add(fid)
            pending.add(fid)
        elif kind == "upload":
            fid = pending.choice(rng) if pending and rng.random() < 0.7 else nid("file")
            pending.discard(fid)
            known.add(fid)
            uploaded.add(fid)
            st = files.setdefault(fid, {"chunks": []})
            target = rng.randint(1, 4)
            tname, bucket = f"target{target}", f"bucket-{target}"
            nchunks = rng.randint(1, 4)
            chunks = [{"chunkid": nid("chunk"), "offset": i * 4194304} for i in range(nchunks)]
            st["chunks"] = [c["chunkid"] for c in chunks]
            st["target"] = (target, tname, bucket)
            job = rng.randint(100, 999)
            t = tick()
            size = rng.randint(1, 10**10)
            ev = {
                "file_id": fid, "chunkids": chunks, "tier_id": rng.randint(1, 3), "target_id": target,
                "agentname": f"agent{rng.randint(1, 5)}", "vol_name": f"vol{rng.randint(1, 3)}",
                "target_name": tname, "bucket_name": bucket, "file_size": size, "file_job_id": job,
                "jobstarttime": time_text(t - 60), "jobendtime": time_text(t + 60),
                "is_upload": True, "is_delete": rng.random() < 0.1, "time_stamp": time_text(t),
            }
            for c in chunks:
                if len(messages) >= count - 1:
                    break
                cev = chunk_event(c["chunkid"], "obj-" + c["chunkid"], target, tname, bucket, 4194304, True, time_text(t))
                emit(cev)
                model.chunk(cev)
            emit(ev)
            model.merge_file(fid, {
                "fileid": fid, "targetid": ev["target_id"], "targetname": tname, "bucketname": bucket,
                "tierid": ev["tier_id"], "agentname": ev["agentname"], "vol_name": ev["vol_name"],
                "job_id": job, "jobstarttime": ev["jobstarttime"], "jobendtime": ev["jobendtime"],
                "size": size, "uptimestamp": calendar.timegm(time.strptime(ev["time_stamp"], "%Y-%m-%d %H:%M:%S")),
            })
        elif kind in ("delete", "recall"):
            if not known:
                continue
            # Most deletes remove an uploaded file (by a job other than the upload's): the tier
            # corrections such a delete calls for are then part of the stream.
            if kind == "delete" and uploaded and rng.random() < 0.7:
                fid = uploaded.choice(rng)
            else:
                fid = known.choice(rng)
            # Not uploaded afterwards: whether the correction this delete or recall calls for
            # lands before that upload's answer would decide the file's final tier keys.
            pending.discard(fid)
            st = files[fid]
            job = rng.randint(1000, 1999)
            t = tick()
            if kind == "recall" and st.get("chunks"):
                target, tname, bucket = st["target"]
                for cid in st["chunks"]:
                    if len(messages) >= count - 1:
                        break
                    cev = chunk_event(cid, "obj-" + cid, target, tname, bucket, 4194304, False, time_text(t))
                    emit(cev)
                    model.chunk(cev)
            emit({"file_id": fid, "file_job_id": job, "is_upload": False, "is_delete": kind == "delete", "time_stamp": time_text(t)})
            partial = {"down_job_id": job, "isdelete": kind == "delete", "downtimestamp": t}
            model.merge_file(fid, partial)
        elif kind == "job":
            rid = rng.choice(list(runs)) if runs and rng.random() < 0.5 else rng.randint(0, 10**6)
            t = tick()
            state = rng.choice(["Running", "Completed", "Failed", "Stopped"])
            off = rng.choice([0, 120, -300, 330])
            rec = {
                "ID": rid, "Instance": rng.randint(0, 4), "ClTierID": rng.randint(1, 3),
                "StartTime": rfc3339(t - 600, off, rng.choice(["", ".5", ".123456789"])),
                "EndTime": ZERO_TIME if state == "Running" else rfc3339(t, off),
                "Status": state, "ErrorDetails": "disk quota exceeded" if state == "Failed" else "",
                "TriggerSource": rng.choice(["schedule", "manual"]), "StopSource": "" if state != "Stopped" else "user",
                "FilesMigrated": rng.randint(0, 10**6), "DataSize": rng.randint(0, 10**12),
                "FilesDeleted": rng.randint(0, 1000), "DataSizeDeleted": rng.randint(0, 10**9),
                "LastUpdateTime": rfc3339(t, 0), "EstimatedSpace": rng.randint(0, 10**12),
                "EstimateForRecall": rng.randint(0, 255), "PolicyID": rng.randint(1, 50),
            }
            msg = dict(rec)
            if rec["EndTime"] == ZERO_TIME:
                del msg["EndTime"]  # absent: the zero time is written back
            runs[rid] = rec
            emit(msg)
            model.jobinfo[str(rid)] = rec
    return messages, model, malformed, leading


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--events", type=int, default=1000, help="number of messages")
    ap.add_argument("--mix", default=DEFAULT_MIX, help="weights per kind, e.g. " + DEFAULT_MIX)
    ap.add_argument("--malformed", type=float, default=0.0, help="share of malformed messages (0..1)")
    ap.add_argument("--directories-first", action="store_true",
                    help="all directories first, at the top of the tree (a stream for several partitions)")
    ap.add_argument("--out", required=True, help="file for the messages, one per line")
    ap.add_argument("--expected", required=True, help="file for the expected documents (JSON)")
    args = ap.parse_args()
    messages, model, malformed, leading = generate(args.seed, args.events, parse_mix(args.mix), args.malformed,
                                                   args.directories_first)
    with open(args.out, "w") as f:
        for m in messages:
            f.write(m + "\n")
    expected = {
        "messages": len(messages),
        "malformed": malformed,
        "directories_first": leading,
        "ignored_fileinfo_keys": [],
        "tier_keys": list(TIER_KEYS),
        "tier_corrections": {f"rule{r}": n for r, n in model.corrections.items()},
        "reporting_fileinfo": model.fileinfo_expected(),
        "reporting_jobinfo": model.jobinfo,
        "reporting_cache": model.cache,
    }
    with open(args.expected, "w") as f:
        json.dump(expected, f, indent=1, sort_keys=True)
    print(f"{len(messages)} messages ({malformed} malformed), "
          f"{len(model.fileinfo)} file, {len(model.jobinfo)} job-run and {len(model.cache)} cache documents expected; "
          f"tier corrections per rule: {model.corrections}",
          file=sys.stderr)


if __name__ == "__main__":
    main()
