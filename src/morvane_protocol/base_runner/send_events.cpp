// The one place where the polling loops wait for the send side of their calls. No interpreter.
#include "morvane_protocol/base_runner/send_events.hpp"

namespace morvane_protocol::base_runner::polling {

utils::Mutex SendEvents::mutex;

SendEvents &SendEvents::get() {
    static SendEvents *events = new SendEvents();
    return *events;
}

void SendEvents::count(unsigned wants, int delta) {
    for (int i = 0; i < kWants; ++i)
        if (wants & (1u << i))
            wanting_[i].fetch_add(delta);
}

SendEvents::Waiter::Waiter(SendEvents &events, unsigned wants, const void *call, const void *loop)
    : events_(events), call_(call), loop_(loop) {
    {
        utils::MutexLock lock(mutex);
        next_ = events_.first_;
        if (next_)
            next_->prev_ = this;
        events_.first_ = this;
        add(wants);
    }
    // Pairs with the fence in notify(): either the notifier sees this waiter counted in wanting_,
    // or the waiter's first test under the lock sees the change. Without both fences, notify could
    // skip the lock while the waiter misses the change and sleeps until its timeout.
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

SendEvents::Waiter::~Waiter() {
    utils::MutexLock lock(mutex);
    drop(wants_);
    (prev_ ? prev_->next_ : events_.first_) = next_;
    if (next_)
        next_->prev_ = prev_;
}

void SendEvents::Waiter::drop(unsigned wants) {
    // Masking keeps each want counted at most once per waiter: adding kLoopDrained twice raises
    // wanting_ by one, and dropping a want not held changes nothing.
    wants &= wants_;
    wants_ &= ~wants;
    events_.count(wants, -1);
}

void SendEvents::Waiter::add(unsigned wants) {
    wants &= ~wants_;
    wants_ |= wants;
    events_.count(wants, 1);
}

void SendEvents::notify(unsigned what, const void *of) {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    bool wanted = false;
    for (int i = 0; i < kWants && !wanted; ++i)
        wanted = (what & (1u << i)) && wanting_[i].load() > 0;
    if (!wanted)
        return;
    utils::MutexLock lock(mutex);
    for (Waiter *waiter = first_; waiter; waiter = waiter->next_) {
        const unsigned hit = waiter->wants_ & what;
        if (!hit)
            continue;
        const bool keyed = hit & (kOfCall | kOfLoop);
        // An unkeyed event in `hit` wakes regardless of `of`; a keyed one only its own call or
        // loop. Example: wanting kCallEnded of call A, notify(kCallEnded, &B) leaves it asleep.
        if (!keyed || (hit & ~(kOfCall | kOfLoop)) || ((hit & kOfCall) && waiter->call_ == of) ||
            ((hit & kOfLoop) && waiter->loop_ == of))
            waiter->cv.notify_all();
    }
}

void SendEvents::look() {
    // Raised before the lock, so a woken waiter's predicate sees the new count and ends its wait.
    looks_.fetch_add(1);
    utils::MutexLock lock(mutex);
    for (Waiter *waiter = first_; waiter; waiter = waiter->next_)
        waiter->cv.notify_all();
}

} // namespace morvane_protocol::base_runner::polling
