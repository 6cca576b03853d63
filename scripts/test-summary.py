#!/usr/bin/env python3
"""Counts the skipped test cases of a run from GoogleTest's XML reports.

    scripts/test-summary.py REPORT_DIR [--namespaces-allowed]

Prints how many cases were skipped and why, grouped by reason (the largest
group first, with the binaries it comes from), and writes every skipped case
with its reason to REPORT_DIR/skipped.txt.

Fails (exit 1) when a skip says that a check could not run here although it
could:
- a skip that blames something missing: every program and module the tests
  call is installed by scripts/install-deps.sh, and the tests report a
  missing tool as a failure;
- with --namespaces-allowed (scripts/test.sh passes it when this machine lets
  the user make mount and network namespaces), a skip that blames
  namespaces: the private pcscd, /dev/shm, /tmp and network of the tests
  then run without root.
"""
import argparse
import collections
import pathlib
import re
import sys
import xml.etree.ElementTree as ET

MISSING = re.compile(r"not installed|is missing|no module named", re.IGNORECASE)
NAMESPACES = re.compile(r"namespace", re.IGNORECASE)


def skipped_cases(report_dir):
    for report in sorted(pathlib.Path(report_dir).glob("*.xml")):
        try:
            root = ET.parse(report).getroot()
        except ET.ParseError as error:
            yield report.stem, "(report)", f"unreadable report: {error}"
            continue
        for case in root.iter("testcase"):
            skipped = case.find("skipped")
            if skipped is None:
                continue
            reason = (skipped.get("message") or skipped.text or "").strip()
            # GoogleTest puts "file:line" and a newline before the message.
            reason = reason.splitlines()[-1].strip() if reason else "no reason given"
            yield report.stem, f"{case.get('classname')}.{case.get('name')}", reason


def verdict(reason, namespaces_allowed):
    """Why a skip with this reason fails the run, or None."""
    if MISSING.search(reason):
        return "installed by scripts/install-deps.sh: fails the run"
    if namespaces_allowed and NAMESPACES.search(reason):
        return "this machine allows the namespaces: fails the run"
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("report_dir")
    parser.add_argument("--namespaces-allowed", action="store_true")
    args = parser.parse_args()
    rows = list(skipped_cases(args.report_dir))
    listing = pathlib.Path(args.report_dir) / "skipped.txt"
    listing.write_text("".join(f"{binary}: {case}: {reason}\n" for binary, case, reason in rows))
    if not rows:
        print("test summary: no test case was skipped")
        return 0
    groups = collections.defaultdict(list)
    for binary, _, reason in rows:
        groups[reason].append(binary)
    print(f"test summary: {len(rows)} test case(s) skipped, by reason (every case in {listing}):")
    failed = 0
    for reason, binaries in sorted(groups.items(), key=lambda item: (-len(item[1]), item[0])):
        why = verdict(reason, args.namespaces_allowed)
        failed += len(binaries) if why else 0
        print(f"  {len(binaries):5}  {reason}" + (f"  <- {why}" if why else ""))
        counts = collections.Counter(binaries)
        print("         " + ", ".join(f"{binary} ({n})" for binary, n in sorted(counts.items())))
    if failed:
        print(f"test summary: {failed} of the skipped case(s) fail the run (marked <-)")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
