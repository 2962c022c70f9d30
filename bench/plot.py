"""The picture of the first inferences: per-buffer time of every call after a model is loaded, one
panel per model, one line per phase (first load in a new process, a new load in a warm process,
LibTorch alone), on a log scale so that the warm-up spike and the steady level both show.

    plot.py --raw DIR --out FILE.png         from the programs' own JSON files
    plot.py --results results.json --out FILE.png   redrawn from a finished run
"""

import argparse
import glob
import json
import os

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402  (the back end is chosen first)
from matplotlib.ticker import FormatStrFormatter, LogLocator  # noqa: E402


# The name suffix of tenz_bench_first_inferences --load-warm 0.
NOT_WARMED = " (loads not warmed)"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--raw")
    parser.add_argument("--results")
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    docs = []
    if args.results:
        with open(args.results) as file:
            merged = json.load(file)
        docs = [merged[key] for key in sorted(merged) if key.startswith("first_inferences_")]
    # The runs whose loads were not warmed are in the table; the picture shows the server's way.
    elif args.raw:
        for path in sorted(glob.glob(os.path.join(args.raw, "first_inferences_*.json"))):
            with open(path) as file:
                docs.append(json.load(file))
    docs = [doc for doc in docs if not doc["name"].endswith(NOT_WARMED)]
    if not docs:
        raise SystemExit("plot: no first-inference figures found")

    figure, axes = plt.subplots(len(docs), 1, figsize=(9, 3.2 * len(docs)), squeeze=False)
    styles = [dict(color="#c0392b", lw=1.2), dict(color="#2471a3", lw=1.0), dict(color="#7f8c8d", lw=0.8, ls="--")]
    for axis, doc in zip(axes[:, 0], docs):
        for phase, style in zip(doc["phases"], styles):
            times_ms = [t / 1000 for t in phase["times_us"]]
            axis.plot(range(1, len(times_ms) + 1), times_ms, label=phase["phase"], **style)
        steady = doc["phases"][0]["steady_median_us"] / 1000
        axis.axhline(steady, color="black", lw=0.6, ls=":")
        axis.set_yscale("log")
        # Label the 2s and 5s too: a steady level and its spike may lie within one decade.
        axis.yaxis.set_minor_locator(LogLocator(subs=(2.0, 5.0)))
        axis.yaxis.set_minor_formatter(FormatStrFormatter("%g"))
        axis.yaxis.set_major_formatter(FormatStrFormatter("%g"))
        axis.set_xlim(0, len(doc["phases"][0]["times_us"]) + 1)
        axis.set_title(f"{doc['name']}: steady median {steady:.3g} ms, call 1 = "
                       f"{doc['phases'][0]['call1_ratio']:.1f}x", fontsize=10)
        axis.set_ylabel("ms per buffer")
        axis.grid(True, which="both", lw=0.3, alpha=0.5)
        axis.legend(fontsize=8, loc="upper right")
    axes[-1, 0].set_xlabel("inference (model buffer) after the load")
    figure.suptitle("Per-buffer inference time of a freshly loaded model", fontsize=12)
    figure.tight_layout()
    figure.savefig(args.out, dpi=110)


if __name__ == "__main__":
    main()
