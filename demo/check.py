"""Checks what a demo run left: every file the demo promises, not empty, and a summary whose
latency measured from the click equals the expected one.

    /usr/bin/python3 demo/check.py OUT_DIR
"""
import os
import re
import sys

PROMISED = ["in.wav", "out.wav", "processed.wav", "crush.wav", "mix.wav", "in.png", "out.png", "crush.png", "info.yaml",
            "summary.txt", "drive.ts"]


def main() -> None:
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    out = sys.argv[1]
    problems = [f"{name} is missing or empty" for name in PROMISED
                if not os.path.isfile(os.path.join(out, name)) or os.path.getsize(os.path.join(out, name)) == 0]
    summary = ""
    if os.path.isfile(os.path.join(out, "summary.txt")):
        with open(os.path.join(out, "summary.txt")) as file:
            summary = file.read()
    measured = re.search(r"^latency: click at input sample \d+, at output sample \d+: (-?\d+) samples$", summary, re.M)
    expected = re.search(r"^latency: expected B - b = \d+ - \d+ = (\d+) samples", summary, re.M)
    language = re.search(r"^latency: TenzModel:latency computed (-?\d+) samples", summary, re.M)
    if not (measured and expected and language):
        problems.append("the summary lacks the measured, expected or computed latency:\n" + summary)
    elif not measured.group(1) == expected.group(1) == language.group(1):
        problems.append(f"latency measured {measured.group(1)}, expected {expected.group(1)}, "
                        f"computed by TenzModel {language.group(1)}")
    processed = re.search(r"^process: (\d+) frames for (\d+) input frames; the first (\d+) (equal|differ from) the render",
                          summary, re.M)
    if not processed:
        problems.append("the summary lacks the comparison of the processed buffer with the render")
    elif processed.group(1) != processed.group(2) or processed.group(4) != "equal" or int(processed.group(3)) <= 0:
        problems.append("the processed buffer does not match the render: " + processed.group(0))
    if problems:
        sys.exit("demo check: " + "\n".join(problems))
    print(f"demo check: {len(PROMISED)} files, latency {measured.group(1)} samples as expected")


if __name__ == "__main__":
    main()
