"""A runner against an API that reads slowly: the runner's memory, its open calls and threads, and whether every
output that the API read arrived whole and in order.

    .venv/bin/python bench/bench_slow_api.py [--seconds 12] [--settle 0] [--read-rate 100] [--outputs 1000] [--kib 16]
                                             [--loops 1] [--fixed-window] [--slow-calls 0] [--slow-rate 5]

The loopback API (in this process) hands a server-streaming item to every work stream and reads its outputs at
--read-rate outputs a second per call, checking that each output is the next one of its item. The runner (a child
process, so that its memory is its own) has a model whose generator yields --outputs outputs of --kib KiB each, as
fast as it can. After --seconds from the first call this prints the runner's resident memory (now and at its
peak), against its resident memory once constructed (the baseline), and beside it the CPU that the runner used over
those seconds after the first --settle of them (its user and system time, all its threads, as % of one core, and per
output read meanwhile); then the calls opened and still open, the runner's threads, and the outputs read (and any out
of order). While the API reads slower than the model yields, the runner's loops wait for their calls to send: that
wait should cost next to nothing. By default gRPC grows each call's flow-control window from its bandwidth estimate
(which a loaded machine inflates), so a call takes many outputs ahead of what the API reads; --fixed-window keeps
gRPC's default window (64 KiB a call), so that every loop soon waits for its call, whatever the machine. Numbers vary
with the machine; nothing here asserts anything.

With --slow-calls K, the first K calls (one on each of K loops, when K is below --loops: a loop stays on its slow
item for as long as the bench runs) are read at --slow-rate outputs a second, and the other calls at --read-rate (0:
as fast as the API can): this prints the outputs a second read from the fast calls and from the slow ones. Run it
again with --slow-calls 0 and the same --read-rate for the fast calls' rate without slow neighbours.
"""

from __future__ import annotations

import argparse
import os
import signal
import subprocess
import sys
import time

from loopback_api import LoopbackAPI, OrderedReader

RUNNER_CHILD = r"""
import logging, sys
from loopback_api import items
from morvane_grpc.grpc.api import service_pb2
import morvane_protocol.base_runner as br

base_url, outputs, size, loops = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
logging.getLogger("morvane").setLevel(logging.ERROR)

class Model(br.BaseRunner):
    def runner_item_predict(self, request):
        return service_pb2.RunnerItemOutput()

    def runner_item_generate(self, request):
        for k in range(outputs):
            yield items.text_output(f"{request.id}:{k}:".ljust(size, "x"))

    def runner_item_stream(self, request_iterator):
        return iter(())

    def get_runner_item_output_for_status(self, status):
        return service_pb2.RunnerItemOutput()

runner = Model("bench", "np", "cc", user_id="u", pat="p", base_url=base_url, num_parallel_polls=loops)
print("constructed", flush=True)
sys.stdin.readline()
runner.start()
"""


def proc_status(pid):
    """VmRSS and VmHWM in MiB and the number of threads of process `pid`."""
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM", "Threads"):
                fields[key] = value.split()[0]
    return int(fields["VmRSS"]) / 1024, int(fields["VmHWM"]) / 1024, int(fields["Threads"])


def cpu_seconds(pid):
    """User and system time of process `pid` in seconds, all its threads (those that ended included)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rpartition(")")[2].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=float, default=12.0)
    parser.add_argument("--read-rate", type=float, default=100.0, help="outputs a second that the API reads per call")
    parser.add_argument("--outputs", type=int, default=1000, help="outputs of each item")
    parser.add_argument("--kib", type=int, default=16, help="KiB of each output")
    parser.add_argument("--loops", type=int, default=1, help="polling loops of the runner")
    parser.add_argument("--settle", type=float, default=0.0, help="seconds after the first call before the CPU counts")
    parser.add_argument("--fixed-window", action="store_true", help="the API keeps gRPC's default window per call")
    parser.add_argument("--slow-calls", type=int, default=0, help="calls read at --slow-rate (the first ones)")
    parser.add_argument("--slow-rate", type=float, default=5.0, help="outputs a second that the API reads per slow call")
    args = parser.parse_args()

    reader = OrderedReader(args.outputs, recv_timeout=600, slow_calls=args.slow_calls,
                           slow_pause=1.0 / args.slow_rate)
    api = LoopbackAPI(max_workers=2048, bdp_probe=not args.fixed_window)
    api.read_pause = 1.0 / args.read_rate if args.read_rate > 0 else 0.0
    api.keep_read_requests = False
    api.set_default_script("primary", reader)
    api.set_default_script("work", reader)
    api.start()
    child = subprocess.Popen(
        [sys.executable, "-c", RUNNER_CHILD, api.base_url, str(args.outputs), str(args.kib * 1024), str(args.loops)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        child.stdout.readline()
        baseline, _, _ = proc_status(child.pid)
        child.stdin.write("\n")
        child.stdin.flush()
        reader.first_call.wait(30)
        start = time.monotonic()
        cpu_start = read_start = None
        most_threads = 0
        while time.monotonic() - start < args.seconds:
            if cpu_start is None and time.monotonic() - start >= args.settle:
                cpu_start, cpu_from = cpu_seconds(child.pid), time.monotonic()
                with reader.lock:
                    read_start, fast_start, slow_start = reader.read, reader.read_fast, reader.read_slow
            most_threads = max(most_threads, proc_status(child.pid)[2])
            time.sleep(0.2)
        cpu = cpu_seconds(child.pid) - cpu_start
        elapsed = time.monotonic() - cpu_from
        rss, peak, threads = proc_status(child.pid)
        calls = [c for c in api.calls if c.kind in ("primary", "work")]
        open_calls = sum(1 for c in calls if not c.done)
        with reader.lock:
            read, wrong, whole = reader.read, len(reader.wrong), reader.whole
            fast, slow = reader.read_fast - fast_start, reader.read_slow - slow_start
        window = "gRPC's default window" if args.fixed_window else "windows grown by gRPC"
        rate = f"{args.read_rate:g} outputs/s" if args.read_rate > 0 else "full speed"
        print(f"slow API: {rate} per call, items of {args.outputs} outputs of {args.kib} KiB, "
              f"{args.loops} loop(s), {window}, after {args.seconds:g} s (CPU over the last {elapsed:.0f} s)")
        print(f"slow API: runner RSS {rss:7.1f} MiB (peak {peak:7.1f} MiB), constructed {baseline:6.1f} MiB, "
              f"ratio now / constructed {rss / baseline:5.2f}; CPU {100 * cpu / elapsed:5.1f} % of a core "
              f"({1000 * cpu / max(read - read_start, 1):.2f} ms per output read)")
        print(f"slow API: calls opened {len(calls)}, still open {open_calls}; runner threads {threads} "
              f"(most {most_threads})")
        print(f"slow API: outputs read {read}, out of order {wrong}; items read whole {whole}")
        print(f"slow API: {args.slow_calls} call(s) read at {args.slow_rate:g} outputs/s: over the last "
                  f"{elapsed:.0f} s the fast calls read {fast / elapsed:8.1f} outputs/s, the slow ones "
                  f"{slow / elapsed:6.1f} outputs/s")
    finally:
        child.send_signal(signal.SIGTERM)
        try:
            child.wait(60)
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait()
        api.stop(grace=0)
    sys.stdout.flush()  # os._exit skips it, and a pipe or a file holds the lines above until then
    os._exit(0)


if __name__ == "__main__":
    main()
