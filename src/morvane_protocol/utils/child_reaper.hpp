// The reaper of adopted children (with process clean-up enabled): a native thread that reaps the exited
// children that the process adopted, never one that it started itself.
//
// A process that is PID 1 of its namespace (a container's first process) or a child subreaper becomes the
// parent of the orphans among its descendants: a child's child whose parent ended before it (a double fork,
// a server whose manager crashed). Nobody waits for such a process, so it would stay a zombie for good; the
// reaper reaps it. Every child that the process started itself (with subprocess, multiprocessing, os.fork,
// or the package's own ffprobe and ffmpeg) is left to the code that started it, which waits for it and gets
// its exit status (child_registry.hpp: the package's own are also registered while they are waited for).
//
// The kernel does not say whether a child was adopted. The reaper knows it from what it saw of the process's
// descendants: each of its passes (and the clean-up's set-up) notes every descendant and its parent, and a
// child that was seen earlier with another parent (with the same start time: the same process) was adopted. Seen
// with another parent means found in that parent's list of children, also when its parent ended before its own
// entry was read and the entry names this process already.
// A descendant is forgotten only once it is gone (or has left the process's tree): a pass that misses it
// (its parent ended while the tree was read) keeps what was known of it. An orphan that was both started and
// left behind between two passes (a quick double fork, `sh -c 'server &'`) was never seen under its parent; the
// reaper knows it from where the kernel hangs it: under the main thread, which started no child meanwhile while
// it waited in the package's own code (child_origins.hpp tells when that holds). Otherwise (the main thread
// runs the model, or the program's own code) such an orphan is left alone like a child of the process's own.
//
// The SIGCHLD handler only wakes the reaper (wake_on_child_exits(), natively); the reaper makes one pass per
// burst of exits, on its own thread, without the interpreter: it reads only the process's tree (the lists of
// children of its threads and of its descendants), not the whole process table. None of this needs an
// interpreter.
#pragma once

namespace morvane_protocol::utils {

// Notes every descendant of this process and its parent, so that the reaper knows the orphans that it adopts
// from then on, and starts the reaper's thread in this process if it has none yet.
void note_descendants();

// Asks the reaper for a pass: it reaps every exited child that this process adopted, and notes the
// descendants. Wakes arriving during a pass, or within a few milliseconds after it, make one further pass.
// Does not block; starts the reaper's thread when this process has none yet.
void wake_reaper();

// A native SIGCHLD handler that wakes the reaper, on whatever thread the signal lands, without the interpreter.
// With `over_interpreter` false (no handler can be installed through the interpreter: clean-up set up off the
// main thread) it is installed only where SIGCHLD has its default action: a handler of the program's own stays,
// and this returns false. With it true, it replaces the interpreter's own native handler for SIGCHLD, under the
// runner's handler that has just been installed through the interpreter (which reports that one still): a burst
// of exits then costs the main thread nothing, unless `chain`: then it passes every signal on to the handler that
// it replaced, so that the interpreter still runs the runner's handler on the main thread (which calls a handler
// of the program's that it replaced). A handler that the program installs later through the interpreter replaces
// it. SIGCHLD's default action comes back in a forked child. Whether the reaper is now woken so.
bool wake_on_child_exits(bool over_interpreter, bool chain = false);

} // namespace morvane_protocol::utils
