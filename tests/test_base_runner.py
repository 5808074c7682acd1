"""The runner module's load, the package surface, and BaseRunner construction and configuration."""

import atexit
import re
import signal
import threading

import pytest
from google.protobuf.timestamp_pb2 import Timestamp

import morvane_protocol
from morvane_protocol import base_runner as br
from morvane_protocol.utils.health import HealthProbeRequestHandler
from runner_support import RUNNER_PRELUDE, echo_runner_class

# ---------------------------------------------------------------------------------------------
# Module load and package surface
# ---------------------------------------------------------------------------------------------


def test_package_surface_is_the_runner_modules_objects():
    assert morvane_protocol.__all__ == [
        "BaseRunner",
        "get_item_id",
        "register_item_abort_callback",
        "shutdown_abort_executor",
    ]
    for name in morvane_protocol.__all__:
        assert getattr(morvane_protocol, name) is getattr(br, name)
    # The package's docstring and __version__ (tests/test_public_surface.py) are its only other attributes.
    assert morvane_protocol.__doc__.startswith("Turns a machine-learning model into a runner")
    public = {k for k in vars(morvane_protocol) if not k.startswith("__")}
    assert public - {"utils", "base_runner", "auto_annotation_task"} == set(morvane_protocol.__all__)


def test_star_import_binds_exactly_the_four_names():
    scope = {}
    exec("from morvane_protocol import *", scope)
    names = {k for k in scope if k != "__builtins__"}
    assert names == set(morvane_protocol.__all__)


def test_module_level_names_in_load_order():
    names = list(vars(br))
    table = [
        "RUNTIME_EXECUTOR_SHUTDOWN_ERROR",
        "EXTRA_LOGS",
        "MORVANE_CONTROL_CHANNEL_ENABLE",
        "MORVANE_ENABLE_PROCESS_CLEANUP",
        "MAX_RUNNER_RESPONSE_SIZE",
        "_suppress_logging_io_error",
        "_item_id_context",
        "_default_abort_callback",
        "_abort_callback",
        "_abort_callback_lock",
        "_abort_executor",
        "_abort_executor_lock",
        "safe_copy_field",
        "process_chunked_request",
        "_recently_aborted_ids",
        "_recently_aborted_ids_set",
        "_recently_aborted_lock",
        "get_item_id",
        "register_item_abort_callback",
        "_get_abort_executor",
        "shutdown_abort_executor",
        "_trigger_abort",
        "_start_control_connection",
        "UserError",
        "MultiAcquireSemaphore",
        "BaseRunner",
    ]
    present = [n for n in table if n in names]
    # The polling functions come from another source; everything else must be there, in order.
    assert [n for n in table if n not in present] in ([], ["safe_copy_field", "process_chunked_request"])
    assert sorted(present, key=names.index) == present
    imported = ["grpc", "BaseClient", "logger", "resources_pb2", "service_pb2", "status_code_pb2", "status_pb2",
                "AutoAnnotationTask", "extract_task_id_from_runner_item_id", "UnbufferedStream", "END_OF_QUEUE",
                "HealthProbeRequestHandler", "is_server_running"]
    assert sorted(imported, key=names.index) == imported
    assert names.index("is_server_running") < names.index("RUNTIME_EXECUTOR_SHUTDOWN_ERROR")
    assert br.RUNTIME_EXECUTOR_SHUTDOWN_ERROR == "cannot schedule new futures after"
    assert br.MAX_RUNNER_RESPONSE_SIZE == 134217728
    assert br._recently_aborted_ids.maxlen == 1000
    assert br._item_id_context.name == "item_id" and br._item_id_context.get() is None
    assert br._abort_callback is br._default_abort_callback
    assert br.__doc__


def test_runner_class_shape():
    assert BaseRunnerBases() == ("BaseClient", "HealthProbeRequestHandler", "ABC")
    assert type(br.BaseRunner).__name__ == "ABCMeta"
    assert br.UserError.__doc__ == "User Error" and issubclass(br.UserError, Exception)
    assert br.MultiAcquireSemaphore.__doc__.startswith("Semaphore that allows acquiring multiple permits")
    members = [k for k in vars(br.BaseRunner)
               if (not k.startswith("_") or k in ("__init__", "__getattr__", "__str__") or k[1] != "_")
               and k != "_abc_impl"]
    expected = ["__init__", "_update_stub", "_register_stream", "_unregister_stream", "_task_runner_item_ids",
                "_run_init_process", "start", "stop", "force_stop", "get_runner_item_output_for_status",
                "runner_item_predict", "runner_item_generate", "runner_item_stream", "admission_control_backoff",
                "check_admission", "_long_poll_loop", "_truncate_runner_item_output", "__getattr__", "__str__"]
    assert members == expected


def BaseRunnerBases():
    return tuple(b.__name__ for b in br.BaseRunner.__bases__)


UNRECOGNISED = re.compile(r"WARNING .*\| Unrecognised value for (\w+): (.*)$", re.M)
FLAG_SPELLINGS = ('(read as false; true is "true", "1" or "yes" and false is "false", "0", "no" or empty, in any '
                  'case and without blanks)')


# (environment, the three flags, the settings warned of). A value that is neither a true nor a false spelling
# still reads as false, and is told once with the accepted spellings; a level that is none is told too.
@pytest.mark.parametrize(
    "env, expected, warned",
    [
        ({}, (False, True, False), []),
        ({"MORVANE_CONTROL_CHANNEL_ENABLE": "FALSE"}, (False, False, False), []),
        ({"MORVANE_CONTROL_CHANNEL_ENABLE": "Yes"}, (False, True, False), []),
        ({"MORVANE_CONTROL_CHANNEL_ENABLE": "on"}, (False, False, False), ["MORVANE_CONTROL_CHANNEL_ENABLE"]),
        ({"MORVANE_CONTROL_CHANNEL_ENABLE": "ture"}, (False, False, False), ["MORVANE_CONTROL_CHANNEL_ENABLE"]),
        ({"MORVANE_CONTROL_CHANNEL_ENABLE": ""}, (False, False, False), []),
        ({"MORVANE_CONTROL_CHANNEL_ENABLE": "No"}, (False, False, False), []),
        ({"MORVANE_ENABLE_PROCESS_CLEANUP": "1"}, (False, True, True), []),
        ({"MORVANE_ENABLE_PROCESS_CLEANUP": "0"}, (False, True, False), []),
        ({"MORVANE_ENABLE_PROCESS_CLEANUP": "enabled"}, (False, True, False), ["MORVANE_ENABLE_PROCESS_CLEANUP"]),
        ({"EXTRA_LOGS": " true"}, (False, True, False), ["EXTRA_LOGS"]),
        ({"EXTRA_LOGS": "TRUE"}, (True, True, False), []),
        ({"LOG_LEVEL": "verbose"}, (False, True, False), ["LOG_LEVEL"]),
        ({"LOG_LEVEL": "debug"}, (False, True, False), []),
        ({"LOG_LEVEL": " Warning "}, (False, True, False), []),
        # Set to nothing, as a container's environment may set it: the default level, as unset.
        ({"LOG_LEVEL": ""}, (False, True, False), []),
        ({"LOG_LEVEL": "  "}, (False, True, False), []),
        ({"LOG_LEVEL": "verbose", "MORVANE_CONTROL_CHANNEL_ENABLE": "2", "EXTRA_LOGS": "y"}, (False, False, False),
         ["LOG_LEVEL", "EXTRA_LOGS", "MORVANE_CONTROL_CHANNEL_ENABLE"]),
    ],
)
def test_flags_are_read_at_load(python, env, expected, warned):
    proc = python(
        """
        from morvane_protocol import base_runner as br
        print(br.EXTRA_LOGS, br.MORVANE_CONTROL_CHANNEL_ENABLE, br.MORVANE_ENABLE_PROCESS_CLEANUP)
        """,
        env=dict(env, EXTRA_LOGS=env.get("EXTRA_LOGS", "false"), LOG_LEVEL=env.get("LOG_LEVEL", "INFO")),
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == [str(v) for v in expected]
    found = UNRECOGNISED.findall(proc.stderr)
    assert [name for name, _ in found] == warned, proc.stderr
    for name, rest in found:
        if name == "LOG_LEVEL":
            assert rest == (f"{env[name]!r} (not a level name, so the logger keeps its default level; a level is "
                            "DEBUG, INFO, WARNING, ERROR or CRITICAL, in any case)")
        else:
            assert rest == f"{env[name]!r} {FLAG_SPELLINGS}"


def test_a_value_not_understood_is_told_once_per_process(python):
    """An import that failed on a later setting and is tried again reads the flags again: told once all the same."""
    proc = python(
        """
        import os
        try:
            import morvane_protocol
        except ValueError as error:
            print("refused:", str(error).split(":")[0])
        os.environ["MORVANE_SEND_BACKLOG_MIB"] = "64"
        from morvane_protocol import base_runner as br
        print(br.MORVANE_CONTROL_CHANNEL_ENABLE)
        """,
        env={"MORVANE_CONTROL_CHANNEL_ENABLE": "ture", "MORVANE_SEND_BACKLOG_MIB": "0", "LOG_LEVEL": "INFO"},
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split("\n")[:2] == ["refused: Invalid value for MORVANE_SEND_BACKLOG_MIB", "False"], proc.stdout
    assert [name for name, _ in UNRECOGNISED.findall(proc.stderr)] == ["MORVANE_CONTROL_CHANNEL_ENABLE"], proc.stderr


def test_abstract_methods():
    with pytest.raises(TypeError):
        br.BaseRunner("r", "n", "c", user_id="u", pat="p")

    class ThreeOfFour(br.BaseRunner):
        def get_runner_item_output_for_status(self, status):
            pass

        def runner_item_predict(self, request):
            pass

        def runner_item_generate(self, request):
            pass

    with pytest.raises(TypeError, match="runner_item_stream"):
        ThreeOfFour("r", "n", "c", user_id="u", pat="p")


@pytest.mark.parametrize(
    "method, args, message",
    [
        ("get_runner_item_output_for_status", (None,), "set_runner_item_output_status() not implemented in base class."),
        ("runner_item_predict", (None,), "runner_item_predict() not implemented"),
        ("runner_item_generate", (None,), "runner_item_generate() not implemented"),
        ("runner_item_stream", (iter(()),), "runner_item_stream() not implemented"),
    ],
)
def test_base_implementations_raise(new_runner, method, args, message):
    runner = new_runner()
    with pytest.raises(NotImplementedError) as info:
        getattr(br.BaseRunner, method)(runner, *args)
    assert str(info.value) == message


# ---------------------------------------------------------------------------------------------
# Construction
# ---------------------------------------------------------------------------------------------


def test_defaults_after_construction(new_runner, monkeypatch):
    monkeypatch.delenv("MORVANE_MAX_BATCH_SIZE", raising=False)
    monkeypatch.delenv("MAX_CONN_ERROR_INTERVAL_SEC", raising=False)
    monkeypatch.delenv("MORVANE_RUNNER_REPLICA_ID", raising=False)
    HealthProbeRequestHandler.is_ready = True
    runner = new_runner()
    assert (runner.runner_id, runner.nodepool_id, runner.compute_cluster_id, runner.user_id) == (
        "r1", "np-1", "cc-1", "u")
    assert runner.logger is br.logger
    assert dict(runner.kwargs) == {"id": "r1"} and runner.runner_info.id == "r1" and runner.id == "r1"
    assert str(runner) == "Runner Details: \nid=r1\n"
    assert runner.num_parallel_polls == 4 and runner.max_batch_inputs == 4
    assert runner.input_semaphore._value == 4 and isinstance(runner.input_semaphore, br.MultiAcquireSemaphore)
    assert runner.is_stop is False
    assert runner.max_conn_error_interval_sec == 1800
    assert runner._conn_error_count == 0 and runner.auto_annotation_tasks == {} and runner._active_streams == set()
    assert re.fullmatch(r"[0-9a-f]{32}", runner.runner_replica_id)
    assert runner.runner_replica_id != new_runner().runner_replica_id
    for lock in ("_stop_lock", "auto_annotation_tasks_lock", "_error_lock", "_active_streams_lock",
                 "_stub_update_lock"):
        assert type(getattr(runner, lock)) is type(threading.Lock())
    assert (HealthProbeRequestHandler.is_alive, HealthProbeRequestHandler.is_ready,
            HealthProbeRequestHandler.is_startup) == (False, False, False)
    assert "is_ready" not in vars(runner)
    assert hasattr(runner, "pool") is False
    assert runner.admission_control_backoff == 1.0
    assert runner.base == "127.0.0.1:9" and runner.user_app_id.user_id == "u"
    assert runner.stub is not None and runner.channel is not None


@pytest.mark.parametrize(
    "env, kwargs, attr, expected",
    [
        ({"MORVANE_MAX_BATCH_SIZE": None}, {"num_parallel_polls": 2}, "max_batch_inputs", 2),
        ({"MORVANE_MAX_BATCH_SIZE": "16"}, {}, "max_batch_inputs", 16),
        ({"MORVANE_MAX_BATCH_SIZE": "8 "}, {}, "max_batch_inputs", 8),
        ({"MORVANE_MAX_BATCH_SIZE": "3"}, {"num_parallel_polls": 0}, "max_batch_inputs", 3),
        ({"MAX_CONN_ERROR_INTERVAL_SEC": "60"}, {}, "max_conn_error_interval_sec", 60),
        ({"MORVANE_RUNNER_REPLICA_ID": ""}, {}, "runner_replica_id", ""),
        ({"MORVANE_RUNNER_REPLICA_ID": "rep-7"}, {}, "runner_replica_id", "rep-7"),
        ({"MORVANE_USER_ID": "env-user"}, {"user_id": ""}, "user_id", "env-user"),
        ({"MORVANE_USER_ID": "env-user"}, {"user_id": "arg-user"}, "user_id", "arg-user"),
    ],
)
def test_configuration_from_environment(new_runner, monkeypatch, env, kwargs, attr, expected):
    for key, value in env.items():
        if value is None:
            monkeypatch.delenv(key, raising=False)
        else:
            monkeypatch.setenv(key, value)
    runner = new_runner(**kwargs)
    assert getattr(runner, attr) == expected and type(getattr(runner, attr)) is type(expected)
    if attr == "max_batch_inputs":
        assert runner.input_semaphore._value == expected
    if attr == "user_id":
        assert runner.user_app_id.user_id == expected


@pytest.mark.parametrize(
    "env, kwargs, error, message",
    [
        ({"MORVANE_USER_ID": None}, {"user_id": None}, "UserError",
         "Set MORVANE_USER_ID as environment variables or pass user_id as input arguments"),
        ({"MORVANE_USER_ID": ""}, {"user_id": ""}, "UserError", "Set MORVANE_USER_ID"),
        ({"MORVANE_MAX_BATCH_SIZE": "1.5"}, {}, ValueError,
         "Invalid value for MORVANE_MAX_BATCH_SIZE: '1.5' (an integer from 1 to 2147483647 is needed)"),
        ({"MORVANE_MAX_BATCH_SIZE": "four"}, {}, ValueError, "Invalid value for MORVANE_MAX_BATCH_SIZE: 'four'"),
        ({"MORVANE_MAX_BATCH_SIZE": ""}, {}, ValueError, "Invalid value for MORVANE_MAX_BATCH_SIZE: ''"),
        ({"MORVANE_MAX_BATCH_SIZE": "0"}, {}, ValueError, "Invalid value for MORVANE_MAX_BATCH_SIZE: '0'"),
        ({"MORVANE_MAX_BATCH_SIZE": "-2"}, {}, ValueError, "Invalid value for MORVANE_MAX_BATCH_SIZE: '-2'"),
        ({"MORVANE_MAX_BATCH_SIZE": None}, {"num_parallel_polls": 0}, ValueError, "num_parallel_polls must be at least 1"),
        # One thread per loop, and 32-bit permits: beyond that the count is refused by its name.
        ({"MORVANE_MAX_BATCH_SIZE": None}, {"num_parallel_polls": 10**20}, ValueError,
         "num_parallel_polls must be at most 2147483647, got 100000000000000000000"),
        ({"MORVANE_MAX_BATCH_SIZE": "4"}, {"num_parallel_polls": 2**31}, ValueError,
         "num_parallel_polls must be at most 2147483647, got 2147483648"),
        ({"MORVANE_MAX_BATCH_SIZE": "4"}, {"num_parallel_polls": -10**20}, ValueError,
         "num_parallel_polls must be at least 1, got -100000000000000000000"),
        ({"MAX_CONN_ERROR_INTERVAL_SEC": ""}, {}, ValueError,
         "Invalid value for MAX_CONN_ERROR_INTERVAL_SEC: '' (an integer from 0 to 1000000000 is needed)"),
        ({"MAX_CONN_ERROR_INTERVAL_SEC": "soon"}, {}, ValueError, "Invalid value for MAX_CONN_ERROR_INTERVAL_SEC: 'soon'"),
        ({"MAX_CONN_ERROR_INTERVAL_SEC": "-1"}, {}, ValueError, "Invalid value for MAX_CONN_ERROR_INTERVAL_SEC: '-1'"),
        ({}, {"no_such_field": 1}, ValueError, "no_such_field"),
    ],
)
def test_refused_configurations_install_no_hook(new_runner, monkeypatch, env, kwargs, error, message):
    for key, value in env.items():
        if value is None:
            monkeypatch.delenv(key, raising=False)
        else:
            monkeypatch.setenv(key, value)
    if "user_id" in kwargs:
        kwargs = dict(kwargs)
    error = br.UserError if error == "UserError" else error
    marker = signal.getsignal(signal.SIGTERM)
    hooks = atexit._ncallbacks()
    with pytest.raises(error, match=re.escape(message)):
        echo_runner_class()("r1", "np-1", "cc-1", pat="p", base_url="127.0.0.1:9",
                            **({"user_id": "u"} | kwargs))
    assert signal.getsignal(signal.SIGTERM) is marker
    assert atexit._ncallbacks() == hooks


class Count(int):
    pass


MISSING = object()

# (argument, wrong value or MISSING, the TypeError's text)
WRONG_ARGUMENTS = [
    ("runner_id", 5, "runner_id must be a str, got int"),
    ("runner_id", None, "runner_id must be a str, got NoneType"),
    ("nodepool_id", b"np-1", "nodepool_id must be a str, got bytes"),
    ("compute_cluster_id", ["cc-1"], "compute_cluster_id must be a str, got list"),
    ("user_id", 5, "user_id must be a str or None, got int"),
    ("base_url", 8080, "base_url must be a str, got int"),
    ("base_url", None, "base_url must be a str, got NoneType"),
    ("pat", 1234, "pat must be a str or None, got int"),
    ("token", b"t", "token must be a str or None, got bytes"),
    ("num_parallel_polls", "4", "num_parallel_polls must be an int, got str"),
    ("num_parallel_polls", 2.5, "num_parallel_polls must be an int, got float"),
    ("num_parallel_polls", True, "num_parallel_polls must be an int, got bool"),
    ("num_parallel_polls", None, "num_parallel_polls must be an int, got NoneType"),
    # Left out: the identifiers have no default.
    ("runner_id", MISSING, "BaseRunner() missing required argument: runner_id (a str)"),
    ("nodepool_id", MISSING, "BaseRunner() missing required argument: nodepool_id (a str)"),
    ("compute_cluster_id", MISSING, "BaseRunner() missing required argument: compute_cluster_id (a str)"),
    # Fields of the Runner message: a str is no list of labels (it would become its characters).
    ("description", 5, "description must be a str, got int"),
    ("labels", "abc", "labels must be a list of str, got str"),
    ("labels", ["a", 1], "labels must be a list of str, got list holding int"),
    ("metadata", 5, "metadata must be a google.protobuf.Struct or dict, got int"),
    ("created_at", "today", "created_at must be a google.protobuf.Timestamp or dict, got str"),
]


@pytest.mark.parametrize("name, value, message", WRONG_ARGUMENTS,
                         ids=[f"{n}-{'missing' if v is MISSING else type(v).__name__}" for n, v, _ in WRONG_ARGUMENTS])
def test_wrong_argument_types_are_refused_before_anything_is_installed(name, value, message):
    arguments = dict(runner_id="r1", nodepool_id="np-1", compute_cluster_id="cc-1", user_id="u",
                     check_runner_exists=True, base_url="127.0.0.1:9", pat="p", token=None, num_parallel_polls=1,
                     health_check_port=8080)
    arguments[name] = value
    if value is MISSING:
        del arguments[name]
    marker = signal.getsignal(signal.SIGTERM)
    hooks, thread_hooks = atexit._ncallbacks(), len(threading._threading_atexits)
    HealthProbeRequestHandler.is_ready = True
    with pytest.raises(TypeError) as info:
        echo_runner_class()(**arguments)
    assert str(info.value) == message
    assert signal.getsignal(signal.SIGTERM) is marker
    assert (atexit._ncallbacks(), len(threading._threading_atexits)) == (hooks, thread_hooks)
    assert HealthProbeRequestHandler.is_ready is True  # refused before construction changed anything


@pytest.mark.parametrize(
    "arguments, attr, expected",
    [
        ({"user_id": None}, "user_id", "env-user"),
        ({"base_url": ""}, "base", "https://127.0.0.1:18443"),  # the client base's own default
        ({"pat": None, "token": "t"}, "user_id", "u"),
        ({"check_runner_exists": False}, "user_id", "u"),
        ({"runner_id": type("Name", (str,), {})("r7")}, "runner_id", "r7"),
        ({"num_parallel_polls": Count(3)}, "max_batch_inputs", 3),
        ({"health_check_port": 0}, "user_id", "u"),
        ({"description": "a model"}, "description", "a model"),
        ({"labels": ("a", "b")}, "labels", ["a", "b"]),
        ({"created_at": {"seconds": 5}}, "created_at", Timestamp(seconds=5)),
    ],
)
def test_arguments_of_the_right_types_are_accepted(new_runner, monkeypatch, arguments, attr, expected):
    monkeypatch.setenv("MORVANE_USER_ID", "env-user")
    monkeypatch.delenv("MORVANE_MAX_BATCH_SIZE", raising=False)
    monkeypatch.delenv("MORVANE_API_BASE", raising=False)
    assert getattr(new_runner(**arguments), attr) == expected


@pytest.mark.parametrize("name", ["check_runner_exists", "health_check_port"])
@pytest.mark.parametrize("value", [None, "8080", "yes", 1, 8080.0, False, object()],
                         ids=["None", "port-text", "text", "int", "float", "bool", "object"])
def test_the_ignored_arguments_accept_any_value(new_runner, name, value):
    """Accepted and ignored: a launcher that passes its own None (or a port read as text) still starts a runner."""
    runner = new_runner(num_parallel_polls=1, **{name: value})
    assert runner.runner_id == "r1" and runner.num_parallel_polls == 1


def test_a_wrong_type_found_in_native_code_is_a_readable_type_error(new_runner, monkeypatch):
    """A value changed after construction reaches native code: its conversion error names no C++ type."""
    monkeypatch.setattr(br, "MORVANE_CONTROL_CHANNEL_ENABLE", False)
    runner = new_runner(num_parallel_polls=1)
    runner.num_parallel_polls = 2.5
    with pytest.raises(TypeError) as info:
        runner.start()
    assert str(info.value) == "a value of the wrong type was given: it could not be converted to the type needed here"
    assert "std::" not in str(info.value)


def test_extra_keywords_become_runner_fields_and_id_keeps_its_place(new_runner):
    runner = new_runner(description="d", id="ignored", labels=["a"])
    assert list(runner.kwargs) == ["description", "id", "labels"]
    assert runner.kwargs["id"] == "r1" and runner.runner_info.id == "r1"
    assert runner.description == "d" and list(runner.labels) == ["a"]
    assert str(runner) == "Runner Details: \ndescription=d, id=r1, labels=['a']\n"
    with pytest.raises(AttributeError):
        runner.no_such_attribute


def test_client_base_failure_leaves_the_hooks_installed(python):
    proc = python(
        RUNNER_PRELUDE
        + """
import atexit
before = atexit._ncallbacks()
try:
    make_runner(pat=None)       # the client base refuses: no credential
except ValueError as e:
    print("refused", e)
print("hooks", atexit._ncallbacks() - before, signal.getsignal(signal.SIGTERM).__name__)
"""
    )
    assert proc.returncode == 0, proc.stderr
    assert "refused No credential" in proc.stdout and "hooks 1 stop" in proc.stdout
    # The exit hook ran stop() on the incomplete runner without an error.
    assert "Stopping runner..." in proc.stderr and "Traceback" not in proc.stderr


def test_attribute_delegation_before_runner_info_exists():
    cls = echo_runner_class()

    class Early(cls):
        def __init__(self):
            self.seen = hasattr(self, "anything")
            try:
                self.anything
            except AttributeError as e:
                self.message = str(e)

    runner = Early()
    assert runner.seen is False and "anything" in runner.message


def test_two_runners_keep_the_sigterm_handler_of_the_last(new_runner):
    first = new_runner()
    HealthProbeRequestHandler.is_alive = True
    second = new_runner(runner_id="r2")
    assert HealthProbeRequestHandler.is_alive is False
    handler = signal.getsignal(signal.SIGTERM)
    assert handler == second.stop and handler != first.stop


@pytest.mark.parametrize("running, ready, expected", [(False, False, True), (True, False, False), (True, True, True)])
def test_check_admission(new_runner, monkeypatch, running, ready, expected):
    runner = new_runner()
    monkeypatch.setattr(br, "is_server_running", lambda: running)
    monkeypatch.setattr(HealthProbeRequestHandler, "is_ready", ready)
    assert runner.check_admission() is expected
