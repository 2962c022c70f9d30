"""Sums up one sanitizer pass of CTest for the reliability report:

    /usr/bin/python3 tests/reliability/sanitizer_summary.py NAME JUNIT_XML CTEST_LOG SUMMARY_JSON

The JUnit file (ctest --output-junit) gives the tests run and failed; CTest's full log
(Testing/Temporary/LastTest.log) the sanitizer reports, counted by kind. The pass's entry is
added to SUMMARY_JSON."""
import json
import os
import re
import sys
import xml.etree.ElementTree as ElementTree

KINDS = {
    "AddressSanitizer": r"ERROR: AddressSanitizer: ([\w-]+)",
    "LeakSanitizer": r"ERROR: (LeakSanitizer): detected memory leaks",
    "UndefinedBehaviorSanitizer": r"runtime error: ()",
    "ThreadSanitizer": r"WARNING: ThreadSanitizer: ([\w-]+(?: [\w-]+)*)",
}


def main(name, junit, log, summary):
    tests = failed = 0
    failed_tests = []
    try:
        root = ElementTree.parse(junit).getroot()
        for case in root.iter("testcase"):
            tests += 1
            if case.get("status") == "fail" or case.find("failure") is not None:
                failed += 1
                failed_tests.append(case.get("name"))
    except (OSError, ElementTree.ParseError):
        pass
    kinds = {}
    try:
        with open(log, errors="replace") as f:
            text = f.read()
    except OSError:
        text = ""
    for sanitizer, pattern in KINDS.items():
        for match in re.finditer(pattern, text):
            key = sanitizer + (" " + match.group(1) if match.group(1) else "")
            kinds[key] = kinds.get(key, 0) + 1
    data = {}
    if os.path.exists(summary):
        with open(summary) as f:
            data = json.load(f)
    data[name] = {"tests": tests, "failed": failed, "failed_tests": failed_tests,
                  "findings": sum(kinds.values()), "kinds": kinds}
    with open(summary, "w") as f:
        json.dump(data, f, indent=2, sort_keys=True)
        f.write("\n")


if __name__ == "__main__":
    main(*sys.argv[1:5])
