// The watch over the outputs that a runner's calls wait to send: a call whose queued outputs have not moved for
// the stall time is cancelled (its loop then closes the item's generator), and a runner none of whose outputs
// moves says so in its log and fails its liveness probe until they move again.
#include "glue/threads.hpp"
#include "morvane_protocol/base_runner/liveness.hpp"
#include "morvane_protocol/base_runner/polling.hpp"

#include <algorithm>
#include <iterator>
#include <map>
#include <vector>

namespace nb = nanobind;

namespace morvane_protocol::base_runner::polling {

SendWatch::SendWatch(nb::object runner, std::shared_ptr<SendBacklog> total, double stall_seconds)
    : runner_(std::move(runner)), logger_(runner_.attr("logger")), total_(std::move(total)),
      stall_seconds_(stall_seconds),
      stall_(std::chrono::duration_cast<glue::Clock::duration>(std::chrono::duration<double>(stall_seconds))) {}

void SendWatch::watch(nb::handle call, const std::shared_ptr<CallBacklog> &backlog) {
    std::vector<Watched> ended; // dropped after the lock, with the GIL held
    utils::MutexLock lock(mutex_);
    // The calls that have ended go here too: the thread, asleep while nothing waits to be sent, does not see them.
    auto gone = std::stable_partition(calls_.begin(), calls_.end(),
                                      [](const Watched &watched) { return !watched.backlog->has_ended(); });
    std::move(gone, calls_.end(), std::back_inserter(ended));
    calls_.erase(gone, calls_.end());
    calls_.push_back(Watched{nb::borrow(call), backlog, false});
}

std::shared_ptr<SendLink> SendWatch::link_of(nb::handle stub) {
    std::vector<Link> gone; // dropped after the lock, with the GIL held
    utils::MutexLock lock(mutex_);
    std::shared_ptr<SendLink> found;
    std::vector<Link> kept;
    for (Link &link : links_) {
        std::shared_ptr<SendLink> held = link.link.lock();
        if (!held)
            gone.push_back(std::move(link));
        else {
            if (link.stub.is(stub))
                found = held;
            kept.push_back(std::move(link));
        }
    }
    if (!found) {
        found = std::make_shared<SendLink>(total_->min_bytes_per_second());
        kept.push_back(Link{nb::borrow(stub), found});
    }
    links_.swap(kept);
    return found;
}

void SendWatch::start(const std::shared_ptr<SendWatch> &self) {
    // The watch re-checks a few times within the stall time, at most once a second.
    const double tick = std::clamp(stall_seconds_ / 8, 0.01, 1.0);
    nb::object thread =
        glue::make_thread(nb::cpp_function([self, tick] { glue::park_if_unwound([&] { self->run(tick); }); }),
                          "runner-send-watch", true);
    thread_ = thread;
    thread.attr("start")();
}

void SendWatch::finish() {
    finished_.store(true);
    SendEvents::get().look();
    if (thread_.is_valid() && !glue::join(thread_, 5.0))
        return; // still running: it keeps what it uses
    std::vector<Watched> dropped;
    std::vector<Link> links;
    {
        utils::MutexLock lock(mutex_);
        dropped.swap(calls_);
        links.swap(links_);
    }
    // The runner is not held beyond its loops.
    runner_ = nb::object();
    logger_ = nb::object();
    thread_ = nb::object();
}

void SendWatch::run(double tick) {
    SendEvents &events = SendEvents::get();
    SendEvents::Waiter waiter(events, 0);
    const auto tick_time = std::chrono::duration_cast<glue::Clock::duration>(std::chrono::duration<double>(tick));
    for (;;) {
        // With nothing waiting to be sent (and nothing reported stuck) nothing can stall: the thread sleeps until
        // outputs are queued, the runner stops or the watch ends. Otherwise it looks again after a tick.
        const bool idle = total_->messages() == 0 && !total_->stuck();
        if (idle) {
            utils::MutexLock lock(SendEvents::mutex);
            waiter.add(SendEvents::kRunnerMessages);
        }
        std::atomic_thread_fence(std::memory_order_seq_cst);
        const std::uint64_t seen = events.looks();
        bool finished = false;
        const bool woken = glue::wait_until(
            SendEvents::mutex, waiter.cv,
            [&]() MORVANE_REQUIRES(SendEvents::mutex) {
                finished = finished_.load() || glue::exiting();
                return finished || events.looks() != seen || (idle && total_->messages() > 0);
            },
            idle ? std::nullopt : std::optional(glue::Clock::now() + tick_time));
        if (idle) {
            utils::MutexLock lock(SendEvents::mutex);
            waiter.drop(SendEvents::kRunnerMessages);
        }
        if (finished || truthy(runner_.attr("is_stop")))
            return;
        if (woken)
            continue; // outputs have come, or something else happened: nothing has stalled yet
        try {
            check();
        } catch (nb::python_error &e) {
            e.discard_as_unraisable("watching the outputs that wait to be sent");
        }
    }
}

void SendWatch::check() {
    const auto now = glue::Clock::now();
    std::vector<nb::object> stalled;
    std::vector<std::string> items;
    std::vector<CallBacklog::Stall> held;
    std::vector<Watched> ended;
    bool moving = false;                        // a call holds messages that have moved within its stall time
    std::map<SendLink *, SendLink::Look> looks; // what each link carries, looked at once
    {
        utils::MutexLock lock(mutex_);
        std::vector<Watched> kept;
        kept.reserve(calls_.size());
        for (Watched &watched : calls_) {
            if (watched.backlog->has_ended()) {
                ended.push_back(std::move(watched));
                continue;
            }
            const SendLink::Look *look = nullptr;
            if (SendLink *link = watched.backlog->link()) {
                auto at = looks.find(link);
                if (at == looks.end())
                    at = looks.emplace(link, link->look()).first;
                look = &at->second;
            }
            std::optional<CallBacklog::Stall> stall = watched.backlog->stalled(now, stall_, look);
            if (!stall) {
                moving = moving || watched.backlog->messages() > 0;
            } else if (!watched.cancelled) {
                // Only a call that carries an item's outputs: an opening message that does not go is the read's
                // affair (its time-outs and reconnection).
                if (std::optional<std::string> item = watched.backlog->item()) {
                    watched.cancelled = true;
                    stalled.push_back(watched.call);
                    items.push_back(std::move(*item));
                    held.push_back(*stall);
                }
            }
            kept.push_back(std::move(watched));
        }
        calls_.swap(kept);
    }
    // The runner as a whole before the calls are cancelled: when nothing moves, every call stalls at once.
    if (!total_->stuck() && !moving && total_->stalled(now, stall_)) {
        total_->set_stuck(true, now);
        logger_.attr("warning")("No output has been sent for %s seconds while %d wait to be sent.", stall_seconds_,
                                total_->messages());
        liveness::outputs_held_up();
    } else if (total_->stuck() && (total_->written_since_stuck() || total_->messages() == 0)) {
        // A message has been written since, or none waits any more (the calls that held them were cancelled).
        total_->set_stuck(false, now);
        logger_.attr("info")("No output of the runner is held up any more.");
        liveness::outputs_moving(runner_);
    }
    for (size_t i = 0; i < stalled.size(); ++i) {
        // The call is cancelled before it is told: whoever reads the line finds the call cancelled, not about to
        // be (a link that goes on at once could otherwise still carry the output whole).
        stalled[i].attr("cancel")();
        const double size_time = std::chrono::duration<double>(held[i].size_time).count();
        if (size_time < 0.05) {
            std::string text =
                "Item " + items[i] + ": its outputs have not been sent for %s seconds; cancelling its call.";
            logger_.attr("warning")(text.c_str(), stall_seconds_);
        } else {
            // An output that gRPC began to write and has not finished, within the time that it and its share of
            // the connection need at the least rate and the stall time after it.
            std::string text =
                "Item " + items[i] +
                ": its output of %d bytes has not been sent within %.1f seconds (%.1f s for the %d bytes that its "
                "connection had to carry with it at %d KiB/s, then the stall time); cancelling its call.";
            logger_.attr("warning")(text.c_str(), held[i].writing_bytes, size_time + stall_seconds_, size_time,
                                    held[i].shared_bytes,
                                    static_cast<long long>(total_->min_bytes_per_second() / 1024));
        }
    }
}

} // namespace morvane_protocol::base_runner::polling
