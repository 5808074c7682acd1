// The messages of a runner's calls that wait to be sent, counted for the whole runner
// (base_runner/send_backlog).
#include "morvane_protocol/base_runner/send_backlog.hpp"

#include <doctest/doctest.h>

#include <memory>
#include <thread>
#include <vector>

using morvane_protocol::base_runner::polling::CallBacklog;
using morvane_protocol::base_runner::polling::SendBacklog;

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
