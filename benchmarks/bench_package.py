"""Benchmark data package: download and unpack speed, and peak memory.

A local HTTP server (a child process on 127.0.0.1, so it does not compete for this
process's GIL) serves a zip package of random, incompressible members. In this process the
native download is timed against a plain httpx stream-to-file copy of the same address, and
download plus unpacking against that copy followed by zipfile's extractall. Peak memory is
the largest amount of memory Python allocated during one native download (tracemalloc),
for two package sizes: it must stay at a few chunks whatever the size.

    python benchmarks/bench_package.py [--mb 200] [--repeat 3]
"""

from __future__ import annotations

import argparse
import contextlib
import functools
import http.server
import io
import multiprocessing
import os
import shutil
import statistics
import sys
import tempfile
import zipfile
from pathlib import Path

import httpx

from kelvora.backtest import _parcel as parcel
from timing import best_of, traced_peak

MIB = 1 << 20


def make_package(path: Path, size_mb: int) -> None:
    member = 10 * MIB
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as zf:
        written = 0
        i = 0
        while written < size_mb * MIB:
            n = min(member, size_mb * MIB - written)
            zf.writestr(f"benchmark/part_{i:03d}.bin", os.urandom(n))
            written += n
            i += 1


class _QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def _serve(folder: str, port_queue) -> None:
    handler = functools.partial(_QuietHandler, directory=folder)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    port_queue.put(server.server_address[1])
    server.serve_forever()


@contextlib.contextmanager
def local_server(folder: Path):
    ctx = multiprocessing.get_context("spawn")
    q = ctx.Queue()
    proc = ctx.Process(target=_serve, args=(str(folder), q), daemon=True)
    proc.start()
    try:
        yield f"http://127.0.0.1:{q.get(timeout=30)}"
    finally:
        proc.terminate()
        proc.join()


def plain_copy(url: str, dest: Path, chunk_size: int | None = MIB) -> None:
    with httpx.stream("GET", url) as r, dest.open("wb") as f:
        r.raise_for_status()
        for chunk in r.iter_bytes(chunk_size):
            f.write(chunk)


def plain_download_and_unpack(url: str, dest: Path, store: Path) -> None:
    plain_copy(url, dest)
    with zipfile.ZipFile(dest) as zf:
        zf.extractall(store)
    dest.unlink()


class Client:
    def __init__(self, url: str):
        self.url = url

    def get(self, path):
        return {"download_url": self.url, "content_type": "application/zip"}


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--mb", type=int, default=200)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        served = root / "served"
        served.mkdir()
        small_mb = max(1, args.mb // 4)
        make_package(served / "pkg.zip", args.mb)
        make_package(served / "small.zip", small_mb)
        size = (served / "pkg.zip").stat().st_size
        work = root / "work"
        part = work / "temp" / "benchmark.part"
        store = work / "env"
        ref_file = work / "ref.bin"

        def clean():
            shutil.rmtree(work, ignore_errors=True)
            (work / "temp").mkdir(parents=True)

        with local_server(served) as base, contextlib.redirect_stderr(io.StringIO()):
            url = f"{base}/pkg.zip"
            # Warm both paths once (page cache, connection setup).
            clean()
            plain_copy(url, ref_file)
            parcel._stream_download(url, part)

            # Interleave the two, swapping which goes first, so that drifts of the machine
            # (page cache write-back above all) hit both alike.
            def race(reference, native):
                t_ref, t_nat = [], []
                for i in range(args.repeat * 2):
                    pair = [(t_ref, reference), (t_nat, native)]
                    for times, fn in pair if i % 2 == 0 else pair[::-1]:
                        times.append(best_of(fn, 1, before=clean))
                # Each round's two runs sit side by side; the median of their ratios is
                # robust against a noisy neighbour on the machine.
                return min(t_ref), min(t_nat), statistics.median(r / n for r, n in zip(t_ref, t_nat))

            ref, nat, ratio = race(lambda: plain_copy(url, ref_file), lambda: parcel._stream_download(url, part))
            ref_raw, nat_raw, ratio_raw = race(
                lambda: plain_copy(url, ref_file, None), lambda: parcel._stream_download(url, part)
            )
            ref2, nat2, ratio2 = race(
                lambda: plain_download_and_unpack(url, ref_file, store),
                lambda: parcel.download_benchmark_package(Client(url), store),
            )

            peaks = {}
            for name, mb in (("small.zip", small_mb), ("pkg.zip", args.mb)):
                clean()
                peaks[mb] = traced_peak(lambda: parcel._stream_download(f"{base}/{name}", part))

    mb = size / MIB
    print(f"package: {mb:.1f} MiB; speeds are the best of {args.repeat * 2} runs, "
          f"ratios the median of {args.repeat * 2} side-by-side pairs")
    print(f"transfer     plain httpx copy, 1 MiB chunks {mb / ref:8.1f} MiB/s   native {mb / nat:8.1f} MiB/s   "
          f"throughput ratio native/plain = {ratio:.3f} (target >= 0.9)")
    print(f"transfer     plain httpx copy, chunks as they arrive {mb / ref_raw:8.1f} MiB/s   "
          f"native {mb / nat_raw:8.1f} MiB/s   throughput ratio native/plain = {ratio_raw:.3f}")
    print(f"transfer+unpack  plain httpx copy + extractall {mb / ref2:8.1f} MiB/s   native {mb / nat2:8.1f} MiB/s   "
          f"throughput ratio native/plain = {ratio2:.3f} (target >= 0.95)")
    for size_mb, peak in peaks.items():
        print(f"peak Python memory during a {size_mb} MiB download: {peak / MIB:.2f} MiB")
    print(f"chunk size: {parcel._DOWNLOAD_CHUNK_SIZE / MIB:.0f} MiB; peak must not grow with the package size")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
