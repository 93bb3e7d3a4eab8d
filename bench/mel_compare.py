#!/usr/bin/env python3
"""The mel front end beside torchaudio's MelSpectrogram, both on one thread, in one run.

Usage: bench/mel_compare.py [path/to/velto_bench_sonaro]
The benchmark binary defaults to $VELTO_BUILD_DIR/bench/velto_bench_sonaro, else
build-release/bench/velto_bench_sonaro (a Release build).
torchaudio is Debian's python3-torchaudio; without it only our figures are printed.
"""
import json
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# The same work as computeFlat on a minute of 16 kHz noise: 512-point frames of a 400-sample
# Hann window every 160 samples (6,001 frames), 128 Slaney mel bands, ln(x + 2^-24).
TORCHAUDIO_TIMING = r"""
import json, time, torch, torchaudio
torch.set_num_threads(1)
torch.set_num_interop_threads(1)
torch.manual_seed(0)
audio = torch.randn(1, 60 * 16000) * 0.1
mel = torchaudio.transforms.MelSpectrogram(
    sample_rate=16000, n_fft=512, win_length=400, hop_length=160, f_min=0.0, f_max=8000.0,
    n_mels=128, window_fn=torch.hann_window, power=2.0, norm="slaney", mel_scale="slaney")
def run():
    return torch.log(mel(audio) + 2.0 ** -24)
for _ in range(3):
    frames = run().shape[-1]
best = float("inf")
deadline = time.perf_counter() + 3.0
runs = 0
while runs < 5 or time.perf_counter() < deadline:
    start = time.process_time()
    run()
    best = min(best, time.process_time() - start)
    runs += 1
print(json.dumps({"version": torchaudio.__version__, "frames": frames, "seconds": best}))
"""


def our_figures(binary):
    out = subprocess.run(
        [binary, "--benchmark_filter=BM_Mel|BM_RealFFT", "--benchmark_format=json"],
        check=True, capture_output=True, text=True).stdout
    rows = []
    for b in json.loads(out)["benchmarks"]:
        scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b.get("time_unit", "ns")]
        rows.append((b["name"], b["cpu_time"] * scale, b.get("frames_per_second")))
    return rows


def torchaudio_figures():
    for python in dict.fromkeys([sys.executable, "/usr/bin/python3"]):
        if not os.path.exists(python):
            continue
        probe = subprocess.run([python, "-c", "import torchaudio"], capture_output=True)
        if probe.returncode != 0:
            continue
        out = subprocess.run([python, "-c", TORCHAUDIO_TIMING], check=True, capture_output=True, text=True)
        return json.loads(out.stdout.strip().splitlines()[-1])
    return None


def main():
    build = os.environ.get("VELTO_BUILD_DIR") or os.path.join(ROOT, "build-release")
    binary = sys.argv[1] if len(sys.argv) > 1 else os.path.join(build, "bench", "velto_bench_sonaro")
    if not os.access(binary, os.X_OK):
        sys.exit(f"{binary} not found: build it in Release first "
                 "(VELTO_BUILD_DIR=build-release VELTO_BUILD_TYPE=Release scripts/build --target velto_bench_sonaro)")
    ours = our_figures(binary)
    theirs = torchaudio_figures()

    print("Mel front end, 60 s of 16 kHz audio, one thread (CPU time)")
    print(f"  {'':44} {'time':>10} {'frames/s':>12}")
    for name, seconds, fps in ours:
        shown = f"{seconds * 1e3:8.2f} ms" if seconds >= 1e-4 else f"{seconds * 1e6:8.3f} us"
        print(f"  {name:44} {shown:>10} {(f'{fps:,.0f}' if fps else '-'):>12}")
    if theirs is None:
        print("  torchaudio: not installed (python3-torchaudio), comparison skipped")
        return
    their_fps = theirs["frames"] / theirs["seconds"]
    label = f"torchaudio {theirs['version']} MelSpectrogram + log"
    print(f"  {label:44} {theirs['seconds'] * 1e3:8.2f} ms {their_fps:>12,.0f}")
    flat = next((fps for name, _, fps in ours if name.startswith("BM_MelComputeFlat60s") and fps), None)
    if flat:
        print(f"  computeFlat / torchaudio: {flat / their_fps:.2f}x")


if __name__ == "__main__":
    main()
