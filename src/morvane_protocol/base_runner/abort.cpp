// Item aborts: the abort callback, the abort pool, the record of recently aborted items and the abort
// run that stops an item's auto-annotation task and calls the callback.
#include "glue/checks.hpp"
#include "morvane_protocol/base_runner/runner.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace morvane_protocol::base_runner {

// Calls get() with no arguments on the module's `_item_id_context` and returns what it gives.
nb::object get_item_id() {
    return g_module.attr("_item_id_context").attr("get")();
}

// Stores the callback under `_abort_callback_lock`; trigger_abort reads it under the same lock, so
// a run gets either the old callback or the new one.
void register_item_abort_callback(nb::handle callback) {
    HeldLock lock(g_module.attr("_abort_callback_lock"));
    nb::setattr(g_module.get(), "_abort_callback", callback);
}

void default_abort_callback(nb::handle item_id) {
    g_module.attr("logger").attr("info")(
        "Item %s was cancelled, but abort callback not implemented for this model", item_id);
}

// Creates the pool lazily under `_abort_executor_lock`, so concurrent first callers share one
// instance: four workers whose thread names start with "abort-".
nb::object get_abort_executor() {
    HeldLock lock(g_module.attr("_abort_executor_lock"));
    nb::object executor = g_module.attr("_abort_executor");
    if (executor.is_none()) {
        executor = glue::import("concurrent.futures")
                       .attr("ThreadPoolExecutor")("max_workers"_a = 4, "thread_name_prefix"_a = "abort-");
        nb::setattr(g_module.get(), "_abort_executor", executor);
    }
    return executor;
}

// Neither waits nor cancels, so runs already queued still execute; setting the attribute back to
// None lets a later get_abort_executor create a fresh pool.
void shutdown_abort_executor() {
    HeldLock lock(g_module.attr("_abort_executor_lock"));
    nb::object executor = g_module.attr("_abort_executor");
    if (executor.is_none())
        return;
    executor.attr("shutdown")("wait"_a = false, "cancel_futures"_a = false);
    nb::setattr(g_module.get(), "_abort_executor", nb::none());
}

namespace {

bool starts_with_task_prefix(nb::handle item_id) {
    return truthy(item_id.attr("startswith")("task-"));
}

// Stops the auto-annotation task of a "task-" item, when that item is the task's current one.
void stop_task_of_item(nb::handle runner, nb::handle item_id, nb::handle logger) {
    // Items without the "task-" prefix have no auto-annotation task to stop.
    if (!starts_with_task_prefix(item_id))
        return;
    nb::object task_id = g_module.attr("extract_task_id_from_runner_item_id")(item_id);
    HeldLock lock(runner.attr("auto_annotation_tasks_lock"));
    nb::object tasks = runner.attr("auto_annotation_tasks");
    // The task may already be gone, for example after an earlier abort of the same item removed
    // it.
    if (!truthy(tasks.attr("__contains__")(task_id)))
        return;
    nb::object task = tasks[task_id];
    nb::object task_item_id = task.attr("item_id");
    // Only the task's current item may stop it, so a late cancellation of an item the task has
    // moved past leaves the task running.
    if (task_item_id.equal(item_id)) {
        logger.attr("info")("Stopping auto-annotation task '%s'", task_id);
        // The entry is removed while the lock is held, so no other caller finds and stops the same
        // task; stop is asked not to wait.
        glue::check(PyObject_DelItem(tasks.ptr(), task_id.ptr()));
        task.attr("stop")("wait"_a = false);
    } else {
        logger.attr("warning")("Ignoring request to stop auto-annotation task with ID '%s' because "
                               "cancellation item_id %s does not match current task item_id %s.",
                               task_id, item_id, task_item_id);
    }
}

// One abort run: stops the item's auto-annotation task, then calls the callback.
void run_abort(nb::handle runner, nb::handle item_id, nb::handle callback) {
    nb::object logger = g_module.attr("logger");
    // Each step's Python error is logged and swallowed, so the callback still runs when stopping
    // the task fails.
    glue::carry_on([&] { stop_task_of_item(runner, item_id, logger); },
                   [&](nb::python_error &e) {
                       log_with_exception(logger, "warning", e,
                                          "Stopping auto-annotation task raised exception for item_id %s",
                                          item_id);
                   });
    glue::carry_on([&] { callback(item_id); },
                   [&](nb::python_error &e) {
                       log_with_exception(logger, "warning", e, "Abort callback raised exception for item_id %s",
                                          item_id);
                   });
}

} // namespace

void trigger_abort(nb::handle runner, nb::handle item_id) {
    nb::object callback;
    {
        HeldLock lock(g_module.attr("_abort_callback_lock"));
        callback = g_module.attr("_abort_callback");
    }
    // Empty or None ids are ignored. Without a truthy callback, only "task-" items have anything
    // to abort.
    if (item_id.is_none() || !truthy(item_id))
        return;
    if (!truthy(callback) && !starts_with_task_prefix(item_id))
        return;
    nb::object logger = g_module.attr("logger");
    {
        HeldLock lock(g_module.attr("_recently_aborted_lock"));
        nb::object ids = g_module.attr("_recently_aborted_ids");
        nb::object id_set = g_module.attr("_recently_aborted_ids_set");
        // A repeated cancellation of the same item is dropped while its id stays in the record.
        if (truthy(id_set.attr("__contains__")(item_id))) {
            logger.attr("debug")("Skipping duplicate abort for item_id %s", item_id);
            return;
        }
        // When the deque is full, append drops its oldest id, so that id is discarded from the set
        // first to keep both in step. Example: maxlen 3 and ids [a, b, c]; appending d drops a,
        // and a leaves the set.
        nb::object maxlen = ids.attr("maxlen");
        if (!maxlen.is_none() && nb::len(ids) >= nb::cast<size_t>(maxlen) && nb::len(ids) > 0)
            id_set.attr("discard")(ids[0]);
        ids.attr("append")(item_id);
        id_set.attr("add")(item_id);
    }
    logger.attr("info")("Abort item id '%s'", item_id);
    // The closure holds its own references to runner and item_id, so they stay alive until the
    // pool runs it.
    nb::object run = nb::cpp_function([runner = nb::borrow(runner), item_id = nb::borrow(item_id),
                                       callback]() { run_abort(runner, item_id, callback); },
                                      nb::name("_run_abort"));
    // A loop whose generator waits for room to send the item's outputs looks at once.
    polling::SendEvents::get().look();
    try {
        // Looked up through the module attribute, so whatever `_get_abort_executor` is bound to at
        // call time supplies the pool.
        nb::object executor = g_module.attr("_get_abort_executor")();
        executor.attr("submit")(run);
    } catch (nb::python_error &) {
        // The run was not queued: take the id out again, so that this cancellation is not taken for
        // a duplicate when it comes again.
        HeldLock lock(g_module.attr("_recently_aborted_lock"));
        nb::object id_set = g_module.attr("_recently_aborted_ids_set");
        if (truthy(id_set.attr("__contains__")(item_id))) {
            id_set.attr("discard")(item_id);
            nb::object ids = g_module.attr("_recently_aborted_ids");
            if (truthy(ids.attr("__contains__")(item_id)))
                ids.attr("remove")(item_id);
        }
        throw;
    }
}

bool recently_aborted(nb::handle item_id) {
    HeldLock lock(g_module.attr("_recently_aborted_lock"));
    // PySequence_Contains returns -1 on error (raised by glue::check), 0 when absent and 1 when
    // present.
    int found = glue::check(PySequence_Contains(g_module.attr("_recently_aborted_ids_set").ptr(), item_id.ptr()));
    return found == 1;
}

} // namespace morvane_protocol::base_runner
