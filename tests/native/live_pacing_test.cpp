// A live stream's pacing (utils/auto_annotation_task/live_pacing): the frame times, and the delay that decides
// whether a frame is processed, skipped or ends the task, at the edges of its limits and of its clock.
#include "morvane_protocol/utils/auto_annotation_task/live_pacing.hpp"

#include <doctest/doctest.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace pacing = morvane_protocol::utils::auto_annotation_task::pacing;
using Action = pacing::LiveDelay::Action;

namespace {

constexpr std::int64_t kSecond = 1'000'000;
// The settings' defaults: a new sync point after 60 s, frames skipped past 30 s of delay, the task ended past 300
// s.
constexpr std::int64_t kSync = 60 * kSecond, kSkip = 30 * kSecond, kStop = 300 * kSecond;

} // namespace

TEST_CASE("frame times: the packet's time to the nearest microsecond, halves to the even one") {
    struct Case {
        std::int64_t pts, num, den, us;
    };
    // Expected: the exact product, made a real number of seconds, then whole microseconds (halves to even).
    const Case cases[] = {
        {7, 1, 3, 2333333},
        {-7, 1, 3, -2333333},
        {1, 1, 2000000, 0}, // half a microsecond: to 0
        {3, 1, 2000000, 2}, // one and a half: to 2
        {5, 1, 2000000, 2}, // two and a half: to 2
        {7, 1, 2000000, 4}, // three and a half: to 4
        {-3, 1, 2000000, -2},
        {0, 1, 25, 0},
        {1, 1, 1, 1000000},
        {123457, 1001, 30000, 4119348567},     // NTSC frame rates
        {8589934592, 1, 90000, 95443717689},   // a 33-bit wrap of 90 kHz ticks
        {-8589934592, 1, 90000, -95443717689}, // ... and a stream that starts before zero
        {1099511627776, 1, 90000, 12216795864178},
        {1000000000000000, 1, 1000000, 1000000000000000},       // wall-clock microseconds since 1970
        {4611686018427387904, 1, 1000000000, 4611686018427388}, // nanoseconds, 146 years of them
        {1234567891, 1, 3, 411522630333333},
    };
    for (const Case &c : cases) {
        CAPTURE(c.pts);
        CAPTURE(c.num);
        CAPTURE(c.den);
        CHECK(pacing::frame_time_us(c.pts, c.num, c.den) == c.us);
    }
}

TEST_CASE("the first frame has no delay and is processed, whatever the clocks read") {
    for (std::int64_t packet : {std::int64_t{0}, std::int64_t{1}, INT64_MAX / 4}) {
        for (std::int64_t frame : {std::int64_t{0}, -kSecond * 1000, kSecond * 1000000}) {
            pacing::LiveDelay delay(kSync, kSkip, kStop);
            CHECK(delay.delay_us() == 0);
            CHECK(delay.on_frame(packet, frame) == Action::Process);
            CHECK(delay.delay_us() == 0);
        }
    }
}

TEST_CASE("a delay equal to a limit stays under it; one microsecond more crosses it") {
    struct Case {
        std::int64_t delay;
        Action action;
    };
    const Case cases[] = {
        {-kSecond, Action::Process}, {0, Action::Process},  {kSkip, Action::Process},
        {kSkip + 1, Action::Skip},   {kStop, Action::Skip}, {kStop + 1, Action::Stop},
    };
    for (const Case &c : cases) {
        CAPTURE(c.delay);
        pacing::LiveDelay delay(kSync, kSkip, kStop);
        REQUIRE(delay.on_frame(1000 * kSecond, 5 * kSecond) == Action::Process);
        // Stream time advances by 1 s; the clock by 1 s plus the delay.
        CHECK(delay.on_frame(1001 * kSecond + c.delay, 6 * kSecond) == c.action);
        CHECK(delay.delay_us() == c.delay);
    }
}

TEST_CASE("the delay is the time since the first frame less the stream time since it, across sync points") {
    // A task that takes 1.5 s per frame of a stream of one frame a second, then catches up.
    for (std::int64_t sync : {std::int64_t{0}, kSecond, 10 * kSecond, kSync, 1000 * kSync}) {
        CAPTURE(sync);
        pacing::LiveDelay delay(sync, kSkip, kStop);
        const std::int64_t first_packet = 777, first_frame = -3 * kSecond;
        std::int64_t packet = first_packet;
        for (int i = 0; i < 400; ++i) {
            const std::int64_t frame = first_frame + i * kSecond;
            const Action action = delay.on_frame(packet, frame);
            const std::int64_t expected = (packet - first_packet) - (frame - first_frame);
            CAPTURE(i);
            REQUIRE(delay.delay_us() == expected);
            REQUIRE(action == (expected > kStop   ? Action::Stop
                               : expected > kSkip ? Action::Skip
                                                  : Action::Process));
            packet += i < 200 ? kSecond + kSecond / 2 : kSecond / 4;
        }
    }
}

TEST_CASE("a sync point is taken only when strictly more than the interval has passed, and changes no delay") {
    // With a sync point the clocks' differences are taken from it; a delay carried over keeps the sum exact.
    pacing::LiveDelay at(kSync, kSkip, kStop), over(kSync, kSkip, kStop);
    at.on_frame(0, 0);
    over.on_frame(0, 0);
    CHECK(at.on_frame(kSync, kSync - 2 * kSecond) == Action::Process); // the interval itself: no new point
    CHECK(over.on_frame(kSync + 1, kSync + 1 - 2 * kSecond) == Action::Process); // one microsecond more: a new one
    CHECK(at.delay_us() == 2 * kSecond);
    CHECK(over.delay_us() == 2 * kSecond);
    // The same later frame reads the same delay either way.
    CHECK(at.on_frame(kSync + 10 * kSecond, kSync + 5 * kSecond) == Action::Process);
    CHECK(over.on_frame(kSync + 10 * kSecond, kSync + 5 * kSecond) == Action::Process);
    CHECK(at.delay_us() == 5 * kSecond);
    CHECK(over.delay_us() == 5 * kSecond);
}

TEST_CASE("stream times that jump or run back are taken as they come") {
    pacing::LiveDelay delay(kSync, kSkip, kStop);
    delay.on_frame(0, 0);
    // The stream jumps ahead an hour: the task is far ahead of it, a negative delay.
    CHECK(delay.on_frame(kSecond, 3600 * kSecond) == Action::Process);
    CHECK(delay.delay_us() == kSecond - 3600 * kSecond);
    // It runs back to where it was: the hour is owed again, and more than the stop limit past.
    CHECK(delay.on_frame(2 * kSecond, kSecond) == Action::Process);
    CHECK(delay.delay_us() == kSecond);
    CHECK(delay.on_frame(3 * kSecond, -1000 * kSecond) == Action::Stop);
    CHECK(delay.delay_us() == 1003 * kSecond);
}

TEST_CASE("a frame time of 2^62 microseconds or more either way is refused") {
    // 146,000 years: a damaged stream's time stamp, not a time of the stream.
    CHECK_THROWS_AS(pacing::frame_time_us(12345678912345, 7, 9), std::overflow_error);
    CHECK_THROWS_AS(pacing::frame_time_us(INT64_MAX, 1, 1), std::overflow_error);
    CHECK_THROWS_AS(pacing::frame_time_us(INT64_MIN + 1, 1000, 1), std::overflow_error);
    CHECK_THROWS_AS(pacing::frame_time_us(1, INT64_MAX, 1), std::overflow_error);
    CHECK_THROWS_AS(pacing::frame_time_us(4611686018428, 1, 1), std::overflow_error);
    CHECK_THROWS_AS(pacing::frame_time_us(-4611686018428, 1, 1), std::overflow_error);
    // Up to there, in the precision of a real number there.
    CHECK(pacing::frame_time_us(4611686018427, 1, 1) > 4611686018426000000);
    CHECK(pacing::frame_time_us(-4611686018427, 1, 1) < -4611686018426000000);
    CHECK(pacing::frame_time_us(9223372036, 1, 1) == 9223372036000000);
}

TEST_CASE("clocks at the ends of their range give a delay at the end of its own, not an overflow") {
    const std::int64_t far = (std::int64_t{1} << 62) - 1;
    pacing::LiveDelay ahead(kSync, kSkip, kStop), behind(kSync, kSkip, kStop);
    ahead.on_frame(kSecond, -far);
    CHECK(ahead.on_frame(0, far) == Action::Process);
    CHECK(ahead.delay_us() == INT64_MIN);
    behind.on_frame(0, far);
    CHECK(behind.on_frame(kSecond, -far) == Action::Stop);
    CHECK(behind.delay_us() == INT64_MAX);
}
