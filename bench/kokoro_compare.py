#!/usr/bin/env python3
"""One Kokoro-shaped chunk on the program backend beside torch running the same network.

Usage: bench/kokoro_compare.py [path/to/velto_bench_kokoro] [repetitions]

velto_bench_kokoro writes its Kokoro-shaped bundle (124 tokens: embedding, style projection,
three convolutions, transposed convolutions up to 600 samples per token; fp16 weights) into a
kept folder with the audio of one chunk. torch (Debian's python3-torch) reads the same fp16
weights, computes in fp32 and its audio is checked against ours. Both sides are pinned to the
same cores, one thread on core 1 and eight on cores 0-7, and each gives the median real-time
factor (seconds per second of audio) of its repetitions, with the speed-up from one thread to
eight, the ratio of torch's time to ours and the load average while they ran. The binary defaults to
$VELTO_BUILD_DIR/bench/velto_bench_kokoro, else build/bench/bench/velto_bench_kokoro.
"""
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CORES = {1: "1", 8: "0-7"}
TOKENS, DIMENSION, SAMPLES = 124, 256, 124 * 600
# Largest difference of a sample (audio in [-1, 1]) from torch's that still agrees.
TOLERANCE = 1e-4

TORCH = r"""
import re, sys, time
import numpy as np, torch
import torch.nn.functional as F
bundle, threads, repetitions = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
torch.set_num_threads(threads)
torch.set_num_interop_threads(1)
text = open(bundle + "/model.mil").read()
blob = np.fromfile(bundle + "/weights/weight.bin", dtype=np.uint8)
W = {}
for m in re.finditer(r"tensor<fp16, \[([\d, ]*)\]> (\w+) = const\(\)\[name = string\(\"\w+\"\), "
                     r"val = tensor<fp16, \[[\d, ]*\]>\(BLOBFILE\(path = string\(\"[^\"]*\"\), "
                     r"offset = uint64\((\d+)\)\)\)\];", text):
    shape = [int(v) for v in m.group(1).split(",")]
    offset = int(m.group(3))
    size = int(blob[offset + 8:offset + 16].view(np.uint64)[0])
    at = int(blob[offset + 16:offset + 24].view(np.uint64)[0])
    W[m.group(2)] = torch.from_numpy(blob[at:at + size].view(np.float16).astype(np.float32)).reshape(shape)
ids = torch.tensor([1 + (i * 37) % 170 for i in range(124)])
mask = torch.ones(1, 124, 1)
ref = torch.tensor([[0.01 * (i % 11) for i in range(256)]], dtype=torch.float32).half().float()

def run():
    x = W["emb"][ids].unsqueeze(0) * mask
    x = x + F.linear(ref, W["style_w"], W["style_b"]).unsqueeze(1)
    x = x.transpose(1, 2)
    for i in range(3):
        x = F.leaky_relu(F.conv1d(x, W["cw%d" % i], padding=2), 0.2)
    x = F.conv1d(x, W["dw0"])
    for name, stride in (("ut1", 10), ("ut2", 10), ("ut3", 6)):
        x = F.leaky_relu(F.conv_transpose1d(x, W[name], stride=stride, padding=stride // 2), 0.1)
    return torch.tanh(F.conv1d(x, W["ow"], padding=3)).reshape(1, -1)

with torch.no_grad():
    out = run()
    times = []
    for _ in range(repetitions):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
ours = np.fromfile(sys.argv[4], dtype=np.float32)
theirs = out.numpy().reshape(-1)
print(sorted(times)[len(times) // 2], float(np.max(np.abs(ours[:theirs.size] - theirs))), ours.size, theirs.size)
"""


def python():
    # Debian's interpreter, where python3-torch is, when the one on PATH lacks torch.
    for candidate in (sys.executable, "/usr/bin/python3"):
        if os.path.exists(candidate) and subprocess.run(
                [candidate, "-c", "import torch, numpy"], capture_output=True).returncode == 0:
            return candidate
    sys.exit("torch is not installed (scripts/bench installs python3-torch)")


def main():
    build = os.environ.get("VELTO_BUILD_DIR", os.path.join(ROOT, "build", "bench"))
    binary = sys.argv[1] if len(sys.argv) > 1 else os.path.join(build, "bench", "velto_bench_kokoro")
    repetitions = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    if not os.path.exists(binary):
        sys.exit(f"{binary} not found: build velto_bench_kokoro in Release first")
    with tempfile.TemporaryDirectory(prefix="velto-kokoro-compare-") as keep:
        env = dict(os.environ, VELTO_KOKORO_BENCH_KEEP=keep)
        load = [os.getloadavg()[0]]
        ours = {}
        for threads, cores in CORES.items():
            arg = 1 if threads == 1 else 0
            out = subprocess.run(
                ["taskset", "-c", cores, binary, f"--benchmark_filter=KokoroChunkProgram/{arg}/",
                 f"--benchmark_repetitions={repetitions}", "--benchmark_format=json"],
                env=env, check=True, capture_output=True, text=True).stdout
            runs = [b for b in json.loads(out)["benchmarks"] if b.get("run_type") == "iteration"]
            ours[threads] = statistics.median(b["real_time"] / 1000 for b in runs)
            load.append(os.getloadavg()[0])
        script = os.path.join(keep, "torch_kokoro.py")
        with open(script, "w") as f:
            f.write(TORCH)
        theirs = {}
        for threads, cores in CORES.items():
            out = subprocess.run(
                ["taskset", "-c", cores, python(), script,
                 os.path.join(keep, "kokoro_program.mlmodelc"), str(threads), str(repetitions),
                 os.path.join(keep, "audio.f32")],
                check=True, capture_output=True, text=True).stdout
            median, difference, ours_n, theirs_n = out.strip().splitlines()[-1].split()
            theirs[threads] = float(median)
            load.append(os.getloadavg()[0])
        version = subprocess.run([python(), "-c", "import torch; print(torch.__version__)"],
                                 check=True, capture_output=True, text=True).stdout.strip()
        seconds = SAMPLES / 24000
        print(f"Kokoro-shaped chunk ({TOKENS} tokens, {seconds:.1f} s of audio): wall time, median "
              f"of {repetitions} repetitions (RTF = time / audio); load average "
              f"{min(load):.1f}-{max(load):.1f} on {os.cpu_count()} cores")
        print(f"  {'':28} {'1 thread':>18} {'8 threads':>18} {'speed-up':>9}")

        def row(label, times):
            t1, t8 = times[1], times[8]
            print(f"  {label:28} {t1:7.3f} s RTF {t1 / seconds:.3f} "
                  f"{t8:7.3f} s RTF {t8 / seconds:.3f} {t1 / t8:8.2f}x")

        row("velto ML program backend", ours)
        row(f"torch {version}", theirs)
        print(f"  torch time / ours: {theirs[1] / ours[1]:.2f}x on 1 thread, "
              f"{theirs[8] / ours[8]:.2f}x on 8 threads (above 1: ours is faster)")
        agree = ours_n == theirs_n and float(difference) <= TOLERANCE
        print(f"  outputs: max |ours - torch| {float(difference):.2e} over {ours_n} and {theirs_n} "
              f"samples (tolerance {TOLERANCE:.0e}): {'agree' if agree else 'DIFFER'}")
        if not agree:
            sys.exit(1)


if __name__ == "__main__":
    main()
