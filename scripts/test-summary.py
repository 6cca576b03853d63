#!/usr/bin/env python3
"""Lists the skipped test cases of a run from GoogleTest's XML reports.

    scripts/test-summary.py REPORT_DIR

Prints one line per skipped case with its reason. Every program and module
the tests call is installed by scripts/install-deps.sh, so a skip that blames
something missing fails the run (exit 1): the tests report a missing tool as
a failure, and a skip saying otherwise means a check went unseen.
"""
import pathlib
import re
import sys
import xml.etree.ElementTree as ET

MISSING = re.compile(r"not installed|is missing|no module named", re.IGNORECASE)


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


def main():
    rows = list(skipped_cases(sys.argv[1]))
    if not rows:
        print("test summary: no test case was skipped")
        return 0
    print(f"test summary: {len(rows)} test case(s) skipped:")
    bad = 0
    for binary, case, reason in rows:
        blamed = MISSING.search(reason) is not None
        bad += blamed
        print(f"  {binary}: {case}: {reason}" + ("  <- installed by scripts/install-deps.sh: fails the run" if blamed else ""))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
