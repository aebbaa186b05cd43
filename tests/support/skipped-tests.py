#!/usr/bin/env python3
"""Lists the tests a ctest run skipped, with each one's reason, from ctest's JUnit file; with
--counts, prints how many passed, failed and were skipped ("P F S").

    skipped-tests.py RESULTS.xml
    skipped-tests.py --counts RESULTS.xml
"""
import sys
import xml.etree.ElementTree as ET


def reason(case):
    out = case.findtext("system-out") or ""
    lines = out.splitlines()
    # gtest prints "FILE:LINE: Skipped" and the message on the lines after it.
    for i, line in enumerate(lines):
        if line.rstrip().endswith(": Skipped"):
            text = " ".join(l.strip() for l in lines[i + 1:i + 3] if l.strip() and not l.startswith("["))
            return text or "(no reason given)"
    return "(no reason given)"


def is_skipped(case):
    return case.get("status") == "notrun" or case.find("skipped") is not None


def is_failed(case):
    return case.get("status") == "fail" or case.find("failure") is not None or case.find("error") is not None


def main():
    counts = sys.argv[1] == "--counts"
    path = sys.argv[-1]
    try:
        root = ET.parse(path).getroot()
    except (OSError, ET.ParseError) as e:
        print("0 0 0" if counts else f"skipped tests: cannot read {path}: {e}")
        return
    cases = list(root.iter("testcase"))
    skipped = [c for c in cases if is_skipped(c)]
    if counts:
        failed = [c for c in cases if not is_skipped(c) and is_failed(c)]
        print(len(cases) - len(skipped) - len(failed), len(failed), len(skipped))
        return
    print(f"== skipped tests: {len(skipped)}")
    for case in skipped:
        print(f"  {case.get('name')}: {reason(case)}")


main()
