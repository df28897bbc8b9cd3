#!/usr/bin/env python3
"""Checks the documents in the search store against what generate.py expected.

Exit status 0 when every expected document is there with the expected values; otherwise the
differences are printed (at most --show of them) and the status is 1. The per-file tier keys
("isdelete", "up_progress") are expected as bools; a stored document without one holds false.
"""

import argparse
import json
import ssl
import sys
import urllib.error
import urllib.parse
import urllib.request


def opener(args):
    if not args.url.startswith("https"):
        return lambda req: urllib.request.urlopen(req, timeout=30)
    ctx = ssl.create_default_context(cafile=args.ca)
    ctx.load_cert_chain(args.cert, args.key)
    return lambda req: urllib.request.urlopen(req, timeout=30, context=ctx)


def get_doc(open_, base, index, doc_id):
    url = f"{base}/{index}/_doc/{urllib.parse.quote(doc_id, safe='')}"
    try:
        with open_(urllib.request.Request(url)) as r:
            body = json.load(r)
    except urllib.error.HTTPError as e:
        if e.code == 404:
            return None
        raise
    return body.get("_source") if body.get("found") else None


def count(open_, base, index):
    try:
        with open_(urllib.request.Request(f"{base}/{index}/_count")) as r:
            return json.load(r).get("count", 0)
    except urllib.error.HTTPError:
        return 0


def compare(index, doc_id, want, got, ignored, recount, bool_keys=()):
    problems = []
    if got is None:
        return [f"{index}/{doc_id}: missing"]
    for k, v in want.items():
        if k == "AccessCount" and recount and isinstance(got.get(k), int) and got[k] >= v:
            continue
        if k in bool_keys:
            if got.get(k, False) is not v:
                problems.append(f"{index}/{doc_id}: {k} is {json.dumps(got.get(k))}, expected {json.dumps(v)}")
            continue
        if got.get(k) != v:
            problems.append(f"{index}/{doc_id}: {k} is {json.dumps(got.get(k))}, expected {json.dumps(v)}")
    for k in got:
        if k not in want and k not in ignored:
            problems.append(f"{index}/{doc_id}: unexpected key {k}")
    return problems


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--expected", required=True)
    ap.add_argument("--url", required=True, help="search store base URL, e.g. https://127.0.0.1:9200")
    ap.add_argument("--ca")
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--recount", action="store_true",
                    help="accept higher chunk counts (messages delivered again after a consumer restart)")
    ap.add_argument("--show", type=int, default=20)
    ap.add_argument("--report", action="store_true", help="print a short report of what landed")
    args = ap.parse_args()
    exp = json.load(open(args.expected))
    open_ = opener(args)
    base = args.url.rstrip("/")
    problems = []
    for index in ("reporting_fileinfo", "reporting_jobinfo", "reporting_cache"):
        ignored = exp["ignored_fileinfo_keys"] if index == "reporting_fileinfo" else []
        bool_keys = exp.get("tier_keys", []) if index == "reporting_fileinfo" else []
        for doc_id, want in exp[index].items():
            problems += compare(index, doc_id, want, get_doc(open_, base, index, doc_id), ignored, args.recount,
                                bool_keys)
    if args.report:
        print("documents per index:")
        for index in ("reporting_fileinfo", "reporting_jobinfo", "reporting_cache"):
            print(f"  {index}: {count(open_, base, index)} (expected {len(exp[index])})")
        with_path = [(k, v) for k, v in exp["reporting_fileinfo"].items() if "/" in v.get("fullpath", "")]
        if with_path:
            doc_id = with_path[0][0]
            print(f"one per-file document ({doc_id}):")
            print("  " + json.dumps(get_doc(open_, base, "reporting_fileinfo", doc_id), sort_keys=True))
    for p in problems[: args.show]:
        print(p)
    if problems:
        print(f"{len(problems)} differences", file=sys.stderr)
        return 1
    print(f"all {sum(len(exp[i]) for i in ('reporting_fileinfo', 'reporting_jobinfo', 'reporting_cache'))} expected documents match")
    return 0


if __name__ == "__main__":
    sys.exit(main())
