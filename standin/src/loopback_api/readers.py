"""Ready-made callable scripts.

`OrderedReader` plays an API that reads a generator's outputs: use one instance as the script of every work
stream (`api.set_default_script("primary", reader)`, and "work" too for several loops) against a runner whose
generator yields texts that begin with "<item id>:<k>:" (k = 0, 1, ...). Set `api.read_pause` for an API that
reads slowly, and `api.keep_read_requests = False` for long runs.
"""

from __future__ import annotations

import itertools
import threading

from loopback_api import items


class OrderedReader:
    """Hands every call a new streaming item ("item-1", "item-2", ...) and reads its outputs until the client
    closes its side, checking that each is the next one of its item, then ends the call.

    Under `lock`: `read` (outputs read, over all calls), `wrong` ((item id, k, the text's first 40 characters)
    of each output that was not the next one), `whole` (items whose `outputs` outputs all came, in order).
    `first_call` is set once the first call has come. A call without a message for `recv_timeout` seconds fails
    its script.

    The first `slow_calls` calls are read one output every `slow_pause` seconds (the others as `api.read_pause`
    says): `read_slow` counts their outputs and `read_fast` the others' (both also in `read`)."""

    def __init__(self, outputs, recv_timeout=120.0, slow_calls=0, slow_pause=None):
        self.outputs = outputs
        self.recv_timeout = recv_timeout
        self.slow_calls = slow_calls
        self.slow_pause = slow_pause
        self.read_slow = 0
        self.read_fast = 0
        self.counter = itertools.count(1)
        self.lock = threading.Lock()
        self.read = 0
        self.wrong = []
        self.whole = 0
        self.first_call = threading.Event()

    def __call__(self, call):
        self.first_call.set()
        n = next(self.counter)
        slow = n <= self.slow_calls
        if slow:
            call.read_pause = self.slow_pause
        item_id = f"item-{n}"
        call.send(items.work(items.streaming_item(item_id)))
        k = 0
        while (request := call.recv(timeout=self.recv_timeout)) is not None:
            for text in items.output_texts(request):
                with self.lock:
                    self.read += 1
                    if slow:
                        self.read_slow += 1
                    else:
                        self.read_fast += 1
                    if not text.startswith(f"{item_id}:{k}:"):
                        self.wrong.append((item_id, k, text[:40]))
                k += 1
        with self.lock:
            self.whole += k == self.outputs
        call.end()
