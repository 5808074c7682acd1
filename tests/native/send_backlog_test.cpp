// The messages of a runner's calls that wait to be sent, counted for the whole runner, and the waiters that their
// changes wake (base_runner/send_backlog, base_runner/send_events).
#include "morvane_protocol/base_runner/send_backlog.hpp"

#include <doctest/doctest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using morvane_protocol::base_runner::polling::CallBacklog;
using morvane_protocol::base_runner::polling::SendBacklog;
using morvane_protocol::base_runner::polling::SendEvents;

TEST_CASE("a message counts from queued until written") {
    auto total = std::make_shared<SendBacklog>(10, 1000);
    CallBacklog call(total);
    call.queued(100);
    call.queued(200);
    CHECK(total->messages() == 2);
    CHECK(total->bytes() == 300);
    call.handed_out(); // gRPC holds the first: it still counts
    CHECK(total->bytes() == 300);
    call.written();
    CHECK(total->messages() == 1);
    CHECK(total->bytes() == 200);
    call.written(); // nothing handed out: nothing changes
    CHECK(total->bytes() == 200);
    call.handed_out();
    call.handed_out(); // nothing left to hand out
    call.written();
    CHECK(total->messages() == 0);
    CHECK(total->bytes() == 0);
}

TEST_CASE("a message handed out and not written stops counting when gRPC takes the next") {
    auto total = std::make_shared<SendBacklog>(10, 1000);
    CallBacklog call(total);
    call.queued(100);
    call.queued(200);
    call.handed_out();
    call.handed_out();
    CHECK(total->messages() == 1);
    CHECK(total->bytes() == 200);
}

TEST_CASE("an ended call gives back all it held, once, and counts nothing after") {
    auto total = std::make_shared<SendBacklog>(10, 1000);
    auto other = std::make_unique<CallBacklog>(total);
    other->queued(7);
    {
        CallBacklog call(total);
        call.queued(100);
        call.queued(200);
        call.handed_out();
        call.ended();
        CHECK(total->messages() == 1);
        CHECK(total->bytes() == 7);
        call.ended();
        call.queued(50);
        call.handed_out();
        call.written();
        CHECK(total->bytes() == 7);
    } // the destructor ends it again: still nothing
    CHECK(total->bytes() == 7);
    other.reset(); // a call destroyed without ended() gives back what it held
    CHECK(total->messages() == 0);
    CHECK(total->bytes() == 0);
}

TEST_CASE("full, exceeded and drained at their boundaries, by messages and by bytes") {
    SendBacklog total(4, 100);
    const auto now = morvane_protocol::glue::Clock::now();
    CHECK(total.drained());
    total.add(2, 50, now); // half of both bounds: still drained
    CHECK(total.drained());
    CHECK_FALSE(total.full());
    total.add(1, 0, now);
    CHECK_FALSE(total.drained());
    total.add(1, 0, now); // at the message bound
    CHECK(total.full());
    CHECK_FALSE(total.exceeded());
    total.add(1, 0, now);
    CHECK(total.exceeded());
    total.add(-4, 50, now); // one message, at the byte bound
    CHECK(total.full());
    CHECK_FALSE(total.exceeded());
    total.add(0, 1, now);
    CHECK(total.exceeded());
}

TEST_CASE("calls on several threads leave the total at zero") {
    auto total = std::make_shared<SendBacklog>(1 << 20, 1LL << 40);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([total, t] {
            for (int round = 0; round < 200; ++round) {
                CallBacklog call(total);
                for (int i = 0; i < 10; ++i)
                    call.queued(i + t);
                std::thread grpc([&] {
                    for (int i = 0; i < 5; ++i) {
                        call.handed_out();
                        call.written();
                    }
                });
                call.ended();
                grpc.join();
            }
        });
    for (auto &t : threads)
        t.join();
    CHECK(total->messages() == 0);
    CHECK(total->bytes() == 0);
}

TEST_CASE("a message being written moves for the time its size needs at the least rate, then the stall time") {
    using std::chrono::milliseconds;
    const auto stall = std::chrono::duration_cast<morvane_protocol::glue::Clock::duration>(milliseconds(1000));
    auto total = std::make_shared<SendBacklog>(10, 1 << 30, 1, /*min_bytes_per_second=*/1 << 20);
    CallBacklog call(total);
    auto now = morvane_protocol::glue::Clock::now();
    call.queued(2 << 20); // 2 MiB: 2 s at the least rate
    call.queued(100);
    CHECK_FALSE(call.stalled(now + milliseconds(900), stall));
    CHECK(call.stalled(now + milliseconds(1100), stall)); // queued, not begun: the stall time alone
    call.handed_out();
    now = morvane_protocol::glue::Clock::now();
    CHECK_FALSE(call.stalled(now + milliseconds(2900), stall));
    const auto held = call.stalled(now + milliseconds(3100), stall);
    REQUIRE(held);
    CHECK(held->writing_bytes == (2 << 20));
    CHECK(std::chrono::duration<double>(held->size_time).count() == doctest::Approx(2.0));
    call.written(); // the next one, small, begun at once: its own time from now
    call.handed_out();
    now = morvane_protocol::glue::Clock::now();
    CHECK_FALSE(call.stalled(now + milliseconds(900), stall));
    CHECK(call.stalled(now + milliseconds(1100), stall));
    call.written();
    CHECK_FALSE(call.stalled(now + milliseconds(100000), stall)); // nothing held: nothing stalls
}

TEST_CASE("without a least rate a message being written stalls after the stall time") {
    using std::chrono::milliseconds;
    const auto stall = std::chrono::duration_cast<morvane_protocol::glue::Clock::duration>(milliseconds(1000));
    auto total = std::make_shared<SendBacklog>(10, 1 << 30);
    CallBacklog call(total);
    call.queued(64 << 20);
    call.handed_out();
    const auto now = morvane_protocol::glue::Clock::now();
    const auto held = call.stalled(now + milliseconds(1100), stall);
    REQUIRE(held);
    CHECK(held->size_time == morvane_protocol::glue::Clock::duration::zero());
}

namespace {

// A thread waiting on SendEvents for `wants` (of `call`), counting the times it is woken, until stopped.
struct CountingWaiter {
    SendEvents &events = SendEvents::get();
    std::atomic<int> woken{0};
    bool waiting = false; // guarded by events.mutex
    bool stop = false;    // guarded by events.mutex
    std::thread thread;

    CountingWaiter(unsigned wants, const void *call) {
        thread = std::thread([this, wants, call] {
            SendEvents::Waiter waiter(events, wants, call);
            morvane_protocol::utils::MutexLock lock(events.mutex);
            waiting = true;
            cv_waiter = &waiter.cv;
            while (!stop) {
                waiter.cv.wait(lock.unique());
                if (!stop)
                    ++woken;
            }
        });
        for (;;) {
            morvane_protocol::utils::MutexLock lock(events.mutex);
            if (waiting)
                break;
        }
    }
    // The count once the wake-ups made so far have been taken, and nothing more for a little while.
    int settled() {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return woken.load();
    }
    ~CountingWaiter() {
        {
            morvane_protocol::utils::MutexLock lock(events.mutex);
            stop = true;
            cv_waiter->notify_all();
        }
        thread.join();
    }
    std::condition_variable *cv_waiter = nullptr; // guarded by events.mutex
};

} // namespace

TEST_CASE(
    "a loop waiting for its call's share is woken by the write that drains it to half, and by nothing else") {
    auto total = std::make_shared<SendBacklog>(4 * SendBacklog::kMinShareMessages, 1LL << 40, 4);
    CallBacklog own(total), other(total);
    for (int i = 0; i < SendBacklog::kMinShareMessages; ++i) {
        own.queued(10);
        other.queued(10);
    }
    CHECK(own.full());
    CountingWaiter waiter(SendEvents::kCallDrained, &own);
    for (int i = 0; i < SendBacklog::kMinShareMessages; ++i) { // another call's share drains: not this loop's
        other.handed_out();
        other.written();
    }
    CHECK(waiter.settled() == 0);
    for (int i = 0; i < SendBacklog::kMinShareMessages / 2 - 1; ++i) {
        own.handed_out();
        own.written();
    }
    CHECK_FALSE(own.drained());
    CHECK(waiter.settled() == 0);
    own.handed_out();
    own.written(); // half: woken
    CHECK(own.drained());
    for (int i = 0; i < 10; ++i) { // the writes after it wake it no more
        own.handed_out();
        own.written();
    }
    CHECK(waiter.settled() == 1);
    own.ended(); // the call's end wakes it too
    CHECK(waiter.settled() == 2);
}

TEST_CASE("the runner's backlog counts its drains to half and its returns within its bound") {
    SendBacklog total(4, 1000);
    const auto now = morvane_protocol::glue::Clock::now();
    CountingWaiter waiter(SendEvents::kRunnerDrained, nullptr);
    total.add(5, 10, now);
    CHECK(total.exceeded());
    total.add(-1, 0, now); // back within the bound
    CHECK(total.withins() == 1);
    CHECK(total.drains() == 0);
    total.add(-1, 0, now);
    CHECK(waiter.settled() == 0);
    total.add(-1, 0, now); // half
    CHECK(total.drains() == 1);
    CHECK(waiter.settled() == 1);
    total.add(-1, 0, now); // below half: no new drain
    total.add(1, 0, now);
    CHECK(total.drains() == 1);
    total.add(2, 0, now); // above half, then half again
    total.add(-2, 0, now);
    CHECK(total.drains() == 2);
    CHECK(waiter.settled() == 2);
}
