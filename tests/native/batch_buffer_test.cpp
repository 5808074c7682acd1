// Items collected into batches that leave when full, when old enough, or when forced
// (utils/batch_buffer.hpp).
#include "morvane_protocol/utils/batch_buffer.hpp"

#include <doctest/doctest.h>

#include <memory>
#include <string>
#include <vector>

using morvane_protocol::utils::batching::BatchBuffer;

TEST_CASE("a batch leaves when full, oldest items first, the rest waiting") {
    BatchBuffer<int> buffer(3, 10.0);
    buffer.append({1, 2});
    // This first call only starts the age clock, and two of three items are not yet a full batch.
    CHECK_FALSE(buffer.take(0.0, false).has_value());
    buffer.append({3, 4});
    // Four items now wait: the first three leave as a batch and 4 stays pending, with time 1.0
    // well inside the interval.
    auto batch = buffer.take(1.0, false);
    REQUIRE(batch.has_value());
    CHECK(*batch == std::vector<int>{1, 2, 3});
    CHECK(buffer.pending() == std::vector<int>{4});
    CHECK(buffer.last() == 4);
}

TEST_CASE("age counts from the first call, then from the last release") {
    BatchBuffer<int> buffer(100, 5.0);
    buffer.append({1});
    CHECK_FALSE(buffer.take(100.0, false).has_value()); // the first call starts the age
    CHECK_FALSE(buffer.take(104.999, false).has_value());
    auto batch = buffer.take(105.0, false); // exactly as old as the interval
    REQUIRE(batch.has_value());
    CHECK(*batch == std::vector<int>{1});
    CHECK(buffer.last_release() == 105.0);
    // A release with nothing waiting is an empty batch, and restarts the age.
    auto empty = buffer.take(110.0, false);
    REQUIRE(empty.has_value());
    CHECK(empty->empty());
    buffer.append({2});
    // The age restarted at 110.0, so 114.0 is four seconds in and item 2 keeps waiting.
    CHECK_FALSE(buffer.take(114.0, false).has_value());
}

TEST_CASE("a forced take releases what waits, at most a batch") {
    BatchBuffer<int> buffer(2, 1000.0);
    buffer.append({1, 2, 3, 4, 5});
    // The new size governs the takes that follow: forced takes return four items, then the one
    // left, then none.
    buffer.set_batch_size(4);
    CHECK(buffer.take(0.0, true) == std::vector<int>{1, 2, 3, 4});
    CHECK(buffer.take(0.0, true) == std::vector<int>{5});
    CHECK(buffer.take(0.0, true) == std::vector<int>{});
    // Once everything has been taken, last() holds no value.
    CHECK_FALSE(buffer.last().has_value());
}

// unique_ptr items cannot be copied, so this case compiles only if append, take and drain move
// them.
TEST_CASE("items are moved in and out, never copied, and drain takes them all") {
    BatchBuffer<std::unique_ptr<std::string>> buffer(2, 1.0);
    std::vector<std::unique_ptr<std::string>> items;
    items.push_back(std::make_unique<std::string>("a"));
    items.push_back(std::make_unique<std::string>("b"));
    items.push_back(std::make_unique<std::string>("c"));
    buffer.append(std::move(items));
    auto batch = buffer.take(0.0, false);
    REQUIRE(batch.has_value());
    REQUIRE(batch->size() == 2);
    CHECK(*(*batch)[1] == "b");
    auto rest = buffer.drain();
    REQUIRE(rest.size() == 1);
    CHECK(*rest.front() == "c");
    CHECK(buffer.drain().empty());
    // After the drain nothing is left to visit, and visit returns 0.
    CHECK(buffer.visit([](const auto &) { return 1; }) == 0);
}
