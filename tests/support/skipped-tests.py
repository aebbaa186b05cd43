#!/usr/bin/env python3
"""Lists the tests a ctest run skipped, with each one's reason, from ctest's JUnit file.

    skipped-tests.py RESULTS.xml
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


def main():
    try:
        root = ET.parse(sys.argv[1]).getroot()
    except (OSError, ET.ParseError) as e:
        print(f"skipped tests: cannot read {sys.argv[1]}: {e}")
        return
    skipped = [c for c in root.iter("testcase") if c.get("status") == "notrun" or c.find("skipped") is not None]
    print(f"== skipped tests: {len(skipped)}")
    for case in skipped:
        print(f"  {case.get('name')}: {reason(case)}")


main()
