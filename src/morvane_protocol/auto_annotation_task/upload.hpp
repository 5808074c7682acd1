// What the sources of the annotation upload share: the upload of one batch (upload.cpp), the client's call
// and its retries (upload_calls.cpp), the hand-over of batches to the upload pool and the pool's callbacks
// (hand_over.cpp), the batch timer (batch_timer.cpp), and the end of the uploads at a stop or at the task's
// own end (upload_end.cpp). Internal to the task's sources.
#pragma once

#include "glue/daemon_call.hpp"
#include "morvane_protocol/auto_annotation_task/task.hpp"

#include <functional>

namespace auto_annotation_task::uploads {

// With less time than this left before the uploads' deadline, no call is started.
inline constexpr double kShortestCall = 0.05;

// The module's STOP_TIMEOUT in seconds.
double stop_timeout_seconds();

// Wakes every wait of the uploads (a pause before a retry, a wait for the pool) to look again.
void wake_uploads(TaskState &st);

// The client's upload_annotations(annotations, show_log=...) on a daemon thread, waited for until it
// returns or `give_up()` holds. Returns the call's outcome; `done` false when it was given up.
glue::DaemonCallResult call_upload_annotations(nb::handle self, nb::handle annotations, bool show,
                                               const std::function<bool()> &give_up);

// The notice that ends a task ("task-completed", "task-failed") tells in its details how many
// annotations were not uploaded before it; "All predicted annotations failed." says enough.
void tell_losses_in_final_notice(TaskState &st, nb::handle annotations);

// Whether the client is asked to log its upload (the task logger is enabled for debug).
bool show_log(nb::handle logger);

// Sends one batch through the client, retrying transient failures, and resets the watchdog when a call
// returns; returns the annotations that were not uploaded (the whole batch when the call failed or was given
// up by a stop).
nb::object send_batch(nb::handle self, TaskState &st, nb::handle annotations, nb::handle logger,
                      nb::handle max_frame_time);

// Hands the batches that `batcher` releases to the upload pool. `only_when_free`: give up at once when
// another thread is handing batches over (that thread takes whatever is due as well).
void hand_over(nb::handle self, nb::handle batcher, bool force, bool only_when_free);

// Uploads one batch on the calling thread (the pool's worker, or the final uploads), counts its
// outcome and resets the watchdog.
void upload(nb::handle self, nb::handle annotations);

} // namespace auto_annotation_task::uploads
