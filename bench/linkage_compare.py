#!/usr/bin/env python3
"""Centroid linkage of 2,000 speaker embeddings beside SciPy's, one thread each, in one run.

Usage: bench/linkage_compare.py [path/to/velto_bench_diarization]
The benchmark binary defaults to $VELTO_BUILD_DIR/bench/velto_bench_diarization, else
build/bench/bench/velto_bench_diarization (a Release build). It writes the embeddings it links
(2,000 x 256 doubles, eight speakers), and SciPy links the same file. SciPy is Debian's
python3-scipy (scripts/bench-packages.txt); without it only our figures are printed.
Figures are medians of wall time; OpenBLAS (our Gram product) is held to one thread, as SciPy's
linkage runs on one.
"""
import json
import os
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
REPETITIONS = 7

SCIPY_TIMING = r"""
import json, statistics, sys, time
import numpy, scipy
from scipy.cluster.hierarchy import linkage
x = numpy.fromfile(sys.argv[1], dtype=numpy.float64).reshape(-1, 256)
linkage(x, method="centroid")
times = []
for _ in range(int(sys.argv[2])):
    start = time.perf_counter()
    linkage(x, method="centroid")
    times.append(time.perf_counter() - start)
print(json.dumps({"version": scipy.__version__, "n": len(x), "seconds": statistics.median(times)}))
"""


def our_figures(binary, embeddings):
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", VELTO_LINKAGE_EMBEDDINGS=embeddings)
    out = subprocess.run(
        [binary, "--benchmark_filter=BM_CentroidLinkage(StoredCentroids)?/2000$",
         f"--benchmark_repetitions={REPETITIONS}", "--benchmark_report_aggregates_only=true",
         "--benchmark_format=json"],
        check=True, capture_output=True, text=True, env=env).stdout
    rows = []
    for b in json.loads(out)["benchmarks"]:
        if b.get("aggregate_name") != "median":
            continue
        scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b.get("time_unit", "ns")]
        rows.append((b["run_name"], b["real_time"] * scale))
    return rows


def scipy_figures(embeddings):
    python = "/usr/bin/python3"
    for candidate in dict.fromkeys([sys.executable, python]):
        if not os.path.exists(candidate):
            continue
        if subprocess.run([candidate, "-c", "import scipy"], capture_output=True).returncode != 0:
            continue
        out = subprocess.run([candidate, "-c", SCIPY_TIMING, embeddings, str(REPETITIONS)],
                             check=True, capture_output=True, text=True,
                             env=dict(os.environ, OPENBLAS_NUM_THREADS="1")).stdout
        return json.loads(out.strip().splitlines()[-1])
    return None


def main():
    build = os.environ.get("VELTO_BUILD_DIR") or os.path.join(ROOT, "build", "bench")
    binary = sys.argv[1] if len(sys.argv) > 1 else os.path.join(build, "bench", "velto_bench_diarization")
    if not os.access(binary, os.X_OK):
        sys.exit(f"{binary} not found: build it in Release first (scripts/bench, or VELTO_BUILD_DIR=build/bench "
                 "VELTO_BUILD_TYPE=Release scripts/build --target velto_bench_diarization)")
    with tempfile.TemporaryDirectory() as folder:
        embeddings = os.path.join(folder, "embeddings.f64")
        ours = our_figures(binary, embeddings)
        theirs = scipy_figures(embeddings)

    print(f"Centroid linkage, 2,000 embeddings of 256 values, one thread (median of {REPETITIONS}, wall time)")
    for name, seconds in ours:
        print(f"  {name:52} {seconds * 1e3:9.1f} ms")
    if theirs is None:
        print("  scipy: not installed (python3-scipy), comparison skipped")
        return
    label = f"scipy {theirs['version']} linkage(method='centroid')"
    print(f"  {label:52} {theirs['seconds'] * 1e3:9.1f} ms")
    for name, seconds in ours:
        print(f"  scipy / {name}: {theirs['seconds'] / seconds:.2f}x")


if __name__ == "__main__":
    main()
