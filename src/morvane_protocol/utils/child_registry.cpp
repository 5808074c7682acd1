// The registry of children that the package waits for itself, and the hold on the reaper while one is
// started. Needs no interpreter.
#include "morvane_protocol/utils/child_registry.hpp"

#include "morvane_protocol/utils/child_reaper.hpp"

#include <pthread.h>

#include <atomic>
#include <new>
#include <type_traits>

namespace morvane_protocol::utils {

// Constant-initialized, and its destructor does nothing: it is there before any static initializer of another
// source runs and after every static destructor (the reaper's thread may use it until the process ends).
Mutex child_registry_mutex;
static_assert(std::is_trivially_destructible_v<Mutex>);

namespace {

struct Registry {
    std::set<pid_t> waited MORVANE_GUARDED_BY(child_registry_mutex);
    int spawn_holds MORVANE_GUARDED_BY(child_registry_mutex) = 0;
    bool pass_deferred MORVANE_GUARDED_BY(child_registry_mutex) = false;

    // Never destroyed: the reaper's thread may use it until the process ends.
    static Registry &get() {
        static Registry *registry = [] {
            auto *made = new Registry();
            instance().store(made);
            pthread_atfork(nullptr, nullptr, &forget_in_child);
            return made;
        }();
        return *registry;
    }

private:
    static std::atomic<Registry *> &instance() {
        static std::atomic<Registry *> made{nullptr};
        return made;
    }

    // In a forked child: the parent's children are not the child's, and the lock may have been held at the fork
    // by another thread of the parent (the reaper's, every few milliseconds). Nothing else runs in the child yet.
    static void forget_in_child() MORVANE_NO_THREAD_SAFETY_ANALYSIS {
        Registry *r = instance().load();
        if (!r)
            return;
        new (&child_registry_mutex) Mutex();
        r->waited.clear();
        r->spawn_holds = 0;
        r->pass_deferred = false;
    }
};

} // namespace

std::optional<std::set<pid_t>> waited_children_unless_starting() {
    Registry &r = Registry::get();
    MutexLock held(child_registry_mutex);
    if (r.spawn_holds > 0) {
        r.pass_deferred = true;
        return std::nullopt;
    }
    return r.waited;
}

ChildSpawnGuard::ChildSpawnGuard() {
    Registry &r = Registry::get();
    MutexLock held(child_registry_mutex);
    ++r.spawn_holds;
}

ChildSpawnGuard::~ChildSpawnGuard() {
    Registry &r = Registry::get();
    bool wake = false;
    {
        MutexLock held(child_registry_mutex);
        if (--r.spawn_holds == 0 && r.pass_deferred) {
            r.pass_deferred = false;
            wake = true;
        }
    }
    if (wake)
        wake_reaper();
}

void register_waited_child(pid_t pid) {
    Registry &r = Registry::get();
    MutexLock held(child_registry_mutex);
    r.waited.insert(pid);
}

void unregister_waited_child(pid_t pid) {
    Registry &r = Registry::get();
    MutexLock held(child_registry_mutex);
    r.waited.erase(pid);
}

} // namespace morvane_protocol::utils
