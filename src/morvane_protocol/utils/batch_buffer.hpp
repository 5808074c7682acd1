// Items collected into batches that leave when full, when old enough, or when forced.
//
// Plain C++: no interpreter types. Every operation is atomic under the buffer's own mutex, so that two
// threads may share one buffer; the mutex is held only for the buffer's own bookkeeping (items are
// moved in and out, never destroyed under it), never while a caller hands a batch on.
#pragma once

#include "morvane_protocol/utils/thread_safety.hpp"

#include <cstddef>
#include <deque>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

namespace morvane_protocol::utils::batching {

template <typename Item> class BatchBuffer {
public:
    BatchBuffer(std::size_t batch_size, double max_interval_seconds)
        : batch_size_(batch_size), max_interval_seconds_(max_interval_seconds) {}

    // Appends `items` in their order; never releases anything.
    void append(std::vector<Item> &&items) {
        if (items.empty())
            return;
        utils::MutexLock lock(mutex_);
        for (Item &item : items)
            items_.push_back(std::move(item));
    }

    // The batch released at `now` (seconds on the monotonic clock), or nothing when none is due. The
    // age counts from the last release, or from the first call when there was none. A release takes
    // the oldest `batch_size` items (fewer when fewer wait, possibly none) and restarts the age.
    std::optional<std::vector<Item>> take(double now, bool force) {
        utils::MutexLock lock(mutex_);
        if (!last_release_)
            last_release_ = now;
        const bool full = items_.size() >= batch_size_;
        const bool old_enough = now - *last_release_ >= max_interval_seconds_;
        if (!full && !old_enough && !force)
            return std::nullopt;
        const std::size_t n = items_.size() < batch_size_ ? items_.size() : batch_size_;
        std::vector<Item> batch;
        batch.reserve(n);
        auto end = items_.begin() + static_cast<std::ptrdiff_t>(n);
        std::move(items_.begin(), end, std::back_inserter(batch));
        items_.erase(items_.begin(), end);
        last_release_ = now;
        return batch;
    }

    // A copy of the item added last and not yet released.
    std::optional<Item> last() const {
        utils::MutexLock lock(mutex_);
        if (items_.empty())
            return std::nullopt;
        return items_.back();
    }

    std::vector<Item> pending() const {
        utils::MutexLock lock(mutex_);
        return std::vector<Item>(items_.begin(), items_.end());
    }

    // Takes every waiting item out (for the owner to dispose of outside the lock).
    std::deque<Item> drain() {
        std::deque<Item> out;
        utils::MutexLock lock(mutex_);
        out.swap(items_);
        return out;
    }

    template <typename Visit> int visit(Visit &&visit) const {
        utils::MutexLock lock(mutex_);
        for (const Item &item : items_)
            if (int r = visit(item))
                return r;
        return 0;
    }

    std::optional<double> last_release() const {
        utils::MutexLock lock(mutex_);
        return last_release_;
    }
    std::size_t batch_size() const {
        utils::MutexLock lock(mutex_);
        return batch_size_;
    }
    void set_batch_size(std::size_t size) {
        utils::MutexLock lock(mutex_);
        batch_size_ = size;
    }
    void set_max_interval_seconds(double seconds) {
        utils::MutexLock lock(mutex_);
        max_interval_seconds_ = seconds;
    }

private:
    mutable utils::Mutex mutex_;
    std::deque<Item> items_ MORVANE_GUARDED_BY(mutex_);
    std::size_t batch_size_ MORVANE_GUARDED_BY(mutex_);
    double max_interval_seconds_ MORVANE_GUARDED_BY(mutex_);
    std::optional<double> last_release_ MORVANE_GUARDED_BY(mutex_);
};

} // namespace morvane_protocol::utils::batching
