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
output read meanwhile, with the page faults per output: pages touched afresh, which with outputs of a MiB and more
cost much of that CPU); then the calls opened and still open, the runner's threads, and the outputs read (and any out
of order). While the API reads slower than the model yields, the runner's loops wait for their calls to send: that
wait should cost next to nothing. By default gRPC grows each call's flow-control window from its bandwidth estimate
(which a loaded machine inflates), so a call takes many outputs ahead of what the API reads; --fixed-window keeps
gRPC's default window (64 KiB a call), so that every loop soon waits for its call, whatever the machine. Numbers vary
with the machine; nothing here asserts anything.

With --slow-calls K, the first K calls (one on each of K loops, when K is below --loops: a loop stays on its slow
item for as long as the bench runs) are read at --slow-rate outputs a second, and the other calls at --read-rate (0:
as fast as the API can): this prints the outputs a second read from the fast calls and from the slow ones. Run it
again with --slow-calls 0 and the same --read-rate for the fast calls' rate without slow neighbours.

With --compare, the same sends are measured through a plain grpcio client too (a child process with one thread per
loop on one channel, whose request generators make each output when gRPC asks for it, copied into its message the
cheapest way), against a fresh API each time, in alternating order over --rounds rounds; this prints the outputs a
second read from the fast calls, the CPU and the page faults per output read, runner against client. With --slow-calls K it also
runs the --loops - K fast loops alone, and prints the share of their rate alone that the fast loops keep beside the
slow ones, for the runner and the client. For example:

    .venv/bin/python bench/bench_slow_api.py --compare --kib 1024 --read-rate 0 --loops 4 --settle 2
    .venv/bin/python bench/bench_slow_api.py --compare --kib 1024 --read-rate 0 --loops 16 --fixed-window --settle 2
    .venv/bin/python bench/bench_slow_api.py --compare --kib 8192 --outputs 100 --read-rate 0 --loops 4 --settle 2
    .venv/bin/python bench/bench_slow_api.py --compare --kib 16 --read-rate 0 --loops 64 --slow-calls 32 --settle 2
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


# A plain grpcio client doing the same sends: one thread per loop, each making call after call on one channel
# shared by all (as the runner's loops share theirs); gRPC pulls each call's request generator on its own thread,
# and the generator yields the opening message, then, once the item has come, the model's outputs one by one as
# gRPC asks for them, each wrapped in the message that the runner sends.
CLIENT_CHILD = r"""
import queue, sys, threading, uuid
from loopback_api import items
from morvane.client.base import BaseClient
from morvane_grpc.grpc.api import service_pb2
from morvane_grpc.grpc.api.status import status_code_pb2, status_pb2

base_url, outputs, size, loops = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
client = BaseClient(user_id="u", app_id="", base=base_url, pat="p")
stub, channel = client.auth_helper.get_stub_and_channel()
auth = client.auth_helper.metadata[0]

def generate(item_id):
    for k in range(outputs):
        yield items.text_output(f"{item_id}:{k}:".ljust(size, "x"))

def calls():
    while True:
        got = queue.SimpleQueue()

        def requests():
            yield service_pb2.PostRunnerItemOutputsRequest(
                runner_id="bench", nodepool_id="np", compute_cluster_id="cc",
                status=status_pb2.Status(code=status_code_pb2.RUNNER_STREAM_START, description="Success"))
            item_id = got.get()
            if item_id is None:
                return
            for output in generate(item_id):
                message = service_pb2.PostRunnerItemOutputsRequest(
                    runner_id="bench", nodepool_id="np", compute_cluster_id="cc", runner_item_id=item_id,
                    status=status_pb2.Status(code=status_code_pb2.SUCCESS, description="Success"))
                # The cheapest copy of the output into the message (the constructor and append() copy it
                # through its serialized form).
                message.runner_item_outputs.add().CopyFrom(output)
                yield message

        call = stub.ProcessRunnerItems(requests(), metadata=(("x-request-id", "runner-" + uuid.uuid4().hex), auth),
                                       timeout=1845, wait_for_ready=False)
        try:
            first = next(call)
            got.put(first.runner_items[0].id)
            for _ in call:
                pass
        except Exception:
            got.put(None)

print("constructed", flush=True)
sys.stdin.readline()
threads = [threading.Thread(target=calls, daemon=True) for _ in range(loops)]
for t in threads:
    t.start()
threading.Event().wait()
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


def minor_faults(pid):
    """Minor page faults of process `pid` (all its threads, those that ended included): pages that it touched
    for the first time since it took them from the system, or again after it gave them back."""
    with open(f"/proc/{pid}/stat") as f:
        return int(f.read().rpartition(")")[2].split()[7])


def run(args, kind, loops, slow_calls):
    """One run of the runner (kind "runner") or the plain client ("client") against a fresh API: a dict of what
    it measured."""
    reader = OrderedReader(args.outputs, recv_timeout=600, slow_calls=slow_calls, slow_pause=1.0 / args.slow_rate)
    api = LoopbackAPI(max_workers=2048, bdp_probe=not args.fixed_window)
    api.read_pause = 1.0 / args.read_rate if args.read_rate > 0 else 0.0
    api.keep_read_requests = False
    api.set_default_script("primary", reader)
    api.set_default_script("work", reader)
    api.start()
    child = subprocess.Popen(
        [sys.executable, "-c", RUNNER_CHILD if kind == "runner" else CLIENT_CHILD, api.base_url, str(args.outputs),
         str(args.kib * 1024), str(loops)],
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
                faults_start = minor_faults(child.pid)
                with reader.lock:
                    read_start, fast_start, slow_start = reader.read, reader.read_fast, reader.read_slow
            most_threads = max(most_threads, proc_status(child.pid)[2])
            time.sleep(0.2)
        cpu = cpu_seconds(child.pid) - cpu_start
        faults = minor_faults(child.pid) - faults_start
        elapsed = time.monotonic() - cpu_from
        rss, peak, threads = proc_status(child.pid)
        calls = [c for c in api.calls if c.kind in ("primary", "work")]
        with reader.lock:
            got = dict(read=reader.read, wrong=len(reader.wrong), whole=reader.whole,
                       fast=(reader.read_fast - fast_start) / elapsed, slow=(reader.read_slow - slow_start) / elapsed,
                       read_rate=(reader.read - read_start) / elapsed)
        got.update(rss=rss, peak=peak, baseline=baseline, cpu=cpu, elapsed=elapsed, threads=threads,
                   most_threads=most_threads, calls=len(calls), open_calls=sum(1 for c in calls if not c.done),
                   cpu_per_output=cpu / max(got["read"] - read_start, 1),
                   faults_per_output=faults / max(got["read"] - read_start, 1))
        return got
    finally:
        child.send_signal(signal.SIGTERM if kind == "runner" else signal.SIGKILL)
        try:
            child.wait(60)
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait()
        api.stop(grace=0)


def report(args, got):
    window = "gRPC's default window" if args.fixed_window else "windows grown by gRPC"
    rate = f"{args.read_rate:g} outputs/s" if args.read_rate > 0 else "full speed"
    print(f"slow API: {rate} per call, items of {args.outputs} outputs of {args.kib} KiB, "
          f"{args.loops} loop(s), {window}, after {args.seconds:g} s (CPU over the last {got['elapsed']:.0f} s)")
    print(f"slow API: runner RSS {got['rss']:7.1f} MiB (peak {got['peak']:7.1f} MiB), constructed "
          f"{got['baseline']:6.1f} MiB, ratio now / constructed {got['rss'] / got['baseline']:5.2f}; CPU "
          f"{100 * got['cpu'] / got['elapsed']:5.1f} % of a core ({1000 * got['cpu_per_output']:.2f} ms per output read, "
          f"{got['faults_per_output']:.0f} page faults per output)")
    print(f"slow API: calls opened {got['calls']}, still open {got['open_calls']}; runner threads {got['threads']} "
          f"(most {got['most_threads']})")
    print(f"slow API: outputs read {got['read']}, out of order {got['wrong']}; items read whole {got['whole']}")
    print(f"slow API: {args.slow_calls} call(s) read at {args.slow_rate:g} outputs/s: over the last "
          f"{got['elapsed']:.0f} s the fast calls read {got['fast']:8.1f} outputs/s, the slow ones "
          f"{got['slow']:6.1f} outputs/s", flush=True)


def compare(args):
    """The runner against the plain client, in alternating order: outputs read a second and CPU per output; with
    --slow-calls, the fast calls' rate beside the slow ones against the same number of fast loops alone."""
    import statistics

    fast_loops = args.loops - args.slow_calls
    runs = {"runner": [], "client": []}
    for k in range(args.rounds):
        order = ["runner", "client"] if k % 2 == 0 else ["client", "runner"]
        for kind in order:
            got = run(args, kind, args.loops, args.slow_calls)
            alone = run(args, kind, fast_loops, 0) if args.slow_calls else None
            runs[kind].append((got, alone))
            line = (f"compare: round {k + 1}: {kind:6s} {args.loops} loops: {got['fast']:8.1f} outputs/s read from "
                    f"{fast_loops} fast loop(s), CPU {1000 * got['cpu_per_output']:6.2f} ms per output, "
                    f"{got['faults_per_output']:6.0f} page faults per output, "
                    f"{got['wrong']} out of order")
            if alone:
                line += (f"; {fast_loops} fast loops alone {alone['fast']:8.1f} outputs/s, share kept beside "
                         f"{args.slow_calls} slow {got['fast'] / alone['fast']:5.2f}")
            print(line, flush=True)
    med = {kind: dict(rate=statistics.median(g["fast"] for g, _ in r),
                      cpu=statistics.median(g["cpu_per_output"] for g, _ in r),
                      faults=statistics.median(g["faults_per_output"] for g, _ in r),
                      share=statistics.median(g["fast"] / a["fast"] for g, a in r) if args.slow_calls else None)
           for kind, r in runs.items()}
    rr, cc = med["runner"], med["client"]
    print(f"compare: median outputs/s runner {rr['rate']:8.1f}, plain client {cc['rate']:8.1f}, ratio "
          f"{rr['rate'] / cc['rate']:5.2f}; CPU per output runner {1000 * rr['cpu']:6.2f} ms, plain client "
          f"{1000 * cc['cpu']:6.2f} ms, ratio {rr['cpu'] / cc['cpu']:5.2f}; page faults per output runner "
          f"{rr['faults']:6.0f}, plain client {cc['faults']:6.0f}")
    if args.slow_calls:
        print(f"compare: median share kept by the fast loops beside the slow ones: runner {rr['share']:5.2f}, "
              f"plain client {cc['share']:5.2f}")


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
    parser.add_argument("--compare", action="store_true",
                        help="measure the runner against a plain grpcio client doing the same sends")
    parser.add_argument("--rounds", type=int, default=1, help="alternating rounds of --compare")
    parser.add_argument("--plain-client", action="store_true", help="measure the plain client alone (for profiles)")
    args = parser.parse_args()
    if args.compare:
        compare(args)
    else:
        report(args, run(args, "client" if args.plain_client else "runner", args.loops, args.slow_calls))
    sys.stdout.flush()  # os._exit skips it, and a pipe or a file holds the lines above until then
    os._exit(0)


if __name__ == "__main__":
    main()
