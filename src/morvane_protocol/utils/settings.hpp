// Every environment setting that the package reads, in one table: its variable, its default and the
// values it can work with. A new setting is added here (and to the README's table of settings), and
// read with the reader of utils/read_setting.hpp, which gives every setting the same number rules and
// the same error: "Invalid value for NAME: 'VALUE' (WHAT is needed)". Needs no interpreter.
#pragma once

#include <cstdint>
#include <string>

namespace morvane_protocol::utils::settings {

// An integer of the interpreter's own forms (int(text), base 10: blanks around it, a sign and single
// underscores between digits), from `low` to `high`.
struct Integer {
    const char *name;
    long long fallback;
    long long low;
    long long high;
};

// A number of seconds made a datetime.timedelta (microseconds, ties to even): a real number
// (float(text)) or, with `whole`, an integer (int(text)). Once rounded it must lie from `low` to `high`
// seconds. A positive `low` is the floor of a period that paces a loop or an API call, so that no value
// makes that loop spin.
struct Interval {
    const char *name;
    double fallback;
    bool whole;
    double low;
    double high;
};

// A flag: the value (or `fallback` when unset), lower-cased and not trimmed, is "true", "1" or "yes". Any
// other value is false; one that is not "false", "0", "no" or empty is warned of.
struct Flag {
    const char *name;
    const char *fallback;
};

// A text, unchanged (not trimmed, possibly empty).
struct Text {
    const char *name;
};

// Command-line words, split like a POSIX shell; `fallback` is the shell text of the default words.
struct Words {
    const char *name;
    const char *fallback;
};

// The largest count and the longest interval a setting takes: sizes are kept in 32 bits, and durations
// in 64-bit microseconds whose sums must not overflow.
inline constexpr long long kMaxCount = 2147483647;
inline constexpr double kMaxSeconds = 1e9;
// The floor of a period that paces a wake-up loop (a refresh, a re-check): at most 100 wake-ups a second.
inline constexpr double kLoopFloorSeconds = 0.01;
// The floor of a period that paces an API call: at most 10 calls a second.
inline constexpr double kCallFloorSeconds = 0.1;

// ---- the runner (morvane_protocol.base_runner), read at construction ----
inline constexpr Text kUserId{"MORVANE_USER_ID"};
inline constexpr Integer kMaxBatchSize{"MORVANE_MAX_BATCH_SIZE", 0, 1, kMaxCount};
inline constexpr Integer kMaxConnErrorIntervalSec{"MAX_CONN_ERROR_INTERVAL_SEC", 1800, 0, 1000000000};
inline constexpr Text kRunnerReplicaId{"MORVANE_RUNNER_REPLICA_ID"};

// ---- the runner, read at load ----
inline constexpr Flag kControlChannelEnable{"MORVANE_CONTROL_CHANNEL_ENABLE", "true"};
inline constexpr Flag kEnableProcessCleanup{"MORVANE_ENABLE_PROCESS_CLEANUP", "false"};
// The bytes of outputs that the runner's calls may hold queued for sending, in MiB (1 TiB at most).
inline constexpr Integer kSendBacklogMib{"MORVANE_SEND_BACKLOG_MIB", 64, 1, 1048576};
// How long a call's queued outputs may stay unsent before the call is cancelled (and the runner reports that it
// cannot send, when none of its outputs moves); the watch re-checks a few times within it.
inline constexpr Interval kSendStallSeconds{"MORVANE_SEND_STALL_SECONDS", 60.0, false, kCallFloorSeconds,
                                            kMaxSeconds};
// The least rate, in KiB a second, at which an output that gRPC is writing is taken to move: gRPC tells only when
// it has written all of an output, so a large one is given the time its size needs at this rate before its stall
// time begins (1 GiB a second at most).
inline constexpr Integer kSendMinRateKib{"MORVANE_SEND_MIN_RATE_KIB", 128, 1, 1048576};
// Read once, by morvane_protocol.utils.health at its load; the runner module takes it from there.
inline constexpr Flag kExtraLogs{"EXTRA_LOGS", "false"};

// ---- the timing constants (morvane_protocol.utils.constants), read at load ----
// A bidirectional stream needs at least one second between two client messages. 1796 is the largest value
// that the timing constants' load-time checks let through (utils/constants.cpp asserts it at compile time):
// the buffered stream's wait for one item, the value + 3 s, must stay below the model's budget of 1800 s. A
// value above it fails those checks (AssertionError), not the reader.
inline constexpr Integer kTimeBetweenStreamRequests{"MORVANE_TIME_BETWEEN_STREAM_REQUESTS", 60, 1, 1796};

// ---- read at use ----
inline constexpr Text kLogLevel{"LOG_LEVEL"};
inline constexpr Text kTlsCertPath{"TLS_CERT_PATH"};
inline constexpr Text kTlsKeyPath{"TLS_KEY_PATH"};

// ---- auto-annotation tasks (morvane_protocol.auto_annotation_task), read at load ----
inline constexpr Integer kAnnotationsUploadBatchSize{"MORVANE_TASK_ANNOTATIONS_UPLOAD_BATCH_SIZE", 128, 1,
                                                     kMaxCount};
inline constexpr Interval kAnnotationsUploadBatchInterval{"MORVANE_TASK_ANNOTATIONS_UPLOAD_BATCH_INTERVAL_SECONDS",
                                                          1.0, false, 0, kMaxSeconds};
// A live stream paces its frames against a tenth of the queue, and needs at least one batch of room
// beside it: 2 is the least that works.
inline constexpr Integer kAnnotationsUploadQueueSize{"MORVANE_TASK_ANNOTATIONS_UPLOAD_QUEUE_SIZE", 500, 2,
                                                     kMaxCount};
inline constexpr Text kFfmpegProtocolWhitelist{"MORVANE_FFMPEG_PROTOCOL_WHITELIST"};
inline constexpr Interval kFrameDelaySyncInterval{"MORVANE_TASK_FRAME_DELAY_SYNC_INTERVAL_SECONDS", 60.0, false, 0,
                                                  kMaxSeconds};
inline constexpr Interval kFrameDelaySkip{"MORVANE_TASK_FRAME_DELAY_SKIP_SECONDS", 30, true, 0, kMaxSeconds};
// Also the interval of the task's watchdog, which needs a positive one.
inline constexpr Interval kFrameDelayStop{"MORVANE_TASK_FRAME_DELAY_STOP_SECONDS", 300, true, 1, kMaxSeconds};
inline constexpr Interval kFrameDropChanceUpdateInterval{"MORVANE_TASK_FRAME_DROP_CHANCE_UPDATE_INTERVAL_SECONDS",
                                                         5.0, false, kLoopFloorSeconds, kMaxSeconds};
inline constexpr Interval kMetricsUploadInterval{"MORVANE_TASK_METRICS_UPLOAD_INTERVAL_SECONDS", 5.0, false,
                                                 kCallFloorSeconds, kMaxSeconds};
inline constexpr Interval kTimeOfDayRefreshInterval{"MORVANE_TASK_TIME_OF_DAY_REFRESH_INTERVAL_SECONDS", 5.0,
                                                    false, kLoopFloorSeconds, kMaxSeconds};
inline constexpr Interval kTimeOfDayInactiveWaitInterval{"MORVANE_TASK_TIME_OF_DAY_INACTIVE_WAIT_INTERVAL_SECONDS",
                                                         5.0, false, kLoopFloorSeconds, kMaxSeconds};
inline constexpr Interval kTimeOfDayInactiveMaxWait{"MORVANE_TASK_TIME_OF_DAY_INACTIVE_MAX_WAIT_SECONDS", 600.0,
                                                    false, 0, kMaxSeconds};
// How long a stop of a task may take in all: above zero.
inline constexpr Interval kTaskStopTimeout{"MORVANE_TASK_STOP_TIMEOUT_SECONDS", 20.0, false, 0.000001,
                                           kMaxSeconds};
// How long a task's source may send nothing before the task ends: above the shortest wait of a loop.
inline constexpr Interval kTaskSourceIdleTimeout{"MORVANE_TASK_SOURCE_IDLE_TIMEOUT_SECONDS", 60.0, false,
                                                 kLoopFloorSeconds, kMaxSeconds};
inline constexpr Words kFfmpegGlobalArgs{"MORVANE_FFMPEG_GLOBAL_ARGS", "-loglevel warning"};
inline constexpr Words kFfmpegInputArgs{"MORVANE_FFMPEG_INPUT_ARGS", ""};
inline constexpr Words kFfmpegOutputArgs{"MORVANE_FFMPEG_OUTPUT_ARGS", "-write_index 0"};

// What a setting needs, for its error: "an integer from 1 to 2147483647", "a number of seconds from 0.01
// to 1e9", "a whole number of seconds from 1 to 1000000000".
std::string needed(const Integer &setting);
std::string needed(const Interval &setting);
// "Invalid value for NAME: 'VALUE' (NEEDED is needed)", with the value as the interpreter's repr() writes it.
std::string invalid_value(const char *name, const std::string &value_repr, const std::string &needed);

} // namespace morvane_protocol::utils::settings
