#!/usr/bin/env python3
"""The whole on-device encoder beside torch running the same network with the same weights.

Usage: bench/encoder_compare.py [path/to/velto_bench_mil] [repetitions]

velto_bench_mil writes a bundle of the main recogniser's encoder shape (24 Conformer layers,
width 1024, 8 heads, feed-forward 4096, kernel 9, 1.16 GB of fp16 weights) into a temporary
folder and keeps it with its output for 60 s of audio: 750 frames of 80 ms, the subsampling
front end left out. torch (Debian's python3-torch) reads the same fp16 weights from that bundle,
computes in fp32 as the backend does, and its output is checked against ours. Both sides are
timed by the wall clock, pinned to the same cores: one thread on core 1, eight threads on cores
0-7 (ours with one thread per core, as the application asks, which uses as many as other work
leaves free; torch.set_num_threads(1) and (8)); each side warms up once, and each figure is the median
of its repetitions, each repetition the median of three runs. The binary defaults to $VELTO_BUILD_DIR/bench/velto_bench_mil, else
build/bench/bench/velto_bench_mil (a Release build).
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
AUDIO_SECONDS = 60.0
CORES = {1: "1", 8: "0-7"}

# The bundle's layers in torch: every weight read from its blob by the offset model.mil names,
# fp16 widened to fp32; the input rounded to fp16 as the program's first cast does.
TORCH_ENCODER = r"""
import json, re, sys, time
import numpy as np, torch
import torch.nn.functional as F
bundle, threads, repetitions, expected = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
torch.set_num_threads(threads)
torch.set_num_interop_threads(1)
text = open(bundle + "/model.mil").read()
blob = np.memmap(bundle + "/weights/weight.bin", dtype=np.uint8, mode="r")
W = {}
for m in re.finditer(r"tensor<fp16, \[([\d, ]*)\]> (\w+) = const\(\)\[name = string\(\"\w+\"\), "
                     r"val = tensor<fp16, \[[\d, ]*\]>\(BLOBFILE\(path = string\(\"[^\"]*\"\), "
                     r"offset = uint64\((\d+)\)\)\)\];", text):
    shape = [int(v) for v in m.group(1).split(",")]
    offset = int(m.group(3))
    size = int(blob[offset + 8:offset + 16].view(np.uint64)[0])
    at = int(blob[offset + 16:offset + 24].view(np.uint64)[0])
    W[m.group(2)] = torch.from_numpy(blob[at:at + size].view(np.float16).astype(np.float32)).reshape(shape)
frames, heads, head = (int(v) for v in re.search(
    r"q_r = reshape\(x = \w*q_l, shape = tensor<int32, \[4\]>\(\[1, (\d+), (\d+), (\d+)\]\)\)", text).groups())
width = heads * head
layers = sorted({int(k[1:k.index("_")]) for k in W if re.match(r"l\d+_", k)}) or [None]
kernel = W[("l0_" if layers[0] is not None else "") + "cv_dw"].shape[-1]
eps = float.fromhex("0x1.5p-17")

def layer(x, L):
    def norm(v, p):
        return F.layer_norm(v, (width,), W[L + p + "_g"], W[L + p + "_b"], eps)
    def feed_forward(v, p):
        h = F.silu(F.linear(norm(v, p + "_ln"), W[L + p + "_w1"], W[L + p + "_b1"]))
        return v + 0.5 * F.linear(h, W[L + p + "_w2"], W[L + p + "_b2"])
    x = feed_forward(x, "ff1")
    a = norm(x, "att_ln")
    q, k, v = (F.linear(a, W[L + "att_" + n + "w"], W[L + "att_" + n + "b"])
               .view(1, frames, heads, head).transpose(1, 2) for n in "qkv")
    scores = torch.softmax(torch.matmul(q, k.transpose(-1, -2)) * head ** -0.5, dim=-1)
    mixed = torch.matmul(scores, v).transpose(1, 2).reshape(1, frames, width)
    x = x + F.linear(mixed, W[L + "att_ow"], W[L + "att_ob"])
    c = norm(x, "cv_ln").transpose(1, 2)
    c = F.glu(F.conv1d(c, W[L + "cv_pw1"]), dim=1)
    c = F.conv1d(c, W[L + "cv_dw"], padding=kernel // 2, groups=width)
    c = F.batch_norm(c, W[L + "cv_bn_m"], W[L + "cv_bn_v"], W[L + "cv_bn_g"], W[L + "cv_bn_b"],
                     training=False, eps=1e-5)
    c = F.conv1d(F.silu(c), W[L + "cv_pw2"])
    x = x + c.transpose(1, 2)
    x = feed_forward(x, "ff2")
    return norm(x, "out_ln")

def encode(x):
    for n in layers:
        x = layer(x, "" if n is None else f"l{n}_")
    return x

features = np.sin(0.01 * np.arange(frames * width)).astype(np.float32).reshape(1, frames, width)
x = torch.from_numpy(features).half().float()
with torch.inference_mode():
    out = encode(x)  # warm-up, and the output checked
    seconds = []
    for _ in range(repetitions):
        start = time.perf_counter()
        encode(x)
        seconds.append(time.perf_counter() - start)
result = {"version": torch.__version__, "seconds": seconds, "layers": len(layers), "frames": frames}
if expected != "-":
    ours = torch.from_numpy(np.fromfile(expected, dtype=np.float32)).reshape(out.shape)
    result["max_abs_diff"] = float((ours - out).abs().max())
    result["max_abs"] = float(out.abs().max())
    result["rms"] = float(out.pow(2).mean().sqrt())
print(json.dumps(result))
"""


def torch_python():
    for python in dict.fromkeys([sys.executable, "/usr/bin/python3"]):
        if os.path.exists(python) and subprocess.run(
                [python, "-c", "import torch, numpy"], capture_output=True).returncode == 0:
            return python
    return None


def ours(binary, bench_filter, cores, env, repetitions=1):
    out = subprocess.run(
        ["taskset", "-c", cores, binary, f"--benchmark_filter={bench_filter}",
         f"--benchmark_repetitions={repetitions}", "--benchmark_format=json"],
        check=True, capture_output=True, text=True, env=env).stdout
    return [b for b in json.loads(out)["benchmarks"] if b.get("run_type") == "iteration"]


def theirs(python, bundle, threads, repetitions, expected="-"):
    out = subprocess.run(
        ["taskset", "-c", CORES[threads], python, "-c", TORCH_ENCODER, bundle, str(threads),
         str(repetitions), expected], check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def main():
    build = os.environ.get("VELTO_BUILD_DIR") or os.path.join(ROOT, "build", "bench")
    binary = sys.argv[1] if len(sys.argv) > 1 else os.path.join(build, "bench", "velto_bench_mil")
    repetitions = int(sys.argv[2]) if len(sys.argv) > 2 else 1
    if not os.access(binary, os.X_OK):
        sys.exit(f"{binary} not found: build velto_bench_mil in Release first")
    folder = tempfile.mkdtemp(prefix="velto-encoder-")
    try:
        env = dict(os.environ, VELTO_MIL_ENCODER_DIR=folder)
        load = [os.getloadavg()[0]]
        memory = ours(binary, "EncoderResidentMemory", CORES[1], env)[0]
        bundle = os.path.join(folder, "Encoder.mlmodelc")
        print("Encoder: 24 Conformer layers, width 1024, 8 heads, ff 4096, kernel 9, fp16 weights; "
              "60 s of audio = 750 frames of 80 ms")
        print(f"  weight file {memory['file MB']:.0f} MB; after load + first prediction: "
              f"resident +{memory['RSS after prediction MB']:.0f} MB "
              f"({memory['RSS / file']:.2f}x the file), peak +{memory['peak MB']:.0f} MB "
              f"({memory['peak / file']:.2f}x)")
        python = torch_python()
        if python is None:
            print("  torch: not installed (python3-torch), comparison skipped")
        ours_s, theirs_s = {1: [], 8: []}, {1: [], 8: []}
        check = None
        for threads in (1, 8):
            # All cores: one thread per core, as the application asks (0), which takes as
            # many as other work leaves free.
            run = ours(binary, f"ConformerEncoder/threads:{1 if threads == 1 else 0}/",
                       CORES[threads], env, repetitions)
            ours_s[threads] = [r["median s"] for r in run]
            load.append(os.getloadavg()[0])
            if python:
                expected = os.path.join(folder, "encoded.f32") if check is None else "-"
                result = theirs(python, bundle, threads, 3 * repetitions, expected)
                check = check or result
                # Medians of three, as each of our repetitions gives.
                theirs_s[threads] = [statistics.median(result["seconds"][k:k + 3])
                                     for k in range(0, len(result["seconds"]), 3)]
                load.append(os.getloadavg()[0])
        print(f"  wall time per 60 s: median of {repetitions} repetitions, each the median of "
              "3 runs after a warm-up (RTF = time / 60 s); "
              f"load average {min(load):.1f}-{max(load):.1f} on {os.cpu_count()} cores")
        print(f"  {'':28} {'1 thread':>18} {'8 threads':>18} {'speed-up':>9}")

        def row(label, runs):
            m1, m8 = statistics.median(runs[1]), statistics.median(runs[8])
            print(f"  {label:28} {m1:7.2f} s RTF {m1 / AUDIO_SECONDS:.3f} "
                  f"{m8:7.2f} s RTF {m8 / AUDIO_SECONDS:.3f} {m1 / m8:8.2f}x")
            return m1, m8

        o1, o8 = row("velto ML program backend", ours_s)
        if python:
            t1, t8 = row(f"torch {check['version']}", theirs_s)
            print(f"  torch time / ours: {t1 / o1:.2f}x on 1 thread, {t8 / o8:.2f}x on 8 threads "
                  "(above 1: ours is faster)")
            agree = check["max_abs_diff"] <= 1e-3 * max(check["max_abs"], 1.0)
            print(f"  outputs: max |ours - torch| {check['max_abs_diff']:.2e} "
                  f"(output max |x| {check['max_abs']:.2f}, rms {check['rms']:.2f}): "
                  f"{'agree' if agree else 'DIFFER'}")
            if not agree:
                sys.exit(1)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
