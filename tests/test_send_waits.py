"""The waits on the send side are woken by what ends them, not by polling: 16 loops whose calls all wait for an API
that reads 10 outputs a second sleep between the writes that give them room (each polled every 5 ms before, taking
the interpreter each time: about 200 wake-ups a second per loop), and with nothing waiting to be sent the send watch
does not wake at all (it looked once a second before). Counted as the kernel counts a thread's voluntary context
switches, in a fresh runner process."""

from __future__ import annotations

import itertools
import os
import signal
import subprocess
import sys
import threading
import time

from loopback_api import LoopbackAPI, items

from support import wait_until

CHILD = r"""
import sys, threading
from loopback_api import items
from morvane_grpc.grpc.api import service_pb2
import morvane_protocol.base_runner as br

def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()

class Model(br.BaseRunner):
    def runner_item_predict(self, request):
        return service_pb2.RunnerItemOutput()

    def runner_item_generate(self, request):
        output = items.text_output("x" * 1024)
        say(f"started {request.id}")
        while True:
            yield output

    def runner_item_stream(self, request_iterator):
        return iter(())

    def get_runner_item_output_for_status(self, status):
        return service_pb2.RunnerItemOutput()

def threads():
    for t in threading.enumerate():
        say(f"thread {t.native_id} {t.name}")
    say("threads listed")

runner = Model("r", "np", "cc", user_id="u", pat="p", base_url=sys.argv[1], num_parallel_polls=int(sys.argv[2]))
threading.Timer(float(sys.argv[3]), threads).start()
runner.start()
"""


def wakes(pid, tid):
    """The voluntary context switches of thread `tid` of process `pid` so far; None once the thread has ended."""
    try:
        with open(f"/proc/{pid}/task/{tid}/status") as f:
            for line in f:
                if line.startswith("voluntary_ctxt_switches:"):
                    return int(line.split()[1])
    except FileNotFoundError:
        return None
    raise AssertionError(f"no context switches of thread {tid}")


def run(script, loops, list_after, seconds, ready=lambda lines: True):
    """The runner (`loops` loops) against a loopback API serving `script`; once it has listed its threads (after
    `list_after` seconds) and `ready(lines)` holds, counts each thread's wake-ups for `seconds` seconds. Returns
    {thread name: wake-ups a second}."""
    api = LoopbackAPI(max_workers=4 * loops + 8, bdp_probe=False)
    api.keep_read_requests = False
    api.set_default_script("primary", script)
    api.set_default_script("work", script)
    api.start()
    env = {k: v for k, v in os.environ.items() if not k.startswith("MORVANE_")}
    env["MORVANE_CONTROL_CHANNEL_ENABLE"] = "false"
    proc = subprocess.Popen([sys.executable, "-c", CHILD, api.base_url, str(loops), str(list_after)], env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    lines = []
    reader = threading.Thread(target=lambda: lines.extend(line.strip() for line in proc.stdout), daemon=True)
    reader.start()
    try:
        wait_until(lambda: "threads listed" in lines and ready(lines), timeout=120, interval=0.05)
        names = dict(line.split(" ", 2)[1:] for line in lines if line.startswith("thread "))
        before = {tid: wakes(proc.pid, tid) for tid in names}
        time.sleep(seconds)
        after = {tid: wakes(proc.pid, tid) for tid in names}
        return {names[tid]: (after[tid] - n) / seconds for tid, n in before.items()
                if n is not None and after[tid] is not None}
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(60)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            api.stop(grace=0)


def test_loops_that_wait_for_a_slow_api_sleep_until_room_comes():
    """16 loops, each on an endless stream of 1 KiB outputs read at 10 a second: each loop wakes once its call's
    share has drained to half (every few seconds), and a few times around it for the interpreter's lock."""
    counter = itertools.count(1)

    def script(call):
        call.read_pause = 0.1
        call.send(items.work(items.streaming_item(f"item-{next(counter)}")))
        while call.recv(timeout=None) is not None:
            pass
        call.end()

    loops = 16
    rates = run(script, loops, list_after=3.0, seconds=4.0,
                ready=lambda lines: sum(line.startswith("started") for line in lines) >= loops)
    polling = [rate for name, rate in rates.items() if name.startswith("runner-poll")]
    assert len(polling) == loops, rates
    # Polling, each loop woke about 200 times a second.
    assert sum(polling) / loops < 30, sorted(polling)


def test_the_send_watch_sleeps_while_nothing_waits_to_be_sent():
    """Four loops whose calls get no work: their opening messages are sent, nothing waits, and the watch's thread
    does not wake (it looked once a second before)."""

    def idle(call):
        call.wait_for_cancel()

    rates = run(idle, 4, list_after=2.0, seconds=4.0)
    assert rates["runner-send-watch"] * 4.0 <= 1, rates
