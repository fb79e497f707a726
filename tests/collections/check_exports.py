#!/usr/bin/env python3
"""Compares the members of AcpArray<K,V> and AcpReference<T> that the library exports
(nm -DC) with the list generated from collections/instantiations.list: every member
of every instantiation must be there, and nothing else of the two templates."""

import argparse
import re
import subprocess
import sys


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--library", required=True)
    ap.add_argument("--expected", required=True)
    ap.add_argument("--nm", default="nm")
    a = ap.parse_args()
    out = subprocess.run([a.nm, "-DC", "--defined-only", a.library], check=True, capture_output=True,
                         text=True).stdout
    exported = set()
    for line in out.splitlines():
        m = re.match(r"^[0-9a-fA-F]+ +[TtWwVv] +(.*)$", line)
        if m and re.match(r"^Acp(Array|Reference)<", m.group(1)):
            exported.add(m.group(1).strip())
    with open(a.expected) as f:
        expected = {l.strip() for l in f if l.strip()}
    missing = sorted(expected - exported)
    extra = sorted(exported - expected)
    for name in missing:
        print("listed but not exported: " + name)
    for name in extra:
        print("exported but not listed: " + name)
    print("%d exported members of the collection templates checked" % len(expected))
    return 1 if missing or extra else 0


if __name__ == "__main__":
    sys.exit(main())
