/*
 * Loads the package's submodules from C++ bodies, builds Python classes whose bases are Python
 * classes, and offers helpers for waits, signals and environment variables. Each ModuleRegistrar
 * fills a map keyed by dotted name. install_finder puts one finder object at the front of
 * sys.meta_path; its find_spec answers for registered names, and its exec_module runs the matching
 * body on the new module. PyClass gathers a namespace, bases and a metaclass, and finish() calls
 * the metaclass to make the class. The sleep and future waits go through wait_until, with
 * deadlines from deadline_after.
 */
#include "glue.hpp"

#include "glue/errors.hpp"
#include "glue/modules.hpp"

#include <cstdlib>
#include <map>
#include <memory>
#include <thread>

namespace glue {

// ---------------------------------------------------------------------------------------------
// Modules
// ---------------------------------------------------------------------------------------------

namespace {

// The top-level name: find_spec declines it, and purge_package_modules removes it and every name
// below it.
constexpr const char *kPackage = "morvane_protocol";

// is_package becomes the spec's is_package flag, which makes importlib treat the module as a
// package.
struct ModuleEntry {
    bool is_package;
    ModuleBody body;
};

// A function-local static, so registrars in other translation units find it built whatever their
// initialisation order.
std::map<std::string, ModuleEntry> &registry() {
    static std::map<std::string, ModuleEntry> modules;
    return modules;
}

// The finder lives for the whole process.
ProcessRef g_finder;

// Returns None for names it does not know and for the top-level package itself, which leaves them
// to the other finders. The spec names this same object as loader, so importlib then calls its
// create_module and exec_module.
nb::object find_spec(nb::handle self, nb::str name, nb::handle /*path*/, nb::handle /*target*/) {
    auto it = registry().find(nb::cast<std::string>(name));
    if (it == registry().end() || it->first == kPackage)
        return nb::none();
    nb::object machinery = import("importlib.machinery");
    return machinery.attr("ModuleSpec")(name, self, nb::arg("is_package") = it->second.is_package);
}

// None asks importlib to create the default module object.
nb::object create_module(nb::handle, nb::handle) { return nb::none(); }

// Looks the body up by the module's __name__; a name with no registered body raises ImportError.
void exec_module(nb::handle, nb::handle module) {
    auto name = nb::cast<std::string>(module.attr("__name__"));
    auto it = registry().find(name);
    if (it == registry().end())
        raise(PyExc_ImportError, "no module body for " + name);
    nb::module_ m = nb::borrow<nb::module_>(module);
    it->second.body(m);
}

} // namespace

// Registering the same dotted name again replaces the earlier body.
ModuleRegistrar::ModuleRegistrar(const char *dotted_name, bool is_package, ModuleBody body) {
    registry()[dotted_name] = ModuleEntry{is_package, body};
}

nb::object import(const char *name) { return nb::module_::import_(name); }

// Raises ImportError with the message of a failed `from m import x`, rather than AttributeError.
nb::object from_import(const char *module, const char *attr) {
    nb::object m = import(module);
    if (!nb::hasattr(m, attr)) {
        std::string msg = std::string("cannot import name '") + attr + "' from '" + module + "'";
        raise(PyExc_ImportError, msg);
    }
    return m.attr(attr);
}

// The finder is made once per process. It is inserted at index 0, ahead of the path finders, and
// only when that object is not already listed, so repeated calls add it once.
void install_finder() {
    if (!g_finder) {
        nb::object cls = PyClass(nb::none(), "_PackageFinder", {})
                             .def("find_spec", &find_spec, nb::arg("name"), nb::arg("path") = nb::none(),
                                  nb::arg("target") = nb::none())
                             .def("create_module", &create_module)
                             .def("exec_module", &exec_module)
                             .attr("__module__", nb::str(kPackage))
                             .finish();
        g_finder.set(cls());
    }
    nb::list meta_path = nb::borrow<nb::list>(nb::module_::import_("sys").attr("meta_path"));
    for (nb::handle entry : meta_path)
        if (entry.is(g_finder.get()))
            return;
    meta_path.insert(0, g_finder.get());
}

// Removes every occurrence but keeps the object, so a later install_finder reuses it.
void uninstall_finder() {
    if (!g_finder)
        return;
    nb::list meta_path = nb::borrow<nb::list>(nb::module_::import_("sys").attr("meta_path"));
    while (nb::cast<bool>(meta_path.attr("__contains__")(g_finder.get())))
        meta_path.attr("remove")(g_finder.get());
}

// Keys are collected first because a dict may not change size while it is iterated. With the
// prefix "morvane_protocol.", "morvane_protocol.x" is removed but "morvane_protocolx" is not;
// non-string keys are skipped.
void purge_package_modules() {
    nb::dict modules = nb::borrow<nb::dict>(nb::module_::import_("sys").attr("modules"));
    std::string prefix = std::string(kPackage) + ".";
    nb::list doomed;
    for (auto [key, value] : modules) {
        if (!nb::isinstance<nb::str>(key))
            continue;
        auto name = nb::cast<std::string>(key);
        if (name == kPackage || name.rfind(prefix, 0) == 0)
            doomed.append(key);
    }
    for (nb::handle key : doomed)
        PyDict_DelItem(modules.ptr(), key.ptr());
}

// ---------------------------------------------------------------------------------------------
// Classes whose bases are Python classes
// ---------------------------------------------------------------------------------------------

PyClass::PyClass(nb::handle scope, const char *name, std::vector<nb::handle> bases, const char *doc,
                 nb::handle metaclass)
    : scope_(scope), name_(name) {
    nb::list b;
    for (nb::handle base : bases)
        b.append(base);
    bases_ = nb::tuple(b);
    // Metaclass choice: an explicit one wins; with no bases it is `type`; otherwise it is the
    // first base's type. For example, a base whose class is ABCMeta gives ABCMeta.
    if (metaclass.is_valid() && !metaclass.is_none())
        metaclass_ = nb::borrow(metaclass);
    else if (bases.empty())
        metaclass_ = nb::borrow(reinterpret_cast<PyObject *>(&PyType_Type));
    else
        metaclass_ = nb::borrow(reinterpret_cast<PyObject *>(Py_TYPE(bases.front().ptr())));
    ns_["__qualname__"] = nb::str(name);
    // __module__ is set only when a scope is given; a class without one gets none from this
    // namespace.
    if (scope.is_valid() && !scope.is_none())
        ns_["__module__"] = scope.attr("__name__");
    ns_["__doc__"] = doc ? nb::object(nb::str(doc)) : nb::none();
}

nb::object PyClass::wrap(const char *builtin, nb::object fn) {
    return nb::module_::import_("builtins").attr(builtin)(fn);
}

nb::object PyClass::make_property(nb::object getter, nb::object setter) {
    return nb::module_::import_("builtins").attr("property")(getter, setter);
}

namespace {

// A callable that binds like a Python function: __get__ gives types.MethodType(self, obj) and
// __call__ forwards to the wrapped callable.
nb::handle function_like_type() {
    // Built once per process and cached, since every function_like call instantiates this class.
    static ProcessRef type;
    if (!type) {
        nb::object cls =
            PyClass(nb::none(), "function", {})
                .attr("__module__", nb::str(kPackage))
                .def(
                    "__get__",
                    [](nb::handle self, nb::handle obj, nb::handle) -> nb::object {
                        // Accessed on the class, obj is None and the function itself is returned;
                        // on an instance, a bound method passes the instance as the first
                        // argument.
                        if (obj.is_none())
                            return nb::borrow(self);
                        return nb::module_::import_("types").attr("MethodType")(self, obj);
                    },
                    nb::arg("obj").none(), nb::arg("objtype").none() = nb::none())
                .def("__call__",
                     [](nb::handle self, nb::args args, nb::kwargs kwargs) {
                         // A NULL result means Python has an error set, which python_error takes
                         // over.
                         PyObject *r = PyObject_Call(self.attr("__wrapped__").ptr(), args.ptr(), kwargs.ptr());
                         if (!r)
                             throw nb::python_error();
                         return nb::steal(r);
                     })
                .finish();
        type.set(cls);
    }
    return type.get();
}

} // namespace

// Stored in a class namespace, the wrapper binds like a Python function. Its __qualname__ is
// "Class.name", e.g. "Runner.stop".
nb::object PyClass::function_like(const char *name, nb::object fn) {
    nb::object method = nb::borrow(function_like_type())();
    method.attr("__wrapped__") = fn;
    method.attr("__name__") = nb::str(name);
    method.attr("__qualname__") = nb::str((name_ + "." + name).c_str());
    method.attr("__doc__") = fn.attr("__doc__");
    return method;
}

PyClass &PyClass::def_abstract(const char *name, const char *message, const char *parameters) {
    std::string text = message;
    // For name "run" and parameters "(self)", the signature text is "def run(self)".
    std::string signature = std::string("def ") + name + parameters;
    nb::object method = function_like(name, nb::cpp_function(
                                                [text](nb::args, nb::kwargs) {
                                                    raise(PyExc_NotImplementedError, text);
                                                },
                                                nb::name(name), nb::sig(signature.c_str())));
    // This flag lets ABCMeta count the method among the class's abstract methods; calling it
    // raises NotImplementedError with `message`.
    method.attr("__isabstractmethod__") = true;
    ns_[name] = method;
    return *this;
}

PyClass &PyClass::attr(const char *name, nb::handle value) {
    ns_[name] = value;
    return *this;
}

nb::object PyClass::finish() {
    // Same call as a class statement: metaclass(name, bases, namespace). The class is then set on
    // the scope when one was given.
    nb::object cls = metaclass_(nb::str(name_.c_str()), bases_, ns_);
    if (scope_.is_valid() && !scope_.is_none())
        nb::setattr(scope_, name_.c_str(), cls);
    return cls;
}

nb::object make_exception(nb::handle scope, const char *name, nb::handle base, const char *doc) {
    return PyClass(scope, name, {base}, doc).finish();
}

// ---------------------------------------------------------------------------------------------
// The GIL, signals and waits
// ---------------------------------------------------------------------------------------------

bool is_main_thread() {
    nb::object threading = nb::module_::import_("threading");
    return threading.attr("current_thread")().is(threading.attr("main_thread")());
}

void check_signals() {
    if (PyErr_CheckSignals() != 0)
        throw nb::python_error();
}

// A missing or negative value gives no deadline, while zero gives now; 1.5 gives now plus 1.5 s,
// converted to the clock's resolution.
std::optional<Clock::time_point> deadline_after(std::optional<double> seconds) {
    if (!seconds || *seconds < 0)
        return std::nullopt;
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*seconds));
}

void sleep(double seconds) {
    // Local mutex and condition variable: nothing notifies them, and the predicate is never true,
    // so only the deadline ends the wait.
    std::mutex mutex;
    std::condition_variable cv;
    // Tested first because deadline_after would turn a negative value into no deadline at all, an
    // endless wait.
    if (seconds <= 0) {
        check_signals();
        return;
    }
    wait_until(mutex, cv, [] { return false; }, deadline_after(seconds));
}

bool wait_future(nb::handle future, std::optional<Clock::time_point> deadline) {
    // Fast path: a finished future needs no callback.
    if (truthy(future.attr("done")()))
        return true;
    struct Done {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
    };
    // Shared ownership keeps the mutex and condition variable alive if the callback runs after
    // this function has returned, for example after the deadline passed.
    auto done = std::make_shared<Done>();
    future.attr("add_done_callback")(nb::cpp_function([done](nb::handle) {
        {
            // The flag is set under the mutex before notifying, so a waiter that has just tested
            // the predicate cannot miss the wake-up.
            std::lock_guard<std::mutex> lock(done->mutex);
            done->done = true;
        }
        done->cv.notify_all();
    }));
    return wait_until(
        done->mutex, done->cv, [&] { return done->done; }, deadline);
}

// ---------------------------------------------------------------------------------------------
// Environment and logging
// ---------------------------------------------------------------------------------------------

std::optional<std::string> env_text(const char *name) {
    nb::object environ = nb::module_::import_("os").attr("environ");
    nb::object value = environ.attr("get")(name);
    if (value.is_none())
        return std::nullopt;
    return nb::cast<std::string>(value);
}

bool env_flag(const char *name, const char *default_text) {
    std::string text = env_text(name).value_or(default_text);
    nb::object lowered = nb::str(text.c_str()).attr("lower")();
    auto v = nb::cast<std::string>(lowered);
    // Compared after lower-casing, so "TRUE" and "Yes" count as true; any other text is false. A
    // default of "0" gives false when the variable is unset.
    return v == "true" || v == "1" || v == "yes";
}

nb::object env_int(const char *name, nb::handle fallback) {
    nb::object environ = nb::module_::import_("os").attr("environ");
    nb::object value = environ.attr("get")(name);
    if (value.is_none())
        return nb::borrow(fallback);
    // The text goes through int(), so a non-numeric value raises ValueError; an unset variable
    // returns `fallback` unconverted.
    return nb::module_::import_("builtins").attr("int")(value);
}

} // namespace glue
