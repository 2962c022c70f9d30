"""The two ways LibTorch computes the bench models' 1-D convolutions on the CPU, in this process's
math library: its own choice per shape, and oneDNN for every layer. LibTorch sends a batch-1
convolution with a kernel of height 1 to oneDNN only when the input holds more than 20480 values
(conv_small's 32 channels: from 1024 samples on); below that it unfolds the input and multiplies
with the BLAS, so the BLAS decides the small buffers' speed. Run it once per BLAS (LD_LIBRARY_PATH).

    conv_paths.py --models DIR --json FILE [--budget SECONDS]
"""

import argparse
import json
import os
import time

import torch

SIZES = (64, 512, 2048)


def paired_ms(first, second, budget):
    """Median milliseconds of two calls, alternated A B B A so that both see the same machine."""
    for _ in range(5):
        first()
        second()
    times = ([], [])
    end = time.perf_counter() + budget
    turn = 0
    while time.perf_counter() < end:
        for index in ((0, 1) if turn % 2 == 0 else (1, 0)):
            start = time.perf_counter()
            (first, second)[index]()
            times[index].append(time.perf_counter() - start)
        turn += 1
    return tuple(sorted(t)[len(t) // 2] * 1e3 for t in times)


def onednn_everywhere(module):
    """conv_small's layers run in order, each convolution through oneDNN whatever its shape."""
    layers = list(module.net.children())

    def run(x):
        h = x
        for layer in layers:
            if layer.original_name == "Conv1d":
                h = torch.mkldnn_convolution(h.unsqueeze(2), layer.weight.unsqueeze(2), layer.bias,
                                             [0, layer.padding[0]], [1, 1], [1, layer.dilation[0]], 1).squeeze(2)
            else:
                h = torch.tanh(h)
        return x + h

    return run


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--models", required=True)
    parser.add_argument("--json", required=True)
    parser.add_argument("--budget", type=float, default=2.0, help="seconds of calls per size")
    args = parser.parse_args()
    torch.set_num_threads(1)
    module = torch.jit.load(os.path.join(args.models, "conv_small.ts"))
    everywhere = onednn_everywhere(module)
    with open("/proc/self/maps") as maps:
        blas = next((line.split()[-1] for line in maps if "libblas" in line), "none mapped")
    cases = []
    with torch.no_grad():
        for n in SIZES:
            x = torch.randn(1, 1, n)
            own, dnn = paired_ms(lambda: module(x), lambda: everywhere(x), args.budget)
            diff = (module(x) - everywhere(x)).abs().max().item()
            cases.append({"name": f"conv_small.forward @{n}", "n": n, "libtorch_choice_ms": own,
                          "onednn_every_layer_ms": dnn, "ratio": dnn / own, "max_abs_difference": diff})
            print(f"conv_small @{n}: LibTorch's choice {own:.3f} ms, oneDNN every layer {dnn:.3f} ms "
                  f"({dnn / own:.2f}x), largest difference {diff:.1e}", flush=True)
    with open(args.json, "w") as file:
        json.dump({"program": "conv_paths", "blas": blas, "cases": cases}, file, indent=1)


if __name__ == "__main__":
    main()
