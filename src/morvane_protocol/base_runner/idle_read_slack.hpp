// Timer slack of a read worker while its polling loop is idle.
//
// gRPC's blocking reads wait for a message in slices of 100 ms, so a worker blocked in the long poll of an
// idle loop wakes ten times a second only to wait again; on a virtual machine each such wake-up costs some
// 30-150 µs of CPU. A thread's timer slack lets the kernel defer its timed wake-ups by up to that much and
// merge them with other timers. A message still wakes the worker at once: that wake-up is no timer.
//
// The cost: while the slack is raised, the worker's own request for the interpreter lock (made after 5 ms
// of waiting for it) is deferred as well, so when another thread runs Python without pause the worker can
// wait up to the slack for the lock. The slack is therefore raised only for a read that follows a long one
// (the loop has been waiting for work; a new worker counts as waiting), and put back when the read returns:
// reads that follow each other quickly, as in a busy loop or within a stream, keep the default.
//
// Off unless asked for (`base_runner._IDLE_READ_SLACK = True` before the loops start): measured with a Python
// thread that runs without pause, the first item after 5 s of idling took up to about a second with the slack
// (p99 +0.8 s against the default), while the default slack keeps an idle runner below 0.5 % of a core. It stays
// for the comparison in bench/bench_idle.py (`wake`).
#pragma once

#include "glue/clock.hpp"

#include <chrono>
#include <type_traits>

namespace morvane_protocol::base_runner::polling {

class IdleReadSlack {
public:
    // `enabled` false: the reads keep the default slack.
    explicit IdleReadSlack(bool enabled) : enabled_(enabled) {}

    // A read that lasted at least this long marks the loop as idle.
    static constexpr std::chrono::seconds kIdleRead{5};
    // The slack of the reads of an idle loop.
    static constexpr std::chrono::nanoseconds kSlack{std::chrono::milliseconds(1000)};

    // Around each read, on the worker's own thread (the slack is a property of the calling thread).
    void before_read();
    void after_read();

private:
    bool enabled_;
    bool idle_ = true;
    bool raised_ = false;
    glue::Clock::time_point started_;
};

// The read worker keeps it on its stack, where nothing may have a destructor (see read_executor.cpp).
static_assert(std::is_trivially_destructible_v<IdleReadSlack>);

} // namespace morvane_protocol::base_runner::polling
