// The messages of a runner's calls that wait to be sent, counted for the whole runner and for each polling loop,
// and the waiters that their changes wake (base_runner/send_backlog, base_runner/send_events).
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
using morvane_protocol::base_runner::polling::LoopBacklog;
using morvane_protocol::base_runner::polling::SendBacklog;
using morvane_protocol::base_runner::polling::SendEvents;
using morvane_protocol::base_runner::polling::SendLink;

namespace {

std::shared_ptr<LoopBacklog> loop_of(std::shared_ptr<SendBacklog> total) {
    return std::make_shared<LoopBacklog>(std::move(total));
}

} // namespace

TEST_CASE("a message counts from queued until written") {
    auto total = std::make_shared<SendBacklog>(10, 1000);
    auto loop = loop_of(total);
    CallBacklog call(loop);
    call.queued(100);
    call.queued(200);
    CHECK(loop->messages() == 2);
    CHECK(loop->bytes() == 300);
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
    CallBacklog call(loop_of(total));
    call.queued(100);
    call.queued(200);
    call.handed_out();
    call.handed_out();
    CHECK(total->messages() == 1);
    CHECK(total->bytes() == 200);
}

TEST_CASE("an ended call gives back all it held, once, and counts nothing after") {
    auto total = std::make_shared<SendBacklog>(10, 1000);
    auto loop = loop_of(total);
    auto other = std::make_unique<CallBacklog>(loop);
    other->queued(7);
    {
        CallBacklog call(loop);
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
    CHECK(loop->bytes() == 7);
    other.reset(); // a call destroyed without ended() gives back what it held
    CHECK(total->messages() == 0);
    CHECK(total->bytes() == 0);
    CHECK(loop->messages() == 0);
}

TEST_CASE("a loop's share: the bound divided among the loops, at least the least share, at most the bound") {
    CHECK(SendBacklog(1024, 64 << 20, 4).share_messages() == 256);
    CHECK(SendBacklog(1024, 64 << 20, 4).share_bytes() == (16 << 20));
    CHECK(SendBacklog(1024, 64 << 20, 64).share_messages() == 16);
    CHECK(SendBacklog(1024, 64 << 20, 64).share_bytes() == (1 << 20));
    // Beyond the loops that the least share allows, each loop still holds the least share.
    CHECK(SendBacklog(1024, 64 << 20, 1024).share_messages() == SendBacklog::kMinShareMessages);
    CHECK(SendBacklog(1024, 1 << 20, 64).share_bytes() == SendBacklog::kMinShareBytes);
    CHECK(SendBacklog(4, 100, 8).share_messages() == 4); // never more than the bound
    CHECK(SendBacklog(4, 100, 8).share_bytes() == 100);
}

TEST_CASE("a loop's calls: full, exceeded and drained at the share's boundaries, by messages and by bytes") {
    auto total = std::make_shared<SendBacklog>(4, 100);
    LoopBacklog loop(total);
    const auto now = morvane_protocol::glue::Clock::now();
    CHECK(loop.drained());
    loop.add(2, 50, now); // half of both: still drained
    CHECK(loop.drained());
    CHECK_FALSE(loop.full());
    loop.add(1, 0, now);
    CHECK_FALSE(loop.drained());
    loop.add(1, 0, now); // at the message share
    CHECK(loop.full());
    CHECK_FALSE(loop.exceeded());
    loop.add(1, 0, now);
    CHECK(loop.exceeded());
    loop.add(-4, 50, now); // one message, at the byte share
    CHECK(loop.full());
    CHECK_FALSE(loop.exceeded());
    loop.add(0, 1, now);
    CHECK(loop.exceeded());
    CHECK(total->messages() == 1);
    CHECK(total->bytes() == 101);
}

TEST_CASE("the calls of one loop share its share, and leave the other loops' room whole") {
    // 4 loops: a share of 16 messages each.
    auto total = std::make_shared<SendBacklog>(64, 1LL << 40, 4, 0);
    auto slow = loop_of(total), fast = loop_of(total);
    std::vector<std::unique_ptr<CallBacklog>> calls; // an item's call, and those of earlier items that still send
    for (int c = 0; c < 3; ++c) {
        calls.push_back(std::make_unique<CallBacklog>(slow));
        for (int i = 0; i < 6; ++i)
            calls.back()->queued(10);
    }
    CHECK(slow->messages() == 18);
    CHECK(slow->exceeded());
    CallBacklog quick(fast);
    quick.queued(10);
    CHECK_FALSE(fast->full()); // what the slow loop holds takes no room of the other's
    calls.front()->ended();
    CHECK_FALSE(slow->exceeded()); // an earlier item's call ended: within the share again
    CHECK(slow->messages() == 12);
    CHECK(total->messages() == 13);
}

TEST_CASE("calls on several threads leave the total at zero") {
    auto total = std::make_shared<SendBacklog>(1 << 20, 1LL << 40);
    auto shared_loop = loop_of(total);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([total, shared_loop, t] {
            for (int round = 0; round < 200; ++round) {
                CallBacklog call(shared_loop);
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
    CHECK(shared_loop->messages() == 0);
    CHECK(shared_loop->bytes() == 0);
}

TEST_CASE("a message being written moves for the time its size needs at the least rate, then the stall time") {
    using std::chrono::milliseconds;
    const auto stall = std::chrono::duration_cast<morvane_protocol::glue::Clock::duration>(milliseconds(1000));
    auto total = std::make_shared<SendBacklog>(10, 1 << 30, 1, /*min_bytes_per_second=*/1 << 20);
    CallBacklog call(loop_of(total));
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
    CallBacklog call(loop_of(total));
    call.queued(64 << 20);
    call.handed_out();
    const auto now = morvane_protocol::glue::Clock::now();
    const auto held = call.stalled(now + milliseconds(1100), stall);
    REQUIRE(held);
    CHECK(held->size_time == morvane_protocol::glue::Clock::duration::zero());
}

TEST_CASE("a link counts what is in flight on it, and an equal turn of each message beside a given one") {
    SendLink link(1 << 20);
    const auto now = morvane_protocol::glue::Clock::now();
    link.began(4 << 20, now);
    link.began(1 << 20, now);
    link.began(100, now);
    SendLink::Look look = link.look();
    CHECK(look.count() == 3);
    CHECK(look.bytes() == (5 << 20) + 100);
    CHECK(look.shared(2 << 20) == (3 << 20) + 100); // the 4 MiB one counts with 2 MiB
    CHECK(look.shared(100) == 300);
    CHECK(look.shared(8 << 20) == look.bytes());
    link.finished(1 << 20, true, now);
    link.finished(100, false, now); // its call ended: no write
    look = link.look();
    CHECK(look.writes == 1);
    CHECK(look.sizes == std::vector<long long>{4 << 20});
}

namespace {

// Looks at `call` as the watch does: with a look at its link taken `now`.
std::optional<CallBacklog::Stall> stalled_on(CallBacklog &call, SendLink &link,
                                             morvane_protocol::glue::Clock::time_point now,
                                             morvane_protocol::glue::Clock::duration stall) {
    const SendLink::Look look = link.look();
    return call.stalled(now, stall, &look);
}

} // namespace

TEST_CASE("messages that share a link move for the time they all need at the least rate, while the link moves") {
    using std::chrono::milliseconds;
    const auto stall = std::chrono::duration_cast<morvane_protocol::glue::Clock::duration>(milliseconds(1000));
    auto total = std::make_shared<SendBacklog>(100, 1 << 30, 1, /*min_bytes_per_second=*/1 << 20);
    auto link = std::make_shared<SendLink>(1 << 20);
    std::vector<std::unique_ptr<CallBacklog>> calls;
    for (int i = 0; i < 4; ++i) {
        calls.push_back(std::make_unique<CallBacklog>(loop_of(total)));
        calls.back()->set_link(link);
        calls.back()->queued(2 << 20);
        calls.back()->handed_out();
    }
    const auto now = morvane_protocol::glue::Clock::now();
    CallBacklog &first = *calls.front();
    // Four messages of 2 MiB at once: 8 s at the least rate before the stall time begins, not 2 s.
    CHECK_FALSE(stalled_on(first, *link, now + milliseconds(3100), stall));
    CHECK_FALSE(stalled_on(first, *link, now + milliseconds(8900), stall));
    // Once that has passed, the link stopped with it: nothing has been written on it since.
    const auto held = stalled_on(first, *link, now + milliseconds(9100), stall);
    REQUIRE(held);
    CHECK(held->writing_bytes == (2 << 20));
    CHECK(held->shared_bytes == (8 << 20));
    CHECK(std::chrono::duration<double>(held->size_time).count() == doctest::Approx(8.0));
}

// A link at the least rate of 1 MiB a second with twelve messages of 1 MiB on the wire since `start`, then a small
// one of a call behind them, handed out (what the socket holds goes first).
struct TwelveOnTheWire {
    std::shared_ptr<SendBacklog> total =
        std::make_shared<SendBacklog>(100, 1 << 30, 1, /*min_bytes_per_second=*/1 << 20);
    std::shared_ptr<SendLink> link = std::make_shared<SendLink>(1 << 20);
    const morvane_protocol::glue::Clock::time_point start = morvane_protocol::glue::Clock::now();
    CallBacklog behind{loop_of(total)};

    TwelveOnTheWire() {
        for (int i = 0; i < 12; ++i)
            link->began(1 << 20, start);
        behind.set_link(link);
        behind.queued(1000);
        behind.handed_out();
    }
};

TEST_CASE_FIXTURE(
    TwelveOnTheWire,
    "a link that keeps carrying its messages at the least rate stalls none of them; one that stops does") {
    using std::chrono::milliseconds;
    using std::chrono::seconds;
    const auto stall = std::chrono::duration_cast<morvane_protocol::glue::Clock::duration>(milliseconds(1000));
    // The link writes one of them a second: it carries them at the least rate, and the small one waits.
    for (int second = 1; second <= 10; ++second) {
        link->finished(1 << 20, true, start + seconds(second));
        CHECK_FALSE(stalled_on(behind, *link, start + seconds(second) + milliseconds(900), stall));
    }
    // Then it stops: the two left and the small one need 2 s at the least rate, then the stall time.
    CHECK_FALSE(stalled_on(behind, *link, start + seconds(10) + milliseconds(2900), stall));
    CHECK(stalled_on(behind, *link, start + seconds(10) + milliseconds(3100), stall));
}

TEST_CASE_FIXTURE(TwelveOnTheWire, "a link that carries its messages slower than the least rate stalls them") {
    using std::chrono::milliseconds;
    using std::chrono::seconds;
    const auto stall = std::chrono::duration_cast<morvane_protocol::glue::Clock::duration>(milliseconds(1000));
    // One of 1 MiB every 2 s, at half the least rate: the link falls behind by a second every 2 s.
    bool stalled = false;
    for (int second = 2; second <= 24 && !stalled; second += 2) {
        link->finished(1 << 20, true, start + seconds(second));
        stalled = stalled_on(behind, *link, start + seconds(second), stall).has_value();
    }
    CHECK(stalled);
}

TEST_CASE("a call whose message other calls' messages pass on a moving link stalls after its stall time") {
    using std::chrono::milliseconds;
    const auto stall = std::chrono::duration_cast<morvane_protocol::glue::Clock::duration>(milliseconds(1000));
    auto total = std::make_shared<SendBacklog>(1000, 1 << 30, 1, /*min_bytes_per_second=*/1 << 20);
    auto link = std::make_shared<SendLink>(1 << 20);
    CallBacklog unread(loop_of(total));
    unread.set_link(link);
    unread.queued(1000);
    unread.handed_out();
    const auto now = morvane_protocol::glue::Clock::now();
    // Messages handed out after the unread one's, of 1 MiB each (the link moves faster than the least rate),
    // written a second after it.
    auto pass = [&](int messages) {
        for (int i = 0; i < messages; ++i) {
            link->began(1 << 20, now + milliseconds(1000));
            link->finished(1 << 20, true, now + milliseconds(1000));
        }
    };
    pass(10); // within what equal turns allow
    CHECK_FALSE(stalled_on(unread, *link, now + milliseconds(1100), stall));
    pass(100);
    CHECK_FALSE(stalled_on(unread, *link, now + milliseconds(900), stall)); // not before its stall time
    CHECK(stalled_on(unread, *link, now + milliseconds(1100), stall));
}

namespace {

// A thread waiting on SendEvents for `wants` (of `call`, of `loop`), counting the times it is woken, until
// stopped.
struct CountingWaiter {
    SendEvents &events = SendEvents::get();
    std::atomic<int> woken{0};
    bool waiting = false; // guarded by events.mutex
    bool stop = false;    // guarded by events.mutex
    std::thread thread;

    CountingWaiter(unsigned wants, const void *call, const void *loop = nullptr) {
        thread = std::thread([this, wants, call, loop] {
            SendEvents::Waiter waiter(events, wants, call, loop);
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
    "a loop waiting for its share is woken by the write that drains its calls to half, and by nothing else") {
    constexpr int kShare = 16;
    auto total = std::make_shared<SendBacklog>(4 * kShare, 1LL << 40, 4);
    auto own_loop = loop_of(total), other_loop = loop_of(total);
    CallBacklog own(own_loop), earlier(own_loop), other(other_loop);
    for (int i = 0; i < kShare / 2; ++i) {
        own.queued(10);
        earlier.queued(10); // an earlier item's call of the same loop: it holds of the same share
        other.queued(10);
    }
    CHECK(own_loop->full());
    CountingWaiter waiter(SendEvents::kLoopDrained | SendEvents::kCallEnded, &own, own_loop.get());
    for (int i = 0; i < kShare / 2; ++i) { // another loop's calls drain: not this loop's
        other.handed_out();
        other.written();
    }
    other.ended();
    CHECK(waiter.settled() == 0);
    for (int i = 0; i < kShare / 2 - 1; ++i) {
        earlier.handed_out();
        earlier.written();
    }
    CHECK_FALSE(own_loop->drained());
    CHECK(waiter.settled() == 0);
    const auto drains = own_loop->drains();
    earlier.handed_out();
    earlier.written(); // half: woken, by the write of the loop's other call
    CHECK(own_loop->drained());
    CHECK(own_loop->drains() == drains + 1);
    for (int i = 0; i < 4; ++i) { // the writes after it wake it no more
        own.handed_out();
        own.written();
    }
    CHECK(waiter.settled() == 1);
    own.ended(); // its own call's end wakes it too
    CHECK(waiter.settled() == 2);
}

TEST_CASE("a loop's calls count their drains to half and their returns within the share") {
    auto total = std::make_shared<SendBacklog>(4, 1000);
    LoopBacklog loop(total);
    const auto now = morvane_protocol::glue::Clock::now();
    CountingWaiter waiter(SendEvents::kLoopWithin, nullptr, &loop);
    loop.add(5, 10, now);
    CHECK(loop.exceeded());
    loop.add(-1, 0, now); // back within the share
    CHECK(loop.withins() == 1);
    CHECK(loop.drains() == 0);
    CHECK(waiter.settled() == 1);
    loop.add(-1, 0, now);
    loop.add(-1, 0, now); // half
    CHECK(loop.drains() == 1);
    loop.add(-1, 0, now); // below half: no new drain
    loop.add(1, 0, now);
    CHECK(loop.drains() == 1);
    loop.add(2, 0, now); // above half, then half again
    loop.add(-2, 0, now);
    CHECK(loop.drains() == 2);
    CHECK(waiter.settled() == 1); // it waits for the returns within the share only
}
