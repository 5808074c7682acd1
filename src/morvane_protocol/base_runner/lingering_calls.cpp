// Calls whose request side the runner has closed, kept until the API ends them.
#include "glue/threads.hpp"
#include "morvane_protocol/base_runner/polling.hpp"

#include <unordered_map>

namespace nb = nanobind;

namespace morvane_protocol::base_runner::polling {

// Calls whose request side the runner has closed, kept alive until the API ends them (grpcio cancels a call
// whose last reference goes away, and the outputs queued at the end of an iteration would be lost). While gRPC
// still takes messages from a call's send queue, the call is live work: it is kept, however long sending its
// outputs takes. Once gRPC has taken the last message (the request iterator has returned), a call that the API
// has not ended `kLingerGrace` seconds later is cancelled. At most `kMaxLingering` such calls are kept: while
// that many wait, the polling loops open no new call (wait_for_lingering_room) until one has ended, or until the
// oldest has been kept `kLeastLinger` seconds, when it is cancelled to make room. An API that ends each call
// soon after it has read the outputs thus never sees one cancelled, and the calls kept stay bounded however
// many items come. A daemon thread cancels them when due; it leaves at the interpreter's exit.
// gRPC takes the last message long before the API has read it: up to a flow-control window of messages is still
// on its way, and an API that reads slowly (a loaded one, or one that stores each output as it reads it) may need
// many seconds for them. A cancellation loses whatever it has not read, so the grace is long: it only bounds how
// long a call that the API never ends is kept.
namespace {

constexpr double kLingerGrace = 60.0;
constexpr size_t kMaxLingering = 64;
constexpr double kLeastLinger = 10.0;
static_assert(kLeastLinger < kLingerGrace);

class LingeringCalls {
public:
    static LingeringCalls &get() {
        // Never destroyed: it holds interpreter references, which must not be released after finalization.
        static LingeringCalls *calls = new LingeringCalls();
        return *calls;
    }

    void add(nb::handle call, const std::shared_ptr<RequestSide> &side) MORVANE_EXCLUDES(mutex_) {
        std::vector<nb::object> over;
        const std::uint64_t id = next_id_++;
        bool wake = false;
        {
            utils::MutexLock lock(mutex_);
            if (side->consumed) {
                wake = wake_needed();
                entries_.push_back(Entry{id, glue::Clock::now() + grace(), nb::borrow(call)});
                take_over_cap(over);
                kept_.store(entries_.size());
            } else {
                side->lingering_id = id;
                sending_.emplace(id, nb::borrow(call));
            }
        }
        if (wake)
            wake_reaper();
        // Called on gRPC's thread, which the interpreter does not join; dropping the call may run gRPC's code.
        call.attr("add_done_callback")(
            nb::cpp_function([id](nb::handle) { glue::park_if_unwound([&] { get().remove(id); }); }));
        cancel(over);
        if (!reaper_started_) {
            reaper_started_ = true;
            glue::make_thread(nb::cpp_function([] { glue::park_if_unwound([] { get().reap(); }); }),
                              "runner-call-reaper", true)
                .attr("start")();
        }
    }

    // gRPC has taken the last message of the call's request side: its grace begins now.
    void consumed(RequestSide &side) MORVANE_EXCLUDES(mutex_) {
        std::vector<nb::object> over;
        bool wake = false;
        {
            utils::MutexLock lock(mutex_);
            if (side.consumed)
                return;
            side.consumed = true;
            if (!side.lingering_id)
                return; // not kept yet: its grace begins when it is
            auto it = sending_.find(*side.lingering_id);
            if (it == sending_.end())
                return; // the call has ended meanwhile
            wake = wake_needed();
            entries_.push_back(Entry{it->first, glue::Clock::now() + grace(), std::move(it->second)});
            sending_.erase(it);
            take_over_cap(over);
            kept_.store(entries_.size());
        }
        if (wake)
            wake_reaper();
        cancel(over);
    }

    size_t size() MORVANE_EXCLUDES(mutex_) {
        utils::MutexLock lock(mutex_);
        return entries_.size();
    }

    // Whether as many calls as may be kept wait for the API to end them, once those kept long enough to be
    // cancelled for room have been; when so, the time at which the oldest will have been kept long enough. With
    // the GIL held.
    std::optional<glue::Clock::time_point> full() MORVANE_EXCLUDES(mutex_) {
        std::vector<nb::object> over;
        std::optional<glue::Clock::time_point> room_by;
        {
            utils::MutexLock lock(mutex_);
            if (entries_.size() >= kMaxLingering && old_enough(entries_.front()))
                take_front(over);
            if (entries_.size() >= kMaxLingering)
                room_by = entries_.front().due - grace() + seconds(kLeastLinger);
            kept_.store(entries_.size());
        }
        cancel(over);
        return room_by;
    }

    // Whether fewer calls than may be kept wait for the API to end them. Needs no GIL and no lock.
    bool has_room() const { return kept_.load() < kMaxLingering; }

private:
    struct Entry {
        std::uint64_t id;
        glue::Clock::time_point due;
        nb::object call;
    };

    // The reaper sleeps until the due time of the first entry it saw; entries due later (every entry that comes
    // meanwhile: one grace for all) wait for that wake-up, and one that leaves early at most makes the reaper wake
    // for nothing. So it needs waking only when it sleeps with no entry to wait for: a call per item does not wake
    // it.
    bool wake_needed() const MORVANE_REQUIRES(mutex_) { return reaper_idle_; }
    void wake_reaper() { cv_.notify_all(); }

    static glue::Clock::duration seconds(double s) {
        return std::chrono::duration_cast<glue::Clock::duration>(std::chrono::duration<double>(s));
    }
    static glue::Clock::duration grace() { return seconds(kLingerGrace); }

    // Whether an entry has been kept long enough to be cancelled for room (its due time is one grace after it
    // was kept).
    static bool old_enough(const Entry &entry) {
        return glue::Clock::now() >= entry.due - grace() + seconds(kLeastLinger);
    }

    void take_front(std::vector<nb::object> &over) MORVANE_REQUIRES(mutex_) {
        over.push_back(std::move(entries_.front().call));
        entries_.pop_front();
        kept_.store(entries_.size());
    }

    // After the calls kept have become fewer, without mutex_ held: wakes the loops that wait for room.
    void wake_waiters() {
        if (has_room())
            SendEvents::get().notify(SendEvents::kKeptRoom);
    }

    // Entries beyond the cap that have been kept long enough, oldest first. Younger ones stay: the loops open no
    // new call meanwhile (full()).
    void take_over_cap(std::vector<nb::object> &over) MORVANE_REQUIRES(mutex_) {
        while (entries_.size() > kMaxLingering && old_enough(entries_.front()))
            take_front(over);
    }

    static void cancel(std::vector<nb::object> &calls) {
        for (nb::object &c : calls)
            c.attr("cancel")();
    }

    void remove(std::uint64_t id) MORVANE_EXCLUDES(mutex_) {
        nb::object ended;
        {
            utils::MutexLock lock(mutex_);
            if (auto it = sending_.find(id); it != sending_.end()) {
                ended = std::move(it->second);
                sending_.erase(it);
                return;
            }
            for (auto it = entries_.begin(); it != entries_.end(); ++it) {
                if (it->id == id) {
                    ended = std::move(it->call);
                    entries_.erase(it);
                    break;
                }
            }
            kept_.store(entries_.size());
        }
        wake_waiters();
    }

    void reap() MORVANE_EXCLUDES(mutex_) {
        for (;;) {
            std::optional<glue::Clock::time_point> until;
            {
                utils::MutexLock lock(mutex_);
                if (!entries_.empty())
                    until = entries_.front().due;
                reaper_idle_ = !until;
            }
            // The test and its follow-up run with mutex_ held (wait_until holds it for them).
            glue::wait_until(
                mutex_, cv_,
                [&]() MORVANE_REQUIRES(mutex_) { return glue::exiting() || (reaper_idle_ && !entries_.empty()); },
                [&]() MORVANE_REQUIRES(mutex_) { reaper_idle_ = false; }, until);
            if (glue::exiting())
                return;
            std::vector<nb::object> due;
            {
                utils::MutexLock lock(mutex_);
                const auto now = glue::Clock::now();
                while (!entries_.empty() && entries_.front().due <= now) {
                    due.push_back(std::move(entries_.front().call));
                    entries_.pop_front();
                }
                kept_.store(entries_.size());
            }
            wake_waiters();
            for (nb::object &call : due) {
                try {
                    call.attr("cancel")();
                } catch (nb::python_error &e) {
                    e.discard_as_unraisable("cancelling a call that the API did not end");
                }
            }
        }
    }

    // Also guards the RequestSide of each call that it keeps (consumed, lingering_id).
    utils::Mutex mutex_;
    std::condition_variable cv_; // the reaper waits on it, with mutex_
    // Fully consumed calls, in order of their due times (one grace for all).
    std::deque<Entry> entries_ MORVANE_GUARDED_BY(mutex_);
    // Calls whose request side gRPC still consumes.
    std::unordered_map<std::uint64_t, nb::object> sending_ MORVANE_GUARDED_BY(mutex_);
    std::uint64_t next_id_ = 0;   // used with the GIL held
    bool reaper_started_ = false; // used with the GIL held
    // The reaper sleeps with no due time: a new entry must wake it.
    bool reaper_idle_ MORVANE_GUARDED_BY(mutex_) = false;
    std::atomic<size_t> kept_{0}; // entries_.size(), changed under mutex_, read without it
};

} // namespace

void keep_call_until_done(nb::handle call, const std::shared_ptr<RequestSide> &side) {
    LingeringCalls::get().add(call, side);
}

void request_side_consumed(RequestSide &side) {
    LingeringCalls::get().consumed(side);
}

// Woken when a kept call ends (or is cancelled), or when the oldest has been kept long enough to be cancelled for
// room; ends early when the runner stops or the interpreter's exit begins.
void wait_for_lingering_room(Loop &loop) {
    LingeringCalls &calls = LingeringCalls::get();
    while (std::optional<glue::Clock::time_point> room_by = calls.full()) {
        SendEvents::Waiter waiter(SendEvents::get(), SendEvents::kKeptRoom);
        if (wait_on_send_side(
                loop, waiter, [&] { return calls.has_room(); }, [] { return false; }, *room_by) ==
            SendWaitEnd::stopped)
            return;
    }
}

} // namespace morvane_protocol::base_runner::polling
