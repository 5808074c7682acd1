#include "glue/waits.hpp"

#include "glue/truthy.hpp"

#include <memory>

namespace glue {

std::optional<Clock::time_point> deadline_after(std::optional<double> seconds) {
    if (!seconds || *seconds < 0)
        return std::nullopt;
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*seconds));
}

void sleep(double seconds) {
    std::mutex mutex;
    std::condition_variable cv;
    if (seconds <= 0) {
        check_signals();
        return;
    }
    wait_until(mutex, cv, [] { return false; }, deadline_after(seconds));
}

bool wait_future(nb::handle future, std::optional<Clock::time_point> deadline) {
    if (truthy(future.attr("done")()))
        return true;
    struct Done {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
    };
    auto done = std::make_shared<Done>();
    future.attr("add_done_callback")(nb::cpp_function([done](nb::handle) {
        {
            std::lock_guard<std::mutex> lock(done->mutex);
            done->done = true;
        }
        done->cv.notify_all();
    }));
    return wait_until(
        done->mutex, done->cv, [&] { return done->done; }, deadline);
}

} // namespace glue
