#!/usr/bin/python3
"""Whether voices of one model would pay to run as one batched call: 16 voices' buffers in one
call of the model against one voice's call, at one intra-op thread (a worker's setting). On CPU a
batch costs about what its voices cost one after another, while voices on their own workers run
side by side at about the cost of one; so the plug-in runs each voice on its own worker and does
not batch. Prints one line per model and size and writes the figures as JSON.

    batched_voices.py MODELS_DIR OUT.json"""

import json
import sys
import time

import torch

CASES = [("conv_small", 512), ("conv_small", 2048), ("conv_gain_48", 512), ("conv_gain_48", 2048),
         ("codec_large", 2048), ("codec_large", 8192)]
VOICES = 16


def best_seconds(call, repeats):
    best = float("inf")
    for _ in range(5):
        start = time.perf_counter()
        for _ in range(repeats):
            call()
        best = min(best, (time.perf_counter() - start) / repeats)
    return best


def main():
    models, out_path = sys.argv[1], sys.argv[2]
    torch.set_num_threads(1)
    results = []
    for name, n in CASES:
        model = torch.jit.load(f"{models}/{name}.ts").eval()
        with torch.inference_mode():
            one, batch = torch.randn(1, 1, n), torch.randn(VOICES, 1, n)
            for _ in range(5):
                model(one)
                model(batch)
            one_s = best_seconds(lambda: model(one), 20)
            batch_s = best_seconds(lambda: model(batch), 5)
        ratio = batch_s / one_s
        print(f"{name}@{n}: one voice {one_s * 1e3:.2f} ms, {VOICES} voices in one call {batch_s * 1e3:.2f} ms "
              f"= {ratio:.2f} times one call (goal for batching to pay: <= 4)")
        results.append({"model": name, "n": n, "one_voice_ms": one_s * 1e3, "batch_ms": batch_s * 1e3,
                        "batch_over_one": ratio})
    with open(out_path, "w") as out:
        json.dump({"program": "batched_voices", "voices": VOICES, "cases": results}, out, indent=1)


if __name__ == "__main__":
    main()
