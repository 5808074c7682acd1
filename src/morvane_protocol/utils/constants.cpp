// Timing constants of the runner's streams, their load-time consistency checks, the end-of-queue
// sentinel, the work stream's metadata keys and the request-stream exceptions.
#include "glue/checks.hpp"
#include "glue/errors.hpp"
#include "glue/glue.hpp"
#include "morvane_protocol/utils/read_setting.hpp"

#include <algorithm>

namespace nb = nanobind;

namespace morvane_protocol {
namespace settings = utils::settings;
namespace {

// The timing constants in seconds (the module's attributes of the same names).
constexpr long kXreadDuration = 40;
constexpr long kServerTimeout = 1850;
constexpr long kRunnerResponseBuffer = 5;
constexpr long kRequestStreamTotalTimeout = kServerTimeout - kRunnerResponseBuffer;
constexpr long kTotalBufferExecutionSeconds = kRequestStreamTotalTimeout - kRunnerResponseBuffer;
constexpr long kMaxModelExecutionSeconds = kRequestStreamTotalTimeout - kXreadDuration - kRunnerResponseBuffer;
// The buffered stream's wait for one item is TIME_BETWEEN_STREAM_REQUESTS + 3 s; the checks below want it
// below both budgets. The setting's declared range ends where they do.
static_assert(std::min(kMaxModelExecutionSeconds, kTotalBufferExecutionSeconds) - 3 - 1 ==
                  settings::kTimeBetweenStreamRequests.high,
              "the range of MORVANE_TIME_BETWEEN_STREAM_REQUESTS must end where the timing checks do");
// The checks between the fixed constants hold by their definitions.
static_assert(kMaxModelExecutionSeconds < kTotalBufferExecutionSeconds, "Model execution too long [5]");
static_assert(kMaxModelExecutionSeconds <= kRequestStreamTotalTimeout - kXreadDuration - kRunnerResponseBuffer,
              "Model execution too long [6]");
static_assert(kTotalBufferExecutionSeconds <= kRequestStreamTotalTimeout - kRunnerResponseBuffer,
              "Buffer execution too long [7]");
static_assert(kRequestStreamTotalTimeout <= kServerTimeout - kRunnerResponseBuffer, "Total timeout too long [7]");

// A check that fails names the variable, its value and its range.
void check(bool holds, const char *message) {
    if (!holds)
        settings::refuse(PyExc_AssertionError, settings::kTimeBetweenStreamRequests, message);
}

void body(nb::module_ &m) {
    m.attr("MAX_CONN_ERRORS") = 120;
    m.attr("MAX_CONN_ERROR_INTERVAL_SEC") = settings::kMaxConnErrorIntervalSec.fallback;
    m.attr("XREAD_DURATION") = kXreadDuration;
    m.attr("SERVER_TIMEOUT") = kServerTimeout;
    m.attr("RUNNER_RESPONSE_BUFFER") = kRunnerResponseBuffer;
    m.attr("REQUEST_STREAM_TOTAL_TIMEOUT") = kRequestStreamTotalTimeout;
    m.attr("TOTAL_BUFFER_EXECUTION_SECONDS") = kTotalBufferExecutionSeconds;
    m.attr("MAX_MODEL_EXECUTION_SECONDS") = kMaxModelExecutionSeconds;
    m.attr("BUFFERED_STREAM_THREAD_POOL_SIZE") = 32;

    // The override goes through the interpreter's own int(): surrounding blanks, a sign and single
    // underscores are accepted, anything else raises ValueError and aborts the load, and so does a value
    // below 1 s, after which every bidirectional stream would fail at its second message. Above its range
    // the checks below refuse it (AssertionError).
    nb::object between = settings::read(settings::kTimeBetweenStreamRequests, nb::handle(), /*check_high=*/false);
    m.attr("TIME_BETWEEN_STREAM_REQUESTS") = between;
    nb::object builtins = glue::import("builtins");
    m.attr("SINGLE_BUFFER_WAIT_SECONDS") =
        builtins.attr("max")(nb::int_(kXreadDuration + 3), between + nb::int_(3));
    m.attr("GRPC_STREAM_READ_MESSAGE_TIMEOUT") = kXreadDuration + 6;
    m.attr("GRPC_STREAM_FUTURE_TIMEOUT") = 3;

    // Values may be arbitrarily large integers, so compare them as Python objects.
    auto v = [&](const char *name) {
        return m.attr(name);
    };
    auto lt = [](nb::handle a, nb::handle b) {
        return glue::check(PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT)) == 1;
    };
    check(lt(v("TIME_BETWEEN_STREAM_REQUESTS"), v("SINGLE_BUFFER_WAIT_SECONDS")), "Stream request too slow [1]");
    check(lt(v("XREAD_DURATION"), v("SINGLE_BUFFER_WAIT_SECONDS")), "Buffer wait too short [2]");
    check(lt(v("SINGLE_BUFFER_WAIT_SECONDS"), v("TOTAL_BUFFER_EXECUTION_SECONDS")), "Buffer waiting too long [3]");
    check(lt(v("SINGLE_BUFFER_WAIT_SECONDS"), v("MAX_MODEL_EXECUTION_SECONDS")), "Buffer waits too long [4]");

    m.attr("TIME_BEFORE_RETRY") = 1.0;
    m.attr("TIME_TO_WAIT_FOR_DELETION") = 300;
    m.attr("END_OF_QUEUE") = builtins.attr("object")();
    m.attr("REQ_ID_METADATA_KEY") = "req_id";
    m.attr("TRACING_METADATA_KEY") = "tracing-span-info";
    m.attr("REQ_ID_METADATA_REQUEST_KEY") = "x-request-id";
    m.attr("TIME_DELAY_BETWEEN_THREAD_STARTS") = 0.02;

    nb::handle exception = PyExc_Exception;
    glue::make_exception(m, "RequestStreamTimeout", exception);
    glue::make_exception(m, "RequestStreamEmpty", exception);
    glue::make_exception(m, "RequestStreamUserTooSlow", exception);
}

glue::ModuleRegistrar reg("morvane_protocol.utils.constants", false, &body);

} // namespace
} // namespace morvane_protocol
