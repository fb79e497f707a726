#!/usr/bin/env python3
"""Print `attr` lines with invented attribute GUIDs for a record class.

The GUIDs are name-based (version 5) UUIDs of "<Class>.<position>" under the project
namespace, so running the tool twice gives the same text.  Paste the output into the
schema file once; the generator itself never invents anything.

    newattrs.py AcpUoBlock 26 --inherited 13   # positions 1..26, named Attr14..Attr39
    newattrs.py AcpTopRecord 50 --from 2       # positions 2..50
    newattrs.py AcpPhase 42 --kind real

A GUID is seeded by the member's position in its own class; the systematic member
name counts the position in the whole object (inherited members first), so that it
never repeats the name of an ancestor's member.
"""
import argparse
import uuid

NAMESPACE = uuid.UUID("7f3c58d7-ae23-5499-ac0c-fea2cd4572c2")


def invented_guid(class_name, position):
    return str(uuid.uuid5(NAMESPACE, "%s.%d" % (class_name, position)))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("cls")
    ap.add_argument("count", type=int, help="last position (the class's own member count)")
    ap.add_argument("--from", dest="first", type=int, default=1)
    ap.add_argument("--kind", default="real")
    ap.add_argument("--inherited", type=int, default=0, help="number of members of the ancestors")
    args = ap.parse_args()
    for pos in range(args.first, args.count + 1):
        print("  attr %s Attr%d %s" % (args.kind, args.inherited + pos, invented_guid(args.cls, pos)))


if __name__ == "__main__":
    main()
