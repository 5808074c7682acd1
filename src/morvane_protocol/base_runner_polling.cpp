// The work polling: polling loops, one ProcessRunnerItems stream per iteration, timed reads, the receive
// iterator, the method paths with chunking and input permits, the auto-annotation hand-off, truncation of
// oversized unary outputs, and the handling of connection errors.
//
// Everything that touches interpreter objects holds the GIL; every blocking wait releases it. Reads of a call
// run on the polling loop's one-worker read executor (a daemon thread); the request iterator that
// gRPC pulls on its own thread waits on a native queue with the GIL released.
#include "base_runner.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace base_runner::polling {

// ---------------------------------------------------------------------------------------------
// Lazy sequences: generator-like objects that compute each value when asked and give back what they hold
// (permits, a lock) on every ending: exhaustion, failure, close(), or destruction.
// ---------------------------------------------------------------------------------------------

struct GenImpl {
    // Implementations are owned through LazySeq's unique_ptr, and the virtual destructor lets that
    // owner destroy the derived state.
    virtual ~GenImpl() = default;
    // The next value, or an invalid object at the end.
    virtual nb::object next() = 0;
    // Gives back what the sequence holds; runs once, at the first ending.
    virtual void close() {}
    // The name that LazySeq::repr shows while the sequence has not finished.
    virtual const char *kind() const = 0;
};

// Python-visible owner of one GenImpl; impl_ becomes null at the first ending, after which every
// try_next gives an invalid object and close does nothing. It is not copyable, since two owners
// would close the same implementation twice.
class LazySeq {
public:
    explicit LazySeq(std::unique_ptr<GenImpl> impl) : impl_(std::move(impl)) {}
    LazySeq(const LazySeq &) = delete;
    LazySeq &operator=(const LazySeq &) = delete;
    ~LazySeq();
    nb::object try_next();
    nb::object py_next();
    void close();
    std::string repr() const;

private:
    std::unique_ptr<GenImpl> impl_;
    // Set while impl_->next() runs, so that a nested call of next from inside that computation
    // raises ValueError, as a re-entered Python generator does.
    bool running_ = false;
};

using ChunkFunc = std::function<nb::object(nb::handle)>;

// Ends the process at once with `status`, after flushing the standard streams; runs no exit hooks.
[[noreturn]] void flush_and_exit(int status);

// ---------------------------------------------------------------------------------------------
// Interpreter helpers
// ---------------------------------------------------------------------------------------------

namespace {
// A strong reference taken in set_module; mod() reads it everywhere the code looks up constants,
// exception types and hooks of the runner module.
PyObject *g_module = nullptr; // morvane_protocol.base_runner, kept for the life of the process
} // namespace

// Throws std::runtime_error until define_polling_functions has stored the module through
// set_module.
nb::handle mod() {
    if (!g_module)
        throw std::runtime_error("morvane_protocol.base_runner is not loaded");
    return g_module;
}

// The new module is increfed before the old one is decrefed, so storing the same module again
// never drops its last reference.
void set_module(nb::handle m) {
    Py_XINCREF(m.ptr());
    PyObject *old = g_module;
    g_module = m.ptr();
    Py_XDECREF(old);
}

// An attribute of the same name on the runner module takes precedence; only when the module has
// none is `name` imported from source_module.
nb::object imported(const char *name, const char *source_module) {
    nb::handle m = mod();
    if (nb::hasattr(m, name))
        return m.attr(name);
    return glue::from_import(source_module, name);
}

using glue::truthy;

// EXTRA_LOGS is read again on every call, so a change of the module attribute takes effect at the
// next log line.
bool extra_logs() {
    return truthy(mod().attr("EXTRA_LOGS"));
}

// Seconds since the epoch from the system clock, as a double; differences between two readings are
// used as elapsed times for the read budget, message gaps and log durations.
double wall_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// PyFloat_AsDouble returns -1.0 both for a real -1.0 and on failure, so only the error indicator
// tells them apart; ints and objects with __float__ are accepted as well.
double as_double(nb::handle h) {
    double v = PyFloat_AsDouble(h.ptr());
    if (v == -1.0 && PyErr_Occurred())
        throw nb::python_error();
    return v;
}

double const_seconds(const char *name) {
    return as_double(mod().attr(name));
}

// Sets the Python error indicator and throws nb::python_error, which takes that error over; the
// function never returns.
[[noreturn]] void raise_text(nb::handle cls, const std::string &text) {
    PyErr_SetString(cls.ptr(), text.c_str());
    throw nb::python_error();
}

// Works like `raise cls(text) from cause`: the instance is built, its __cause__ set
// (PyException_SetCause steals the reference, hence release), and the instance itself raised.
[[noreturn]] void raise_from(nb::handle cls, const std::string &text, nb::handle cause) {
    nb::object exc = nb::borrow(cls)(nb::str(text.c_str(), text.size()));
    PyException_SetCause(exc.ptr(), nb::borrow(cause).release().ptr());
    PyErr_SetObject(cls.ptr(), exc.ptr());
    throw nb::python_error();
}

// PyIter_Next returns NULL both at the end and on failure; the error indicator separates the two,
// and the end gives an invalid object, not None.
nb::object py_next(nb::handle iterator) {
    PyObject *r = PyIter_Next(iterator.ptr());
    if (!r) {
        if (PyErr_Occurred())
            throw nb::python_error();
        return nb::object();
    }
    return nb::steal(r);
}

unsigned long thread_ident() {
    return PyThread_get_thread_ident();
}

// A fresh uuid4 as 32 lowercase hex digits, used in request ids such as "runner-<hex>" and
// "unset-rpc-<hex>".
std::string uuid_hex() {
    return nb::cast<std::string>(nb::module_::import_("uuid").attr("uuid4")().attr("hex"));
}

// The traceback module's lines for the exception and its traceback, joined into one string;
// handle_failure searches it and failure_status splits it into lines.
std::string format_exception(nb::handle exc) {
    nb::object lines = nb::module_::import_("traceback").attr("format_exception")(exc);
    return nb::cast<std::string>(nb::str("").attr("join")(lines));
}

// A copy of a work message with every auto-annotation credential replaced, so that the message can be logged
// or printed whole. Messages without a credential are returned as they are.
nb::object redacted(nb::handle message) {
    nb::object items = message.attr("runner_items");
    // A first pass only reads, so a message without any credential costs no copy.
    bool any = false;
    for (nb::handle item : items) {
        if (truthy(item.attr("HasField")("auto_annotation_request")) &&
            truthy(item.attr("auto_annotation_request").attr("authorization_value"))) {
            any = true;
            break;
        }
    }
    if (!any)
        return nb::borrow(message);
    // The copy is a new message of the same type filled by CopyFrom, so the credentials of the
    // caller's message stay as they were.
    nb::object copy = nb::borrow(message.type())();
    copy.attr("CopyFrom")(message);
    for (nb::handle item : copy.attr("runner_items")) {
        if (truthy(item.attr("HasField")("auto_annotation_request")) &&
            truthy(item.attr("auto_annotation_request").attr("authorization_value")))
            nb::setattr(item.attr("auto_annotation_request"), "authorization_value", nb::str("[REDACTED]"));
    }
    return copy;
}

// ---------------------------------------------------------------------------------------------
// Lazy sequences
// ---------------------------------------------------------------------------------------------

LazySeq::~LazySeq() {
    // A destructor must not throw: a Python error from closing is reported as unraisable, and any
    // other C++ exception is dropped.
    try {
        close();
    } catch (nb::python_error &e) {
        e.discard_as_unraisable("closing a lazy sequence of the work polling");
    } catch (const std::exception &) {
    }
}

// Runs the implementation's next under a reentrancy flag; both the end and a failure close the
// implementation at once, so permits and locks are given back without waiting for the object to be
// collected.
nb::object LazySeq::try_next() {
    if (!impl_)
        return nb::object();
    if (running_)
        raise_text(PyExc_ValueError, "generator already executing");
    running_ = true;
    // Clears running_ on every way out of this function, including an exception thrown by next.
    struct Reset {
        bool &flag;
        ~Reset() { flag = false; }
    } reset{running_};
    nb::object value;
    try {
        value = impl_->next();
    } catch (...) {
        // A sequence that failed is finished, and gives back what it holds at once.
        try {
            // The original exception is rethrown after closing; a Python error raised by the close
            // itself is reported as unraisable so that it cannot replace it.
            close();
        } catch (nb::python_error &e) {
            e.discard_as_unraisable("closing a failed lazy sequence of the work polling");
        }
        throw;
    }
    if (!value.is_valid())
        close();
    return value;
}

nb::object LazySeq::py_next() {
    nb::object value = try_next();
    if (!value.is_valid())
        throw nb::stop_iteration();
    return value;
}

// impl_ is moved out before impl->close() runs, so a close that re-enters this sequence finds it
// already finished, and each implementation is closed at most once; the implementation is
// destroyed when this function returns.
void LazySeq::close() {
    if (!impl_)
        return;
    std::unique_ptr<GenImpl> impl = std::move(impl_);
    impl->close();
}

std::string LazySeq::repr() const {
    return std::string("<") + (impl_ ? impl_->kind() : "finished lazy sequence") + ">";
}

// The Python object takes ownership of the heap LazySeq and deletes it with itself, and the
// LazySeq destructor then closes the implementation.
nb::object make_seq(std::unique_ptr<GenImpl> impl) {
    return nb::cast(new LazySeq(std::move(impl)), nb::rv_policy::take_ownership);
}

// Only instances of the bound LazySeq type match; any other iterator goes through the Python
// iteration protocol.
LazySeq *as_seq(nb::handle h) {
    if (h.is_valid() && nb::isinstance<LazySeq>(h))
        return nb::inst_ptr<LazySeq>(h);
    return nullptr;
}

// For a LazySeq the value comes straight from try_next, so its end costs no StopIteration; any
// other iterator uses PyIter_Next.
nb::object seq_next(nb::handle iterator) {
    if (LazySeq *s = as_seq(iterator))
        return s->try_next();
    return py_next(iterator);
}

// Invalid and None are ignored, a LazySeq is closed natively, and any other object is closed only
// when it has a close attribute, as Python generators do.
void close_iterable(nb::handle it) {
    if (!it.is_valid() || it.is_none())
        return;
    if (LazySeq *s = as_seq(it)) {
        s->close();
        return;
    }
    if (nb::hasattr(it, "close"))
        it.attr("close")();
}

// ---------------------------------------------------------------------------------------------
// Field copying and request chunking
// ---------------------------------------------------------------------------------------------

void safe_copy_field(nb::handle target, nb::handle field_desc, nb::handle field_value) {
    // Used to fill a chunk's base message field by field; target must have a field of the same
    // name and kind as field_desc.
    nb::object name = field_desc.attr("name");
    if (truthy(field_desc.attr("is_repeated"))) {
        nb::object container = nb::getattr(target, name);
        try {
            // A container without extend, such as that of a map field, raises AttributeError and
            // is filled with update instead; any other error passes through.
            container.attr("extend")(field_value);
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_AttributeError))
                throw;
            container.attr("update")(field_value);
        }
    } else if (field_desc.attr("type").equal(field_desc.attr("TYPE_MESSAGE"))) {
        // A message field is replaced by CopyFrom, since a submessage cannot be assigned; any
        // other singular field is set directly.
        nb::getattr(target, name).attr("CopyFrom")(field_value);
    } else {
        nb::setattr(target, name, field_value);
    }
}

namespace {

// Zero when the item has no post_model_outputs_request, so an item of another kind asks for no
// permits.
long long input_count(nb::handle req) {
    if (!truthy(req.attr("HasField")("post_model_outputs_request")))
        return 0;
    return static_cast<long long>(nb::len(nb::object(req.attr("post_model_outputs_request").attr("inputs"))));
}

// Splits a work item into chunks of at most max_batch_inputs inputs, calling func once per chunk
// as values are asked for. For example 25 inputs with a limit of 10 give three calls, on inputs
// [0,10), [10,20) and [20,25); each chunk is a copy of base_ plus its slice of inputs.
class ChunkedRequest : public GenImpl {
public:
    ChunkedRequest(nb::object req, nb::object max_batch_inputs, ChunkFunc func)
        : req_(std::move(req)), max_(std::move(max_batch_inputs)), func_(std::move(func)) {}
    const char *kind() const override { return "process_chunked_request"; }

    nb::object next() override {
        if (!started_) {
            started_ = true;
            // An item without a prediction request has no inputs; reading the unset field makes nothing.
            num_inputs_ = static_cast<long long>(
                nb::len(nb::object(req_.attr("post_model_outputs_request").attr("inputs"))));
            // None or 0 as max_batch_inputs means no limit.
            if (!truthy(max_))
                limit_ = 0;
            else
                limit_ = nb::cast<long long>(max_);
            // An item that needs no split goes to func unchanged, and done_ makes the next call
            // end the sequence.
            if (limit_ <= 0 || num_inputs_ <= limit_) {
                done_ = true;
                return func_(req_);
            }
            build_base();
        }
        if (done_ || next_start_ >= num_inputs_) {
            done_ = true;
            return nb::object();
        }
        long long start = next_start_;
        // The start of the next chunk advances before func runs, so each call covers a distinct
        // range.
        next_start_ += limit_;
        nb::handle runner_item_cls = req_.type();
        nb::object chunk = nb::borrow(runner_item_cls)();
        chunk.attr("CopyFrom")(base_);
        nb::object inputs = req_.attr("post_model_outputs_request").attr("inputs");
        // PySequence_GetSlice clamps the end to the length, so the last chunk of 25 inputs with a
        // limit of 10 takes only inputs 20 to 24.
        nb::object slice = nb::steal(PySequence_GetSlice(inputs.ptr(), static_cast<Py_ssize_t>(start),
                                                         static_cast<Py_ssize_t>(start + limit_)));
        if (!slice.is_valid())
            throw nb::python_error();
        chunk.attr("post_model_outputs_request").attr("inputs").attr("extend")(slice);
        return func_(chunk);
    }

private:
    // Built once, at the first chunk: every set field of the item, and of its
    // post_model_outputs_request every field except inputs, so that each chunk starts from the
    // same message without any inputs.
    void build_base() {
        base_ = nb::borrow(req_.type())();
        for (nb::handle pair : req_.attr("ListFields")()) {
            nb::object desc = pair[0];
            nb::object value = pair[1];
            if (nb::cast<std::string>(desc.attr("name")) == "post_model_outputs_request") {
                nb::object target = base_.attr("post_model_outputs_request");
                for (nb::handle inner : value.attr("ListFields")()) {
                    nb::object inner_desc = inner[0];
                    if (nb::cast<std::string>(inner_desc.attr("name")) != "inputs")
                        safe_copy_field(target, inner_desc, inner[1]);
                }
            } else {
                safe_copy_field(base_, desc, value);
            }
        }
    }

    nb::object req_, max_, base_;
    ChunkFunc func_;
    bool started_ = false, done_ = false;
    long long num_inputs_ = 0, limit_ = 0, next_start_ = 0;
};

} // namespace

// Lazy: neither the split nor any call of func happens before the first value is asked for.
nb::object chunked_request(nb::object req, nb::object max_batch_inputs, ChunkFunc func) {
    return make_seq(
        std::make_unique<ChunkedRequest>(std::move(req), std::move(max_batch_inputs), std::move(func)));
}

// One permit per input of the item's prediction request, the same count used to acquire and
// release the input semaphore.
long long permit_count(nb::handle req) {
    return input_count(req);
}

// ---------------------------------------------------------------------------------------------
// Truncation of oversized unary outputs
//
// The output is serialized once (that is its measured size). The walk then works on the serialized bytes:
// it finds the lengths of the texts and payloads it may change there, cuts texts straight from their UTF-8
// bytes, and applies the changes to the message after the serialized copy has been dropped, so that a huge
// output costs one serialization and the new texts, not a copy of every field it reads.
// ---------------------------------------------------------------------------------------------

namespace {

constexpr const char *kTruncationSuffix = "\n\n[TRUNCATED - output exceeded size limit]";
// Texts of at most this many bytes are never cut.
constexpr long long kTextThreshold = 1000;
// A cut text keeps at least this many code points, however small the ratio of target to current
// size is.
constexpr long long kShortestPrefix = 100;

struct Span {
    const uint8_t *p = nullptr;
    size_t n = 0;
};

// Decodes a base-128 varint, low seven bits first, advancing p; false when the bytes end before a
// byte with a clear high bit, or after ten bytes.
bool read_varint(const uint8_t *&p, const uint8_t *end, uint64_t &out) {
    uint64_t v = 0;
    for (int shift = 0; shift < 64 && p < end; shift += 7) {
        uint8_t b = *p++;
        v |= static_cast<uint64_t>(b & 0x7f) << shift;
        if (!(b & 0x80)) {
            out = v;
            return true;
        }
    }
    return false;
}

// Calls f(field_number, payload) for every length-delimited field of a serialized message, in order.
template <typename F> void for_each_len_field(Span msg, F &&f) {
    // Wire types 0, 1 and 5 are skipped over; only type 2 (length-delimited) reaches f; groups (3
    // and 4) and unknown types throw, which makes a message with group fields fail the walk.
    const uint8_t *p = msg.p, *end = msg.p + msg.n;
    while (p < end) {
        uint64_t key;
        if (!read_varint(p, end, key))
            throw std::runtime_error("malformed serialized output");
        uint32_t number = static_cast<uint32_t>(key >> 3);
        switch (key & 7) {
        case 0: {
            uint64_t ignored;
            if (!read_varint(p, end, ignored))
                throw std::runtime_error("malformed serialized output");
            break;
        }
        case 1:
            // A fixed-width skip can pass the end of the message; the check after the switch
            // throws in that case.
            p += 8;
            break;
        case 5:
            p += 4;
            break;
        case 2: {
            uint64_t len;
            if (!read_varint(p, end, len) || len > static_cast<uint64_t>(end - p))
                throw std::runtime_error("malformed serialized output");
            // The payload span points into msg, and p moves past it whatever f does with it.
            f(number, Span{p, static_cast<size_t>(len)});
            p += len;
            break;
        }
        default:
            throw std::runtime_error("unsupported wire type in serialized output");
        }
        if (p > end)
            throw std::runtime_error("malformed serialized output");
    }
}

// The field numbers of the fields that truncation reads, taken from the message descriptors.
struct TruncationFields {
    uint32_t multi_output_response, outputs, data, text, raw, parts, part_data, string_value;
    uint32_t media[3];        // image, audio, video in Data
    uint32_t media_base64[3]; // base64 in Image, Audio, Video

    // Each field is looked up by name in the descriptor's fields_by_name, descending through
    // message_type; a missing name raises the mapping's KeyError.
    explicit TruncationFields(nb::handle result) {
        auto field = [](nb::handle desc, const char *name) {
            nb::object by_name = desc.attr("fields_by_name");
            return nb::object(by_name[name]);
        };
        auto number = [](nb::handle f) {
            return nb::cast<uint32_t>(f.attr("number"));
        };
        nb::object mor = field(result.attr("DESCRIPTOR"), "multi_output_response");
        multi_output_response = number(mor);
        nb::object outs = field(mor.attr("message_type"), "outputs");
        outputs = number(outs);
        nb::object dat = field(outs.attr("message_type"), "data");
        data = number(dat);
        nb::object data_t = dat.attr("message_type");
        nb::object txt = field(data_t, "text");
        text = number(txt);
        raw = number(field(txt.attr("message_type"), "raw"));
        nb::object prt = field(data_t, "parts");
        parts = number(prt);
        part_data = number(field(prt.attr("message_type"), "data"));
        // string_value is read from the output's Data type and matched inside each part's data, so
        // the part data field must be of that same message type.
        string_value = number(field(data_t, "string_value"));
        const char *names[3] = {"image", "audio", "video"};
        for (int k = 0; k < 3; ++k) {
            nb::object f = field(data_t, names[k]);
            media[k] = number(f);
            media_base64[k] = number(field(f.attr("message_type"), "base64"));
        }
    }
};

// What the serialized bytes tell of one output.
struct OutputWire {
    bool has_text = false;
    Span raw;
    std::vector<Span> part_strings; // one per part, in order (empty when the part has no text)
    bool has_media[3] = {false, false, false};
    Span media_base64[3];
};

// Returns one OutputWire per outputs field, in order, with spans into `serialized`; a message
// without multi_output_response gives none.
std::vector<OutputWire> scan_outputs(Span serialized, const TruncationFields &f) {
    Span mor;
    bool has_mor = false;
    for_each_len_field(serialized, [&](uint32_t n, Span s) {
        if (n == f.multi_output_response) {
            mor = s;
            has_mor = true;
        }
    });
    std::vector<OutputWire> outputs;
    if (!has_mor)
        return outputs;
    for_each_len_field(mor, [&](uint32_t n, Span out) {
        if (n != f.outputs)
            return;
        OutputWire w;
        for_each_len_field(out, [&](uint32_t on, Span data) {
            if (on != f.data)
                return;
            // Each data field of an output starts the description over, so only its last data
            // field is described.
            w = OutputWire{};
            for_each_len_field(data, [&](uint32_t dn, Span s) {
                if (dn == f.text) {
                    w.has_text = true;
                    w.raw = Span{};
                    for_each_len_field(s, [&](uint32_t tn, Span r) {
                        if (tn == f.raw)
                            w.raw = r;
                    });
                } else if (dn == f.parts) {
                    Span value;
                    for_each_len_field(s, [&](uint32_t pn, Span pdata) {
                        if (pn != f.part_data)
                            return;
                        value = Span{};
                        for_each_len_field(pdata, [&](uint32_t sn, Span sv) {
                            if (sn == f.string_value)
                                value = sv;
                        });
                    });
                    // A part with no data or no string_value still adds an empty span, so entry j
                    // always stands for part j of the message.
                    w.part_strings.push_back(value);
                } else {
                    for (int k = 0; k < 3; ++k) {
                        if (dn != f.media[k])
                            continue;
                        w.has_media[k] = true;
                        w.media_base64[k] = Span{};
                        for_each_len_field(s, [&](uint32_t bn, Span b) {
                            if (bn == f.media_base64[k])
                                w.media_base64[k] = b;
                        });
                    }
                }
            });
        });
        outputs.push_back(std::move(w));
    });
    return outputs;
}

// The number of code points that begin in p[0..n): every byte that is not a continuation byte (10xxxxxx).
size_t utf8_lead_bytes(const uint8_t *p, size_t n) {
    size_t continuation = 0, i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t x;
        std::memcpy(&x, p + i, 8);
        // Bit 7 set and bit 6 clear in a byte marks a continuation byte.
        continuation += static_cast<size_t>(__builtin_popcountll(x & ~(x << 1) & 0x8080808080808080ULL));
    }
    for (; i < n; ++i)
        continuation += (p[i] & 0xC0) == 0x80;
    return n - continuation;
}

// The number of bytes taken by the first `chars` code points of a UTF-8 text, or the whole length when the
// text has no more code points than that.
size_t utf8_prefix_bytes(const uint8_t *p, size_t n, long long chars) {
    if (chars <= 0)
        return 0;
    const size_t block = 1 << 16;
    unsigned long long seen = 0; // code points that begin before position i
    size_t i = 0;
    while (i < n) {
        size_t len = std::min(block, n - i);
        size_t leads = utf8_lead_bytes(p + i, len);
        // When a block ends with exactly `chars` code points counted, the walk moves on, and the
        // next lead byte found returns its position; an end of text there returns n.
        if (seen + leads <= static_cast<unsigned long long>(chars)) {
            seen += leads;
            i += len;
            continue;
        }
        for (size_t j = 0; j < len; ++j) {
            if ((p[i + j] & 0xC0) != 0x80) {
                if (seen == static_cast<unsigned long long>(chars))
                    return i + j;
                ++seen;
            }
        }
        i += len;
    }
    return n;
}

// Cuts a text of `size` bytes by the cutting rule; returns the new text (UTF-8 bytes) and its size.
nb::object cut_text(Span text, long long current_size, long long target_size, long long &new_size_bytes) {
    double ratio = static_cast<double>(target_size) / static_cast<double>(current_size);
    long long keep = static_cast<long long>(static_cast<double>(text.n) * ratio * 0.9);
    keep = std::max(kShortestPrefix, keep);
    size_t prefix;
    {
        // The scan reads only raw bytes of the serialized copy, which the caller keeps alive, so
        // the GIL is given up while it runs.
        glue::ReleaseGil nogil;
        prefix = utf8_prefix_bytes(text.p, text.n, keep);
    }
    const size_t suffix_len = std::strlen(kTruncationSuffix);
    // The bytes object is created with the GIL held and filled without it; nothing else can reach
    // it before it is returned.
    PyObject *out = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(prefix + suffix_len));
    if (!out)
        throw nb::python_error();
    char *dst = PyBytes_AS_STRING(out);
    {
        glue::ReleaseGil nogil;
        std::memcpy(dst, text.p, prefix);
        std::memcpy(dst + prefix, kTruncationSuffix, suffix_len);
    }
    new_size_bytes = static_cast<long long>(prefix + suffix_len);
    return nb::steal(out);
}

// The changes planned for one output; plans[i] always belongs to output i, since the walk stops
// rather than skips.
struct OutputPlan {
    nb::object new_text;                              // invalid when the text stays
    std::vector<std::pair<size_t, nb::object>> parts; // (part index, new text)
    bool clear[3] = {false, false, false};
    // Set when any media payload of the output is cleared; that output's status is then turned
    // into a FAILURE.
    bool binary_cleared = false;
};

} // namespace

// Returns (result, truncated) with result changed in place; a result without
// multi_output_response, or whose serialized size is at most MAX_RUNNER_RESPONSE_SIZE, comes back
// unchanged with False.
nb::object truncate_runner_item_output(nb::handle self, nb::handle result) {
    nb::object pair_false = nb::make_tuple(result, false);
    if (!truthy(result.attr("HasField")("multi_output_response")))
        return pair_false;
    nb::object serialized = result.attr("SerializeToString")();
    const long long result_size = static_cast<long long>(PyBytes_GET_SIZE(serialized.ptr()));
    nb::object limit_obj = mod().attr("MAX_RUNNER_RESPONSE_SIZE");
    const long long limit = nb::cast<long long>(limit_obj);
    if (result_size <= limit)
        return pair_false;

    nb::object logger = self.attr("logger");
    // The logger formats the %d placeholders itself from the arguments that follow.
    logger.attr("warning")(
        "Runner response size (%d bytes) exceeds maximum allowed size (%d bytes). Truncating data to fit.",
        result_size, limit_obj);
    const long long original_size = result_size;
    // The walk aims at 95% of the limit, for example 950,000 bytes for a limit of 1,000,000.
    const long long target_size = static_cast<long long>(static_cast<double>(limit) * 0.95);
    // An estimate: only the payload bytes that change are subtracted, not changes of the tag and
    // length bytes around them, which is why the reported size is "approx".
    long long current_size = result_size;

    // The walk, on the serialized bytes.
    TruncationFields fields(result);
    Span whole{reinterpret_cast<const uint8_t *>(PyBytes_AS_STRING(serialized.ptr())),
               static_cast<size_t>(result_size)};
    std::vector<OutputWire> wires = scan_outputs(whole, fields);
    std::vector<OutputPlan> plans;
    // Outputs are taken in order until the estimate reaches the target; outputs after that get no
    // plan and stay as they are.
    for (const OutputWire &w : wires) {
        if (current_size <= target_size)
            break;
        OutputPlan plan;
        if (w.has_text && w.raw.n > 0 && static_cast<long long>(w.raw.n) > kTextThreshold) {
            long long new_size = 0;
            plan.new_text = cut_text(w.raw, current_size, target_size, new_size);
            current_size -= static_cast<long long>(w.raw.n) - new_size;
        }
        for (size_t j = 0; j < w.part_strings.size(); ++j) {
            if (current_size <= target_size)
                break;
            const Span &sv = w.part_strings[j];
            if (sv.n > 0 && static_cast<long long>(sv.n) > kTextThreshold) {
                long long new_size = 0;
                plan.parts.emplace_back(j, cut_text(sv, current_size, target_size, new_size));
                current_size -= static_cast<long long>(sv.n) - new_size;
            }
        }
        // Every media payload of a planned output is cleared, whatever the estimate has reached by
        // then; each cleared payload counts its full length.
        for (int k = 0; k < 3; ++k) {
            if (w.has_media[k] && w.media_base64[k].n > 0) {
                current_size -= static_cast<long long>(w.media_base64[k].n);
                plan.clear[k] = true;
                plan.binary_cleared = true;
            }
        }
        plans.push_back(std::move(plan));
    }
    // The spans point into the serialized bytes, so they are dropped before those bytes are.
    wires.clear();
    serialized = nb::object(); // the serialized copy is no longer needed

    // The changes, in the walk's order.
    static const char *media_names[3] = {"image", "audio", "video"};
    static const char *cleared_lines[3] = {"Cleared image.base64 due to size limit",
                                           "Cleared audio.base64 due to size limit",
                                           "Cleared video.base64 due to size limit"};
    nb::object mor = result.attr("multi_output_response");
    nb::object outputs = mor.attr("outputs");
    nb::object codes = imported("status_code_pb2", "morvane_grpc.grpc.api.status");
    for (size_t i = 0; i < plans.size(); ++i) {
        OutputPlan &plan = plans[i];
        // Plans were made in output order without gaps, so index i addresses the same output in
        // the message.
        nb::object output = outputs[nb::int_(i)];
        nb::object data = output.attr("data");
        if (plan.new_text.is_valid()) {
            nb::setattr(data.attr("text"), "raw", plan.new_text);
            // The plan's reference is dropped once the message holds the new text.
            plan.new_text = nb::object();
        }
        if (!plan.parts.empty()) {
            nb::object parts = data.attr("parts");
            for (auto &[j, text] : plan.parts) {
                nb::setattr(parts[nb::int_(j)].attr("data"), "string_value", text);
                text = nb::object();
            }
        }
        for (int k = 0; k < 3; ++k) {
            if (!plan.clear[k])
                continue;
            // Each cleared field is logged by its own warning line.
            data.attr(media_names[k]).attr("ClearField")("base64");
            logger.attr("warning")(cleared_lines[k]);
        }
        if (plan.binary_cleared) {
            nb::object status = output.attr("status");
            nb::setattr(status, "code", codes.attr("FAILURE"));
            nb::setattr(status, "description", nb::str("Binary data cleared due to size limit"));
            nb::setattr(status, "details",
                        nb::str("Image/audio/video data was removed because response exceeded size limit"));
        }
    }

    const long long final_size_approx = current_size;
    std::string sizes = "Original size: " + std::to_string(original_size) +
                        " bytes, truncated to approx: " + std::to_string(final_size_approx) + " bytes";
    nb::object status = mor.attr("status");
    nb::object success = codes.attr("SUCCESS");
    nb::object code = status.attr("code");
    // An unset (falsy) or SUCCESS code becomes SUCCESS with the sizes as details; any other code
    // keeps its details with the sizes added, for example "OOM" becomes "OOM (Original size:
    // ...)".
    if (code.equal(success) || !truthy(code)) {
        nb::setattr(status, "code", success);
        nb::setattr(status, "description", nb::str("Success (output truncated to fit size limit)"));
        nb::setattr(status, "details", nb::str(sizes.c_str()));
    } else {
        // A failure that the model reported stays a failure; the note of the truncation joins its details.
        std::string details = nb::cast<std::string>(status.attr("details"));
        nb::setattr(status, "details", nb::str((details.empty() ? sizes : details + " (" + sizes + ")").c_str()));
    }
    logger.attr("info")(nb::str(("Successfully truncated response from " + std::to_string(original_size) +
                                 " to approx " + std::to_string(final_size_approx) + " bytes")
                                    .c_str()));
    return nb::make_tuple(result, true);
}

// ---------------------------------------------------------------------------------------------
// Per-loop and per-iteration state
// ---------------------------------------------------------------------------------------------

namespace {

// The send queue of one iteration: unbounded, put never waits; get waits with the GIL released. Its entries
// are moved in and out under the mutex (moves of interpreter references touch no reference count); the
// queue is destroyed only by a thread that holds the GIL.
class SendQueue {
public:
    // Never blocks: the entry is appended under the mutex, and the condition variable is signalled
    // only when a getter is waiting, after the mutex is released.
    void put(nb::object value) {
        bool wake;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            items_.push_back(std::move(value));
            wake = waiting_ > 0;
        }
        if (wake)
            cv_.notify_one();
    }
    // The next entry; an invalid object once the interpreter's exit has begun (gRPC pulls this on a thread
    // that the interpreter does not join: it must leave this wait before finalization).
    nb::object get() {
        nb::object out;
        {
            // An entry that is there already is taken without giving the GIL up.
            std::lock_guard<std::mutex> lock(mutex_);
            if (!items_.empty()) {
                out = std::move(items_.front());
                items_.pop_front();
                return out;
            }
            // The getter is counted before the mutex is released, so a put that comes in between
            // sees it and signals.
            ++waiting_;
        }
        // The second callable takes the entry once the wait ends; when the wait ends because the
        // interpreter is exiting and nothing is queued, out stays invalid, which ends the
        // SendIterator.
        glue::wait_until(
            mutex_, cv_, [&] { return !items_.empty() || glue::exiting(); },
            [&] {
                if (!items_.empty()) {
                    out = std::move(items_.front());
                    items_.pop_front();
                }
                --waiting_;
            },
            std::nullopt);
        return out;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<nb::object> items_;
    int waiting_ = 0; // getters inside the wait; a wait left through a signal handler's exception stays counted
};

struct Loop {
    nb::object runner;
    nb::object logger;
    bool primary = false;
    std::shared_ptr<ReadExecutor> executor; // the read executor; replaced after a read gives up
    // Number of iterations of this loop so far; clean_up increments it, and the receive iterator
    // and logs carry it.
    long long c = 0;
    nb::object per_message_timeout;
    // check_model_output compares every output of the model methods against this type.
    nb::object output_cls; // RunnerItemOutput, what the model methods must give
};

// One polling iteration, shared by the lazy sequences made for it.
struct Ctx {
    // Shared by the receive iterator and the iteration's state, so the loop outlives every
    // sequence made for it.
    std::shared_ptr<Loop> loop;
    std::string orig_req_id;
    // Wall time at the start of the iteration; timed_wait measures the read budget from it against
    // REQUEST_STREAM_TOTAL_TIMEOUT.
    double loop_st = 0;
    // Shared with the SendIterator that gRPC pulls, so outputs and END_OF_QUEUE reach the request
    // side of the call.
    std::shared_ptr<SendQueue> queue;
    nb::object call;
    // The END_OF_QUEUE sentinel; it is always compared by identity.
    nb::object eoq;
};

// The arguments go to the logger unformatted, so %-style formatting happens only when the level is
// enabled.
template <typename... Args> void log(Loop &L, const char *level, const char *message, Args &&...args) {
    L.logger.attr(level)(message, std::forward<Args>(args)...);
}

void log_with(Loop &L, const char *level, const char *message, nb::python_error &e) {
    L.logger.attr(level)(message, nb::arg("exc_info") = e.value());
}

// A pause of the polling loop; it ends early once the runner is stopping, so that a stop (and the process exit
// that follows it) never waits for a back-off, nor races a call that the loop would open after it.
void pause(Loop &L, double seconds) {
    // The runner's is_stop is checked before each slice of at most 50 ms, so a pause of 5 seconds
    // ends at most about 50 ms after a stop.
    const auto end = glue::Clock::now() +
                     std::chrono::duration_cast<glue::Clock::duration>(std::chrono::duration<double>(seconds));
    for (;;) {
        if (truthy(L.runner.attr("is_stop")))
            return;
        const double left = std::chrono::duration<double>(end - glue::Clock::now()).count();
        if (left <= 0)
            return;
        glue::sleep(std::min(left, 0.05));
    }
}

std::shared_ptr<ReadExecutor> new_executor() {
    return std::make_shared<ReadExecutor>();
}

// The new executor is in place before the old one is shut down without waiting, so a read stranded
// on the old worker never holds the loop.
void replace_executor(Loop &L) {
    std::shared_ptr<ReadExecutor> old = L.executor;
    L.executor = new_executor();
    old->shutdown(false);
}

nb::object status_code(const char *name) {
    return imported("status_code_pb2", "morvane_grpc.grpc.api.status").attr(name);
}

// Module names that begin with "st" (status_pb2, status_code_pb2) come from the status package,
// any other from the api package; the message is built from kwargs alone.
nb::object make_message(const char *module, const char *cls, nb::handle kwargs) {
    nb::object type = imported(module, module[0] == 's' && module[1] == 't' ? "morvane_grpc.grpc.api.status"
                                                                            : "morvane_grpc.grpc.api")
                          .attr(cls);
    PyObject *r = PyObject_Call(type.ptr(), nb::tuple().ptr(), kwargs.ptr());
    if (!r)
        throw nb::python_error();
    return nb::steal(r);
}

nb::object make_status(nb::handle code, const char *description) {
    nb::dict kw;
    kw["code"] = code;
    kw["description"] = description;
    return make_message("status_pb2", "Status", kw);
}

// What the model methods give is checked where it leaves the model, so that a wrong value fails with a text
// that names the method, rather than somewhere inside the handling of outputs.
std::string type_name_of(nb::handle value) {
    // The qualified name, prefixed with the module except for builtins: for example "dict" for a
    // dict, or "pkg.Result" for a class Result of module pkg.
    PyTypeObject *type = Py_TYPE(value.ptr());
    nb::object name = nb::steal(PyType_GetQualName(type));
    if (!name.is_valid())
        throw nb::python_error();
    std::string text = nb::cast<std::string>(name);
    nb::object module = nb::getattr(nb::handle(reinterpret_cast<PyObject *>(type)), "__module__", nb::none());
    if (nb::isinstance<nb::str>(module)) {
        std::string m = nb::cast<std::string>(module);
        if (m != "builtins")
            text = m + "." + text;
    }
    return text;
}

// Raises TypeError unless `value` is a RunnerItemOutput; `how` is "returned" or "yielded".
void check_model_output(Loop &L, nb::handle value, const char *method, const char *how) {
    // PyObject_TypeCheck accepts subclasses of RunnerItemOutput as well.
    if (PyObject_TypeCheck(value.ptr(), reinterpret_cast<PyTypeObject *>(L.output_cls.ptr())))
        return;
    raise_text(PyExc_TypeError, std::string(method) + " " + how + " " + type_name_of(value) +
                                    ", expected a RunnerItemOutput");
}

// An iterator over what a streaming model method returned; TypeError when that is not iterable, or is a text,
// bytes or a mapping (iterable, but of characters or keys, never of outputs).
nb::object model_output_stream(nb::handle outputs, const char *method) {
    PyObject *o = outputs.ptr();
    // The Check macros also match subclasses of str, bytes, bytearray and dict; for a text the
    // error reads like "runner_item_stream returned str, expected an iterable of
    // RunnerItemOutput".
    if ((!Py_TYPE(o)->tp_iter && !PySequence_Check(o)) || PyUnicode_Check(o) || PyBytes_Check(o) ||
        PyByteArray_Check(o) || PyDict_Check(o))
        raise_text(PyExc_TypeError, std::string(method) + " returned " + type_name_of(outputs) +
                                        ", expected an iterable of RunnerItemOutput");
    nb::object it = nb::steal(PyObject_GetIter(o));
    if (!it.is_valid())
        throw nb::python_error();
    return it;
}

// The fields that every message of an iteration carries.
nb::dict common_fields(Loop &L) {
    // A new dict on every call, so callers can add their own keys to it.
    nb::dict kw;
    nb::handle r = L.runner;
    kw["user_app_id"] = r.attr("user_app_id");
    kw["runner_id"] = r.attr("runner_id");
    kw["nodepool_id"] = r.attr("nodepool_id");
    kw["compute_cluster_id"] = r.attr("compute_cluster_id");
    return kw;
}

bool code_is(nb::handle code, const char *name) {
    return code.equal(status_code(name));
}

// None when the exception has no callable code, as for an RpcError that is not a call.
nb::object rpc_code(nb::handle exc) {
    nb::object code_fn = nb::getattr(exc, "code", nb::none());
    if (code_fn.is_none() || !PyCallable_Check(code_fn.ptr()))
        return nb::none();
    return code_fn();
}

// Substring test on str(exc); a failing comparison counts as not found.
bool contains_text(nb::handle exc, nb::handle needle) {
    nb::object text = nb::str(exc);
    return PySequence_Contains(text.ptr(), needle.ptr()) == 1;
}

// ---------------------------------------------------------------------------------------------
// Timed reads
// ---------------------------------------------------------------------------------------------

struct WaitTexts {
    const char *retry;
    const char *gave_up;
    // The format strings take the elapsed time and then either the total budget or the call's
    // activity, in that order.
    const char *timeout_what; // "a message" or "metadata"
};

constexpr double kReadTry = 3.0;
constexpr double kLastWait = 2.0;

// Waits for a read's future in 3-second tries while the call is active and the iteration's budget lasts, then
// once more for 2 seconds; then gives up: replaces the read executor and raises RequestStreamTimeout.
nb::object timed_wait(Ctx &ctx, nb::handle future, const WaitTexts &texts) {
    Loop &L = *ctx.loop;
    // Waits are sliced on the main thread (a single loop runs there), so that signal handlers run meanwhile.
    auto arrived = [&](double seconds) { return glue::wait_future(future, glue::deadline_after(seconds)); };
    for (;;) {
        if (arrived(kReadTry))
            return future.attr("result")();
        // A future that finished right at the end of a try is taken rather than retried.
        if (truthy(future.attr("done")()))
            return future.attr("result")();
        const double elapsed = wall_now() - ctx.loop_st;
        // The budget is read from the module on every retry, so a change of
        // REQUEST_STREAM_TOTAL_TIMEOUT applies to a wait in progress.
        nb::object total = mod().attr("REQUEST_STREAM_TOTAL_TIMEOUT");
        if (elapsed < as_double(total) && truthy(ctx.call.attr("is_active")())) {
            if (extra_logs())
                log(L, "debug", texts.retry, elapsed, total);
            continue;
        }
        if (!truthy(future.attr("done")())) {
            if (arrived(kLastWait))
                return future.attr("result")();
        } else {
            return future.attr("result")();
        }
        log(L, "warning", texts.gave_up, elapsed, ctx.call.attr("is_active")());
        // The read may stay stranded in the call: its worker (a daemon thread, which never holds the exit
        // back) goes with the replaced executor, and the receive iterator cancels the call, which ends the read.
        replace_executor(L);
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.1f", elapsed);
        raise_text(mod().attr("RequestStreamTimeout"), std::string("Timed out after ") + buf +
                                                           " seconds waiting for " + texts.timeout_what +
                                                           " from gRPC stream.");
    }
}

// Only a future that has not finished is cancelled; an invalid handle, as before a submit, is
// ignored.
void cancel_pending(nb::handle future) {
    if (future.is_valid() && !truthy(future.attr("done")()))
        future.attr("cancel")();
}

// The next response message of the call, or an invalid object when there is none.
nb::object get_next_with_timeout(Ctx &ctx) {
    Loop &L = *ctx.loop;
    static const WaitTexts texts{
        "Timed out getting message (elapsed %.1fs/%.1fs). Stream is still active, retrying...",
        "Timed out getting message after %.1fs. Stream active: %s. Server may be slow or unresponsive.",
        "a message"};
    nb::object future;
    try {
        future = L.executor->submit(nb::module_::import_("builtins").attr("next"), ctx.call);
        nb::object value = timed_wait(ctx, future, texts);
        cancel_pending(future);
        return value;
    } catch (nb::python_error &e) {
        cancel_pending(future);
        nb::object grpc = nb::module_::import_("grpc");
        if (e.matches(grpc.attr("RpcError"))) {
            // A deadline of the call becomes RequestStreamTimeout, chained to the gRPC error,
            // after the executor is replaced; any other RpcError passes through unchanged.
            if (rpc_code(e.value()).equal(grpc.attr("StatusCode").attr("DEADLINE_EXCEEDED"))) {
                replace_executor(L);
                raise_from(mod().attr("RequestStreamTimeout"),
                           "Deadline exceeded while waiting for message from gRPC stream.", e.value());
            }
            throw;
        }
        // A RuntimeError that names the executor's shutdown is logged and passes on; any other
        // RuntimeError ends the messages with an invalid object.
        if (e.matches(PyExc_RuntimeError)) {
            if (contains_text(e.value(), mod().attr("RUNTIME_EXECUTOR_SHUTDOWN_ERROR"))) {
                log(L, "debug",
                    "RuntimeError getting next message: %s. This may happen if the executor or stream is closed.",
                    e.value());
                throw;
            }
            return nb::object();
        }
        throw;
    }
}

// The API's request id and tracing span from the call's initial metadata.
std::pair<nb::object, nb::object> check_for_metadata(Ctx &ctx) {
    Loop &L = *ctx.loop;
    static const WaitTexts texts{
        "Timed out getting initial RPC metadata (elapsed %.1fs/%.1fs). Stream is still active, retrying...",
        "Timed out getting initial RPC metadata after %.1fs. Stream active: %s. Server may be slow or "
        "unresponsive.",
        "metadata"};
    nb::object req_id = nb::none(), span = nb::none();
    nb::object future;
    nb::object metadata;
    try {
        future = L.executor->submit(ctx.call.attr("initial_metadata"));
        metadata = timed_wait(ctx, future, texts);
    } catch (nb::python_error &e) {
        cancel_pending(future);
        if (e.matches(PyExc_RuntimeError)) {
            if (contains_text(e.value(), mod().attr("RUNTIME_EXECUTOR_SHUTDOWN_ERROR")))
                log(L, "debug",
                    "RuntimeError getting initial metadata: %s. This may happen if the executor or stream is "
                    "closed.",
                    e.value());
            return {req_id, span};
        }
        throw;
    }
    try {
        if (metadata.is_valid() && !metadata.is_none() && truthy(metadata)) {
            nb::object req_key = mod().attr("REQ_ID_METADATA_KEY");
            nb::object span_key = mod().attr("TRACING_METADATA_KEY");
            for (nb::handle entry : metadata) {
                // Each entry is turned into a tuple and must have exactly two elements, failing
                // with the ValueError texts of Python's tuple unpacking.
                nb::object pair = nb::steal(PySequence_Tuple(entry.ptr()));
                if (!pair.is_valid())
                    throw nb::python_error();
                size_t n = nb::len(pair);
                if (n != 2) {
                    std::string text =
                        n > 2 ? "too many values to unpack (expected 2)"
                              : "not enough values to unpack (expected 2, got " + std::to_string(n) + ")";
                    raise_text(PyExc_ValueError, text);
                }
                nb::object key = pair[0], value = pair[1];
                // A key that appears several times leaves its last value.
                if (key.equal(req_key))
                    req_id = value;
                if (key.equal(span_key))
                    span = value;
            }
        }
        // Without the request id key the id becomes "unset-rpc-" followed by 32 hex digits.
        if (req_id.is_none())
            req_id = nb::str(("unset-rpc-" + uuid_hex()).c_str());
        log(L, "debug", "Got RPC initial metadata: req_id=%s, span=%s", req_id, span);
    } catch (...) {
        cancel_pending(future);
        throw;
    }
    cancel_pending(future);
    return {req_id, span};
}

// Reads what is left of a call and drops it, until the call's messages end.
void drain_call(Ctx &ctx) {
    // Reads on the calling thread, with no executor and no time limit; a subclass of Exception is
    // logged and ends the drain, while KeyboardInterrupt and other BaseExceptions pass through.
    try {
        while (py_next(ctx.call).is_valid()) {
        }
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception))
            throw;
        log_with(*ctx.loop, "debug", "Exception while draining request stream", e);
    }
}

bool recently_aborted(nb::handle item_id) {
    nb::object lock = mod().attr("_recently_aborted_lock");
    nb::object ids = mod().attr("_recently_aborted_ids_set");
    // The error of the membership test is checked only after the lock is released, so a failing
    // test never leaves the lock held.
    lock.attr("acquire")();
    int found;
    { found = PySequence_Contains(ids.ptr(), item_id.ptr()); }
    lock.attr("release")();
    if (found < 0)
        throw nb::python_error();
    return found == 1;
}

// ---------------------------------------------------------------------------------------------
// Send iterator: the request side of the call, pulled by gRPC on its own thread
// ---------------------------------------------------------------------------------------------

class SendIterator : public GenImpl {
public:
    SendIterator(std::shared_ptr<SendQueue> queue, nb::object eoq, nb::object logger)
        : queue_(std::move(queue)), eoq_(std::move(eoq)), logger_(std::move(logger)) {}
    const char *kind() const override { return "send_iterator"; }
    // Runs on the thread that gRPC pulls requests on; each queued entry is one request message,
    // and END_OF_QUEUE or the interpreter's exit ends the request side.
    nb::object next() override {
        nb::object entry = queue_->get();
        if (!entry.is_valid())
            return nb::object(); // the interpreter exits: the request side ends here
        const bool extra = extra_logs();
        if (extra)
            logger_.attr("debug")("send_iterator got item: %s", entry);
        if (entry.is(eoq_)) {
            if (extra)
                logger_.attr("debug")("send_iterator got END_OF_QUEUE, breaking...");
            return nb::object();
        }
        return entry;
    }

private:
    std::shared_ptr<SendQueue> queue_;
    nb::object eoq_, logger_;
};

// ---------------------------------------------------------------------------------------------
// Receive iterator
// ---------------------------------------------------------------------------------------------

class ReceiveIterator : public GenImpl {
public:
    ReceiveIterator(std::shared_ptr<Ctx> ctx, long long c) : ctx_(std::move(ctx)), c_(c), st_(wall_now()) {}
    const char *kind() const override { return "receive_iterator"; }

    // Sorts the failures of one step: StopIteration and RuntimeError end the sequence quietly,
    // RequestStreamTimeout cancels the call and passes on, RequestStreamUserTooSlow passes on
    // unlogged, and every other error passes on after being logged.
    nb::object next() override {
        Loop &L = *ctx_->loop;
        try {
            return step();
        } catch (nb::python_error &e) {
            nb::object grpc = nb::module_::import_("grpc");
            if (e.matches(PyExc_StopIteration)) {
                log(L, "debug", "gRPC stream finished cleanly. Exiting receive_iterator.");
                return nb::object();
            }
            if (e.matches(mod().attr("RequestStreamTimeout"))) {
                log(L, "error", "Receive stream timed out waiting for next message. Forcing retry.");
                // Cancelling the call ends the read still waiting in it, so the retry that follows
                // starts on a fresh call.
                ctx_->call.attr("cancel")();
                log_with(L, "exception", "Exception in receive_iterator", e);
                throw;
            }
            if (e.matches(PyExc_RuntimeError)) {
                log(L, "debug",
                    "Receive stream executor was shutdown. This can happen during graceful shutdown. Exiting "
                    "receive_iterator.");
                return nb::object();
            }
            if (e.matches(mod().attr("RequestStreamUserTooSlow")))
                throw;
            if (e.matches(grpc.attr("RpcError"))) {
                log_with(L, "exception", "gRPC error in receive_iterator", e);
                throw;
            }
            if (e.matches(PyExc_Exception))
                log_with(L, "exception", "Exception in receive_iterator", e);
            throw;
        }
    }

private:
    nb::object step() {
        Ctx &ctx = *ctx_;
        Loop &L = *ctx.loop;
        // The value handed out last time is counted here, at the next request, and a call that no
        // longer runs ends the sequence after END_OF_QUEUE is queued for the request side and a
        // retry pause.
        if (handed_out_) {
            handed_out_ = false;
            ++w_;
            if (!truthy(ctx.call.attr("running")())) {
                log(L, "error",
                    "GRPC Stream is not running, stopping the receive_iterator. Starting a new request...");
                ctx.queue->put(ctx.eoq);
                pause(L, const_seconds("TIME_BEFORE_RETRY"));
                return nb::object();
            }
        }
        nb::object timeout = L.per_message_timeout;
        nb::object between = mod().attr("TIME_BETWEEN_STREAM_REQUESTS");
        if (w_ > 0)
            timeout = nb::module_::import_("builtins").attr("max")(L.per_message_timeout, between + nb::int_(5));
        if (extra_logs()) {
            std::string text =
                "Calling _get_next_with_timeout with timeout=" + nb::cast<std::string>(nb::str(timeout)) +
                ", w=" + std::to_string(w_);
            log(L, "debug", text.c_str());
        }
        nb::object response = get_next_with_timeout(ctx);
        // No message (the stream ended or a read failed) cancels the call and ends the sequence.
        if (!response.is_valid() || response.is_none()) {
            log(L, "debug", "No response");
            ctx.call.attr("cancel")();
            return nb::object();
        }
        const double now = wall_now();
        // The gap runs from the previous message, or from the iterator's creation for the first
        // one; only gaps after the first message count, so with TIME_BETWEEN_STREAM_REQUESTS at
        // 30, a gap of 31 seconds raises RequestStreamUserTooSlow.
        const double gap = now - st_;
        st_ = wall_now();
        if (w_ > 0 && gap > as_double(between)) {
            log(L, "error",
                "Time between messages is too long after first message: %f. Stopping the receive_iterator.", gap);
            raise_text(mod().attr("RequestStreamUserTooSlow"),
                       "Timeout waiting for runner item after " + nb::cast<std::string>(nb::str(between)) +
                           " seconds. This could indicate the user is sending a request stream too slowly between "
                           "chunks.");
        }
        // The initial metadata is read for every message; only the request id is used.
        auto [req_id, span] = check_for_metadata(ctx);
        (void)span;
        nb::object status = response.attr("status");
        // A response that already carries a request id keeps it.
        if (!truthy(status.attr("req_id")) && !req_id.is_none())
            nb::setattr(status, "req_id", req_id);
        imported("set_logger_context", "morvane.utils.logging")(nb::arg("req_id") = req_id,
                                                                nb::arg("orig_req_id") = ctx.orig_req_id);
        log(L, "debug", "receive_iterator loop %d", c_);
        if (extra_logs())
            log(L, "debug", "Got multi_runner_item_response: %s", redacted(response));

        nb::object items = response.attr("runner_items");
        const size_t n_items = nb::len(items);
        if (n_items > 0) {
            nb::object item_id = items[0].attr("id");
            // Only the first item's id is checked; an aborted item cancels the call and drops the
            // rest of its requests.
            if (truthy(item_id) && recently_aborted(item_id)) {
                std::string text = "Item " + nb::cast<std::string>(item_id) +
                                   " found in recently aborted IDs, cancelling request stream";
                log(L, "debug", text.c_str());
                ctx.call.attr("cancel")();
                log(L, "debug", "Draining remaining request items after abort detection");
                drain_call(ctx);
                return nb::object();
            }
        }
        nb::object code = status.attr("code");
        // The checks run in a fixed order: retry signal, cancelled single item, end of the
        // client's stream, missing connection, any other non-success code, and an empty message.
        if (code_is(code, "RUNNER_NEEDS_RETRY")) {
            log(L, "debug", "Signalled to retry. Starting a new request...");
            ctx.call.attr("cancel")();
            return nb::object();
        }
        // A cancelled item also triggers the runner's abort for its id, so work already running
        // for it can stop.
        if (n_items == 1 &&
            code_is(items[0].attr("processing_info").attr("status").attr("code"), "RUNNER_ITEM_CANCELLED")) {
            log(L, "debug", "Request was cancelled by user, stopping work. Starting a new request...");
            nb::object item_id = items[0].attr("id");
            if (truthy(item_id))
                mod().attr("_trigger_abort")(L.runner, item_id);
            log(L, "debug", "Draining remaining request items after cancellation");
            drain_call(ctx);
            return nb::object();
        }
        // END_OF_QUEUE is handed out as a value rather than ending the sequence, so the method
        // paths see the end of the client's stream and the next request still checks that the call
        // runs.
        if (code_is(code, "RUNNER_STREAM_END")) {
            log(L, "debug", "Signalled the end of request from the client. Breaking out of loop...");
            handed_out_ = true;
            return ctx.eoq;
        }
        if (code_is(code, "CONN_DOES_NOT_EXIST")) {
            log(L, "info", "Runner got a CONN_DOES_NOT_EXIST status: %s. Waiting for pod to terminate...", status);
            ctx.call.attr("cancel")();
            // The pause uses TIME_TO_WAIT_FOR_DELETION rather than the retry pause.
            pause(L, const_seconds("TIME_TO_WAIT_FOR_DELETION"));
            return nb::object();
        }
        if (!code_is(code, "SUCCESS")) {
            log(L, "error",
                "Runner got work that didn't have a SUCCESS or RUNNER_STREAM_END status but instead: %s. Backing "
                "off "
                "then starting a new request...",
                status);
            ctx.call.attr("cancel")();
            pause(L, const_seconds("TIME_BEFORE_RETRY"));
            return nb::object();
        }
        if (n_items == 0) {
            log(L, "error", "No work to do. Waiting then starting a new request...");
            ctx.call.attr("cancel")();
            return nb::object();
        }
        handed_out_ = true;
        return response;
    }

    std::shared_ptr<Ctx> ctx_;
    long long c_;
    // Wall time of the last message, or of the iterator's creation before the first.
    double st_;
    // Number of values handed out so far; from the first one on, the gap between messages is
    // checked.
    long long w_ = 0;
    bool handed_out_ = false;
};

} // namespace

// ---------------------------------------------------------------------------------------------
// Method paths and input permits
// ---------------------------------------------------------------------------------------------

namespace {

constexpr const char *kContactSupport = "Please contact support if you need this.";

// The first work message, then every further value of the wrapped receive iterator.
class FirstThenRest : public GenImpl {
public:
    FirstThenRest(nb::object first, nb::object rest) : first_(std::move(first)), rest_(std::move(rest)) {}
    const char *kind() const override { return "multi_runner_item_iterator"; }
    nb::object next() override {
        if (first_.is_valid()) {
            nb::object v = std::move(first_);
            first_ = nb::object();
            return v;
        }
        return seq_next(rest_);
    }

private:
    nb::object first_, rest_;
};

class SingleItemIterator : public GenImpl {
public:
    SingleItemIterator(nb::object source, nb::object eoq) : source_(std::move(source)), eoq_(std::move(eoq)) {}
    const char *kind() const override { return "single_item_iterator"; }
    // Ends at END_OF_QUEUE, so nothing after the client's end of stream is read; a message with
    // other than one item is printed redacted before the Exception is raised.
    nb::object next() override {
        nb::object message = seq_next(source_);
        if (!message.is_valid() || message.is(eoq_))
            return nb::object();
        nb::object items = message.attr("runner_items");
        if (nb::len(items) != 1) {
            nb::module_::import_("builtins").attr("print")(redacted(message));
            raise_text(PyExc_Exception, std::string("Expected one item. ") + kContactSupport);
        }
        return items[0];
    }

private:
    nb::object source_, eoq_;
};

// Acquires one permit per input before the model runs and releases them whether it returns or
// raises; the type check runs only after the release, so a wrong output type holds no permits.
nb::object process_with_semaphore(Loop &L, nb::handle req, const char *method) {
    const long long n = permit_count(req);
    nb::object semaphore = L.runner.attr("input_semaphore");
    log(L, "debug", "Acquiring %d permits from semaphore", n);
    semaphore.attr("acquire")(n);
    log(L, "debug", "Running model on chunk of %d inputs", n);
    nb::object out;
    try {
        out = L.runner.attr(method)(req);
    } catch (...) {
        log(L, "debug", "Releasing %d permits to semaphore", n);
        semaphore.attr("release")(n);
        throw;
    }
    log(L, "debug", "Releasing %d permits to semaphore", n);
    semaphore.attr("release")(n);
    check_model_output(L, out, method, "returned");
    return out;
}

// One chunk of a server-streaming item: takes its permits at its first value and keeps them until the model's
// stream ends, fails or the chunk is closed. A chunk of an item admitted as a whole takes none of its own.
class StreamingChunk : public GenImpl {
public:
    StreamingChunk(std::shared_ptr<Loop> loop, nb::object req) : loop_(std::move(loop)), req_(std::move(req)) {}
    const char *kind() const override { return "process_with_semaphore_streaming"; }
    // Takes effect only before the first value is asked for, since the permits are taken at that
    // first call.
    void admitted_with_item() { own_permits_ = false; }

    nb::object next() override {
        Loop &L = *loop_;
        if (!started_) {
            started_ = true;
            if (own_permits_) {
                n_ = permit_count(req_);
                log(L, "debug", "Acquiring %d permits from semaphore for streaming", n_);
                L.runner.attr("input_semaphore").attr("acquire")(n_);
                acquired_ = true;
            }
            log(L, "debug", "Running streaming model on chunk of %d inputs", permit_count(req_));
            nb::object outputs = L.runner.attr("runner_item_generate")(req_);
            stream_ = model_output_stream(outputs, "runner_item_generate");
        }
        // The model's end releases the permits at once, before the sequence closes.
        nb::object v = py_next(stream_);
        if (!v.is_valid())
            release();
        else
            check_model_output(L, v, "runner_item_generate", "yielded");
        return v;
    }
    void close() override {
        // The permits are given back before the model's stream is closed, so a failing close of
        // the stream still leaves them released.
        release();
        nb::object stream = std::move(stream_);
        stream_ = nb::object();
        close_iterable(stream);
    }

private:
    // acquired_ makes a second release a no-op, whether it comes from the end of the stream or
    // from close.
    void release() {
        if (!acquired_)
            return;
        acquired_ = false;
        log(*loop_, "debug", "Releasing %d permits to semaphore after streaming", n_);
        loop_->runner.attr("input_semaphore").attr("release")(n_);
    }

    std::shared_ptr<Loop> loop_;
    nb::object req_, stream_;
    bool own_permits_ = true, started_ = false, acquired_ = false;
    long long n_ = 0;
};

// A generator written as states: for a prediction item it gives the merged response, then
// END_OF_QUEUE; for an auto-annotation item it gives the task's start output, then END_OF_QUEUE,
// with the task lock held until that END_OF_QUEUE is asked for. Only the first item is processed;
// later items are read and skipped.
class PredictIterator : public GenImpl {
public:
    PredictIterator(std::shared_ptr<Loop> loop, nb::object items, nb::object eoq)
        : loop_(std::move(loop)), items_(std::move(items)), eoq_(std::move(eoq)) {}
    const char *kind() const override { return "predict_iterator"; }

    nb::object next() override {
        Loop &L = *loop_;
        switch (state_) {
        case State::Start:
            if (extra_logs())
                log(L, "debug", "run_iterator");
            break;
        case State::Response:
            state_ = State::AfterEnd;
            return eoq_;
        // The lock is released only when the consumer asks for the value after the task's output,
        // so the output is posted while the lock is held.
        case State::HandOff:
            release_task_lock();
            state_ = State::AfterEnd;
            return eoq_;
        case State::AfterEnd:
            if (extra_logs())
                log(L, "debug", "run_iterator just yielded %d", idx_);
            break;
        case State::Done:
            return nb::object();
        }
        for (;;) {
            nb::object req = seq_next(items_);
            if (!req.is_valid()) {
                state_ = State::Done;
                return nb::object();
            }
            ++idx_;
            // Every item after the first is read and dropped, so the sequence ends only with the
            // items.
            if (idx_ > 0) {
                if (extra_logs())
                    log(L, "debug", "run_iterator just yielded %d", idx_);
                continue;
            }
            nb::object which = req.attr("WhichOneof")("request");
            if (!which.is_none() && nb::cast<std::string>(which) == "auto_annotation_request")
                return hand_off(req);
            nb::object response = merge_chunks(req);
            state_ = State::Response;
            return response;
        }
    }

    void close() override { release_task_lock(); }

private:
    enum class State { Start, Response, HandOff, AfterEnd, Done };

    // Appends the outputs of every chunk to the first chunk's response, in chunk order; 25 inputs
    // with a limit of 10 give three model calls and one response of all their outputs. None when
    // no chunk gave a value.
    nb::object merge_chunks(nb::handle req) {
        std::shared_ptr<Loop> loop = loop_;
        nb::object chunks =
            chunked_request(nb::borrow(req), loop_->runner.attr("max_batch_inputs"), [loop](nb::handle chunk) {
                return process_with_semaphore(*loop, chunk, "runner_item_predict");
            });
        nb::object response;
        nb::object outputs;
        for (;;) {
            nb::object out = seq_next(chunks);
            if (!out.is_valid())
                break;
            if (!response.is_valid()) {
                response = out;
                continue;
            }
            if (!outputs.is_valid())
                outputs = response.attr("multi_output_response").attr("outputs");
            outputs.attr("extend")(out.attr("multi_output_response").attr("outputs"));
        }
        return response.is_valid() ? response : nb::none();
    }

    // Allowed on the primary loop only; takes the runner's task lock, and releases it on any
    // failure.
    nb::object hand_off(nb::handle req) {
        Loop &L = *loop_;
        if (!L.primary)
            raise_text(PyExc_Exception, "Auto-annotation tasks can only be handled by the primary runner thread.");
        lock_ = L.runner.attr("auto_annotation_tasks_lock");
        lock_.attr("acquire")();
        lock_held_ = true;
        try {
            nb::object request = req.attr("auto_annotation_request");
            nb::object task_id = request.attr("task").attr("id");
            log(L, "info", "Handling auto-annotation task with ID: %s", task_id);
            nb::object table = L.runner.attr("auto_annotation_tasks");
            bool exists = PySequence_Contains(table.ptr(), task_id.ptr()) == 1;
            if (exists) {
                nb::object task = table[task_id];
                // A task that has finished is stopped without waiting and replaced by a new one
                // under the same id.
                if (truthy(task.attr("is_done")())) {
                    task.attr("stop")(nb::arg("wait") = false);
                    exists = false;
                }
            }
            // A live task is refreshed with the new item, and the sequence goes straight to
            // END_OF_QUEUE with no output of its own.
            if (exists) {
                table[task_id].attr("refresh")(req.attr("id"), request);
                release_task_lock();
                state_ = State::AfterEnd;
                return eoq_;
            }
            nb::object cls = imported("AutoAnnotationTask", "morvane_protocol.auto_annotation_task");
            nb::object task = cls(req.attr("id"), request, nb::arg("runner") = L.runner,
                                  nb::arg("base_url") = L.runner.attr("base"));
            nb::object output = task.attr("start")();
            // The task is stored only after its start succeeded, so a failing start leaves no
            // entry behind.
            table[task_id] = task;
            state_ = State::HandOff;
            return output;
        } catch (...) {
            release_task_lock();
            throw;
        }
    }

    // Runs from the HandOff step, the refresh path, a failure or close; the flag makes a second
    // release a no-op.
    void release_task_lock() {
        if (!lock_held_)
            return;
        lock_held_ = false;
        nb::object lock = std::move(lock_);
        lock_ = nb::object();
        lock.attr("release")();
    }

    std::shared_ptr<Loop> loop_;
    nb::object items_, eoq_, lock_;
    bool lock_held_ = false;
    State state_ = State::Start;
    // Starts at -1, so the first item read gets index 0.
    long long idx_ = -1;
};

// Runs a server-streaming item as one or more chunk streams and gives, per pass, one response that
// merges one output of each chunk still streaming; after every stream has ended it gives
// END_OF_QUEUE. Only the first item is processed.
class GenerateIterator : public GenImpl {
public:
    GenerateIterator(std::shared_ptr<Loop> loop, nb::object items, nb::object eoq)
        : loop_(std::move(loop)), items_(std::move(items)), eoq_(std::move(eoq)) {}
    const char *kind() const override { return "generate_iterator"; }

    nb::object next() override {
        Loop &L = *loop_;
        switch (state_) {
        case State::Start:
            if (extra_logs())
                log(L, "debug", "generate_iterator");
            return read_item();
        case State::Passes:
            // yielded_ only decides the debug line that follows a value handed out.
            if (yielded_) {
                yielded_ = false;
                if (extra_logs())
                    log(L, "debug", "generate_iterator AFTER yield");
            }
            return run_passes();
        case State::AfterEnd:
            if (extra_logs())
                log(L, "debug", "generate_iterator after yield END_OF_QUEUE");
            return read_item();
        case State::Done:
            break;
        }
        return nb::object();
    }

    void close() override {
        std::vector<nb::object> gens = std::move(gens_);
        gens_.clear();
        for (nb::object &g : gens)
            close_iterable(g);
        release_item_permits();
    }

private:
    enum class State { Start, Passes, AfterEnd, Done };

    // Reads items until the first one, starts it and runs its first pass; later items are read and
    // dropped.
    nb::object read_item() {
        for (;;) {
            nb::object req = seq_next(items_);
            if (!req.is_valid()) {
                state_ = State::Done;
                return nb::object();
            }
            if (++idx_ > 0)
                continue;
            start_item(req);
            return run_passes();
        }
    }

    // Drains the chunk sequence at once; its func only builds unstarted StreamingChunk sequences,
    // so no model call happens here. `chunks` is captured by reference, since func runs only
    // within this loop.
    void start_item(nb::handle req) {
        Loop &L = *loop_;
        std::shared_ptr<Loop> loop = loop_;
        std::vector<StreamingChunk *> chunks;
        nb::object seq =
            chunked_request(nb::borrow(req), L.runner.attr("max_batch_inputs"), [loop, &chunks](nb::handle chunk) {
                auto impl = std::make_unique<StreamingChunk>(loop, nb::borrow(chunk));
                chunks.push_back(impl.get());
                return make_seq(std::move(impl));
            });
        for (;;) {
            nb::object g = seq_next(seq);
            if (!g.is_valid())
                break;
            gens_.push_back(g);
        }
        if (gens_.size() > 1) {
            // An item of several chunks is admitted as a whole: all its chunks stream at the same time, so
            // permits held per chunk could wait for permits that only the item's own chunks give back.
            for (StreamingChunk *chunk : chunks)
                chunk->admitted_with_item();
            // An item admitted as a whole takes min(inputs, max_batch_inputs) permits: 25 inputs
            // with a limit of 10 give 10 permits for its three chunks. A single chunk keeps its
            // own permits instead.
            item_permits_ =
                std::min<long long>(permit_count(req), nb::cast<long long>(L.runner.attr("max_batch_inputs")));
        }
        if (extra_logs())
            log(L, "debug", "generate_iterator before yield");
        active_.assign(gens_.size(), true);
        state_ = State::Passes;
    }

    // The item's permits are taken once, before the first pass, and kept until every chunk stream
    // has ended or the sequence is closed.
    nb::object run_passes() {
        Loop &L = *loop_;
        if (item_permits_ > 0 && !item_acquired_) {
            log(L, "debug", "Acquiring %d permits from semaphore for streaming", item_permits_);
            L.runner.attr("input_semaphore").attr("acquire")(item_permits_);
            item_acquired_ = true;
        }
        // Each pass asks every active stream for one output; with chunks A, B and C the response
        // is A's output with B's and C's outputs appended. A pass in which every remaining stream
        // ended gives nothing, and the loop checks again.
        while (std::find(active_.begin(), active_.end(), true) != active_.end()) {
            nb::object response;
            nb::object outputs;
            for (size_t k = 0; k < gens_.size(); ++k) {
                if (!active_[k])
                    continue;
                nb::object out = seq_next(gens_[k]);
                if (!out.is_valid()) {
                    active_[k] = false;
                    continue;
                }
                if (!response.is_valid()) {
                    response = out;
                    continue;
                }
                if (!outputs.is_valid())
                    outputs = response.attr("multi_output_response").attr("outputs");
                outputs.attr("extend")(out.attr("multi_output_response").attr("outputs"));
            }
            if (response.is_valid()) {
                yielded_ = true;
                return response;
            }
        }
        // The item's permits go back once all its streams have ended, before END_OF_QUEUE is
        // handed out.
        release_item_permits();
        gens_.clear();
        active_.clear();
        if (extra_logs())
            log(L, "debug", "generate_iterator before yield END_OF_QUEUE");
        state_ = State::AfterEnd;
        return eoq_;
    }

    // item_acquired_ makes a second release a no-op, whether it comes from run_passes or from
    // close.
    void release_item_permits() {
        if (!item_acquired_)
            return;
        item_acquired_ = false;
        log(*loop_, "debug", "Releasing %d permits to semaphore after streaming", item_permits_);
        loop_->runner.attr("input_semaphore").attr("release")(item_permits_);
    }

    std::shared_ptr<Loop> loop_;
    nb::object items_, eoq_;
    std::vector<nb::object> gens_;
    std::vector<bool> active_;
    State state_ = State::Start;
    long long idx_ = -1;
    long long item_permits_ = 0;
    bool item_acquired_ = false, yielded_ = false;
};

// The bidirectional path: the model's outputs, then END_OF_QUEUE.
class StreamPath : public GenImpl {
public:
    StreamPath(std::shared_ptr<Loop> loop, nb::object outputs, nb::object eoq)
        : loop_(std::move(loop)), outputs_(std::move(outputs)), eoq_(std::move(eoq)) {}
    const char *kind() const override { return "runner_item_stream"; }
    nb::object next() override {
        if (ended_)
            return nb::object();
        nb::object v = py_next(outputs_);
        if (v.is_valid()) {
            check_model_output(*loop_, v, "runner_item_stream", "yielded");
            return v;
        }
        ended_ = true;
        return eoq_;
    }
    // Closing closes the model's iterator, so a generator of the model runs its clean-up.
    void close() override {
        nb::object outputs = std::move(outputs_);
        outputs_ = nb::object();
        close_iterable(outputs);
    }

private:
    std::shared_ptr<Loop> loop_;
    nb::object outputs_, eoq_;
    bool ended_ = false;
};

} // namespace

// ---------------------------------------------------------------------------------------------
// One polling iteration, its failures and its clean-up
// ---------------------------------------------------------------------------------------------

namespace {

// What an iteration built so far; clean_up and handle_failure read it after a failure at any step,
// so every member may still be unset.
struct IterationState {
    std::shared_ptr<Ctx> ctx;
    nb::object stub;
    // The entered UnbufferedStream around the receive iterator; the failure handling stops it on
    // KeyboardInterrupt.
    nb::object peek; // the wrapped receive iterator, once made
    // True between __enter__ and __exit__, so the scope is left at most once.
    bool scope_open = false;
    nb::object item; // the accepted work item
    nb::object path; // the output sequence of the chosen method path
};

enum class After { Next, EndLoop };

nb::object end_of_queue() {
    return imported("END_OF_QUEUE", "morvane_protocol.utils.constants");
}

// Turns a C++ exception into a Python RuntimeError with its text, so that handle_failure sorts it
// like any other error.
nb::python_error to_python_error(const std::exception &e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
    return nb::python_error();
}

// Leaves the stream's scope once, passing the failure's type, value and traceback as a with
// statement would; the return value of __exit__ is ignored, so it cannot suppress the failure.
void leave_scope(IterationState &S, nb::python_error *failure) {
    if (!S.scope_open)
        return;
    S.scope_open = false;
    if (!nb::hasattr(S.peek, "__exit__"))
        return;
    if (failure) {
        nb::handle value = failure->value();
        S.peek.attr("__exit__")(nb::borrow(value.type()), value, nb::getattr(value, "__traceback__", nb::none()));
    } else {
        S.peek.attr("__exit__")(nb::none(), nb::none(), nb::none());
    }
}

// Drops every remaining value of the path (the model finishes the item's remaining work).
void drain_path(Loop &L, nb::handle path) {
    // A subclass of Exception is logged and ends the drain; other BaseExceptions pass through.
    try {
        while (seq_next(path).is_valid()) {
        }
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception))
            throw;
        log_with(L, "debug", "Exception while draining output stream", e);
    }
}

// The first request of every call: a RUNNER_STREAM_START status with the runner's ids, and on the
// primary loop the task item ids as internal_details.
nb::object opening_message(Loop &L) {
    nb::dict kw = common_fields(L);
    kw["runner_replica_id"] = L.runner.attr("runner_replica_id");
    nb::dict st;
    st["code"] = status_code("RUNNER_STREAM_START");
    st["description"] = "Success";
    st["internal_details"] = L.primary ? L.runner.attr("_task_runner_item_ids")() : nb::str("");
    kw["status"] = make_message("status_pb2", "Status", st);
    return make_message("service_pb2", "PostRunnerItemOutputsRequest", kw);
}

// Posts each value of the path as a PostRunnerItemOutputsRequest on the iteration's queue. A call
// that is done or cancelled, or an item found among the recently aborted ids, stops the posting,
// and both the path and the call are drained; END_OF_QUEUE from the path is passed on to the
// request side.
void output_loop(Loop &L, IterationState &S, long long method, long long unary_streaming,
                 long long streaming_streaming) {
    Ctx &ctx = *S.ctx;
    const bool streaming = method == unary_streaming || method == streaming_streaming;
    nb::object item_id = S.item.attr("id");
    const bool has_id = truthy(item_id);
    nb::dict template_kwargs;
    if (streaming) {
        template_kwargs = common_fields(L);
        template_kwargs["runner_item_id"] = item_id;
        template_kwargs["status"] = make_status(status_code("SUCCESS"), "Success");
    }
    constexpr long long kStreamAbortCheckInterval = 10;
    long long count = 0;
    nb::object success = status_code("SUCCESS");
    for (;;) {
        nb::object result = seq_next(S.path);
        if (!result.is_valid())
            break;
        ++count;
        // A streaming path checks the call and the abort set only at every 10th output (10, 20,
        // ...); a unary path checks after every output.
        const bool check = !streaming || count % kStreamAbortCheckInterval == 0;
        if (check && (truthy(ctx.call.attr("done")()) || truthy(ctx.call.attr("cancelled")()))) {
            if (extra_logs())
                log(L, "debug", "Protocol is done, stopping the stream loop.");
            if (has_id)
                mod().attr("_trigger_abort")(L.runner, item_id);
            log(L, "debug", "Draining remaining output items from stream after abort");
            drain_path(L, S.path);
            log(L, "debug", "Draining remaining request items after abort");
            drain_call(ctx);
            return;
        }
        if (extra_logs())
            log(L, "debug", "Posting result for item %s %s", item_id, result);
        // Putting END_OF_QUEUE on the queue ends the request side, which lets the API finish the
        // call.
        if (result.is(ctx.eoq)) {
            if (extra_logs())
                log(L, "debug", "result was END_OF_QUEUE, breaking out of loop.");
            ctx.queue->put(ctx.eoq);
            return;
        }
        nb::dict kw;
        if (streaming) {
            // Streaming messages start from a template built once per item, with only the outputs
            // set for each one.
            kw = nb::steal<nb::dict>(PyDict_Copy(template_kwargs.ptr()));
            kw["runner_item_outputs"] = nb::make_tuple(result);
        } else {
            // Through the runner's attribute, so a Python override of _truncate_runner_item_output
            // shapes the output; only the first element of what it returns is posted.
            nb::object shaped = L.runner.attr("_truncate_runner_item_output")(result);
            kw = common_fields(L);
            kw["runner_item_id"] = item_id;
            kw["status"] = make_status(success, "Success");
            kw["runner_item_outputs"] = nb::make_tuple(nb::object(shaped[0]));
        }
        ctx.queue->put(make_message("service_pb2", "PostRunnerItemOutputsRequest", kw));
        // The abort check runs after the message was queued, so the output that came before the
        // abort still reaches the API.
        if (has_id && check && recently_aborted(item_id)) {
            std::string text = "Item " + nb::cast<std::string>(item_id) +
                               " found in recently aborted IDs, cancelling result stream";
            log(L, "debug", text.c_str());
            ctx.call.attr("cancel")();
            log(L, "debug", "Draining remaining output items from stream after abort detection");
            drain_path(L, S.path);
            log(L, "debug", "Draining remaining request items after abort detection");
            drain_call(ctx);
            return;
        }
    }
}

// Prepares one iteration and runs its call: logging context, request metadata, the opening message
// queued before the call opens, the call itself, the first work message, and the method path for
// that item. A stream that ends before any work ends the iteration quietly.
void guarded_part(const std::shared_ptr<Loop> &loop, IterationState &S) {
    Loop &L = *loop;
    nb::handle runner = L.runner;
    imported("clear_logger_context", "morvane.utils.logging")();
    std::string orig_req_id = "runner-" + uuid_hex();
    if (L.primary)
        orig_req_id += "-p";
    nb::object set_context = imported("set_logger_context", "morvane.utils.logging");
    set_context(nb::arg("req_id") = orig_req_id, nb::arg("orig_req_id") = orig_req_id);
    // Only the first pair of the auth helper's metadata goes with the request id key.
    nb::object auth_pair = runner.attr("auth_helper").attr("metadata")[0];
    nb::object metadata = nb::make_tuple(
        nb::make_tuple(nb::object(mod().attr("REQ_ID_METADATA_REQUEST_KEY")), orig_req_id), auth_pair);
    nb::setattr(imported("HealthProbeRequestHandler", "morvane_protocol.utils.health"), "is_alive",
                nb::bool_(true));
    log(L, "debug", "Loop iteration: %d for thread %d", L.c, thread_ident());

    auto ctx = std::make_shared<Ctx>();
    ctx->loop = loop;
    ctx->orig_req_id = orig_req_id;
    ctx->loop_st = wall_now();
    ctx->queue = std::make_shared<SendQueue>();
    ctx->eoq = end_of_queue();
    S.ctx = ctx;
    S.stub = runner.attr("stub");
    // Queued before the call opens, so the opening message is the first request that the send
    // iterator gives gRPC.
    ctx->queue->put(opening_message(L));

    if (S.stub.is_none()) {
        // Without a stub no call can be opened: renew it, as after a lost connection, and pause.
        log(L, "warning", "Runner has no API stub; creating one before the next request.");
        runner.attr("_update_stub")(nb::arg("current_active_stub") = S.stub);
        pause(L, const_seconds("TIME_BEFORE_RETRY"));
        return;
    }

    if (truthy(runner.attr("is_stop")))
        return; // stopping: open no new call
    nb::object send = make_seq(std::make_unique<SendIterator>(ctx->queue, ctx->eoq, L.logger));
    // The call's total time is REQUEST_STREAM_TOTAL_TIMEOUT; with wait_for_ready false, a channel
    // that is not ready fails the call rather than waiting.
    ctx->call = S.stub.attr("ProcessRunnerItems")(send, nb::arg("metadata") = metadata,
                                                  nb::arg("timeout") = mod().attr("REQUEST_STREAM_TOTAL_TIMEOUT"),
                                                  nb::arg("wait_for_ready") = false);
    runner.attr("_register_stream")(ctx->call);
    if (truthy(runner.attr("is_stop"))) {
        // A stop that came after the loop's stop check but before the registration missed this call.
        ctx->call.attr("cancel")();
        return;
    }

    nb::object receive = make_seq(std::make_unique<ReceiveIterator>(ctx, L.c));
    nb::object wrapper = imported("UnbufferedStream", "morvane_protocol.utils.buffered_stream");
    // The wrapper's __enter__ result replaces it; scope_open marks that __exit__ is owed on every
    // path from here on.
    S.peek = wrapper(receive);
    S.peek = S.peek.attr("__enter__")();
    S.scope_open = true;
    try {
        nb::object first = seq_next(S.peek);
        if (!first.is_valid() || first.is(ctx->eoq)) {
            // The stream ended before any work (or the client's request stream ended at once): nothing to do.
            leave_scope(S, nullptr);
            return;
        }
        // A first message with several items fails as a failure of the item.
        if (nb::len(nb::object(first.attr("runner_items"))) > 1)
            raise_text(PyExc_Exception,
                       std::string("More than one item is not supported currently. ") + kContactSupport);
        set_context(nb::arg("req_id") = first.attr("status").attr("req_id"), nb::arg("orig_req_id") = orig_req_id);
        S.item = first.attr("runner_items")[0];
        // Set for this iteration; clean_up resets it to None.
        mod().attr("_item_id_context").attr("set")(S.item.attr("id"));
        const long long method = nb::cast<long long>(S.item.attr("processing_info").attr("runner_method_type"));
        nb::object items = make_seq(std::make_unique<FirstThenRest>(first, S.peek));
        nb::object resources = imported("resources_pb2", "morvane_grpc.grpc.api");
        const long long unary_unary = nb::cast<long long>(resources.attr("UNARY_UNARY"));
        const long long unary_streaming = nb::cast<long long>(resources.attr("UNARY_STREAMING"));
        const long long streaming_streaming = nb::cast<long long>(resources.attr("STREAMING_STREAMING"));
        nb::object single = make_seq(std::make_unique<SingleItemIterator>(items, ctx->eoq));
        if (method == unary_unary) {
            S.path = make_seq(std::make_unique<PredictIterator>(loop, single, ctx->eoq));
        } else if (method == unary_streaming) {
            S.path = make_seq(std::make_unique<GenerateIterator>(loop, single, ctx->eoq));
        } else if (method == streaming_streaming) {
            // The model method runs here on the lazy single-item sequence and reads work messages
            // itself as it consumes them.
            nb::object outputs = runner.attr("runner_item_stream")(single);
            nb::object it = model_output_stream(outputs, "runner_item_stream");
            S.path = make_seq(std::make_unique<StreamPath>(loop, it, ctx->eoq));
        } else {
            // An unknown method type becomes an Exception, which handle_failure reports as a
            // failed item.
            raise_text(PyExc_Exception, "Unsupported runner_method_type " + std::to_string(method) +
                                            " of work item " + nb::cast<std::string>(S.item.attr("id")) + ".");
        }
        log(L, "debug", "Before stream iterator");
        const double st = wall_now();
        output_loop(L, S, method, unary_streaming, streaming_streaming);
        log(L, "debug", "Duration of stream iterator %f", wall_now() - st);
    } catch (nb::python_error &e) {
        // The scope is left with the failure before it propagates to run_iteration.
        leave_scope(S, &e);
        throw;
    }
    leave_scope(S, nullptr);
}

void pause_before_retry(Loop &L) {
    pause(L, const_seconds("TIME_BEFORE_RETRY"));
}

// Counts a transient gRPC error of any loop; ends the process when there have been too many for too long.
void count_connection_error(Loop &L) {
    // The count is shared by all loops under the runner's _error_lock; the process ends with
    // status 1 only when the count exceeds MAX_CONN_ERRORS and more than
    // max_conn_error_interval_sec seconds have passed since _last_successful_conn_time.
    nb::handle runner = L.runner;
    nb::object lock = runner.attr("_error_lock");
    lock.attr("acquire")();
    try {
        nb::object count = runner.attr("_conn_error_count") + nb::int_(1);
        nb::setattr(runner, "_conn_error_count", count);
        if (count > mod().attr("MAX_CONN_ERRORS")) {
            nb::object interval = runner.attr("max_conn_error_interval_sec");
            double since = wall_now() - as_double(runner.attr("_last_successful_conn_time"));
            if (since > as_double(interval)) {
                std::string text = "Exceeded max consecutive errors in the last " +
                                   nb::cast<std::string>(nb::str(interval)) + " seconds. Exiting.";
                log(L, "fatal", text.c_str());
                flush_and_exit(1);
            }
        }
    } catch (...) {
        lock.attr("release")();
        throw;
    }
    lock.attr("release")();
}

// A RUNNER_PROCESSING_FAILED status with the exception's text as details and internal_details, and
// its formatted traceback split into lines as stack_trace.
nb::object failure_status(nb::python_error &e, const char *description) {
    nb::object value = nb::borrow(e.value());
    std::string text = nb::cast<std::string>(nb::str(value));
    nb::dict st;
    st["code"] = status_code("RUNNER_PROCESSING_FAILED");
    st["description"] = description;
    st["details"] = text;
    st["stack_trace"] = nb::str(format_exception(value).c_str()).attr("split")("\n");
    st["internal_details"] = text;
    return make_message("status_pb2", "Status", st);
}

// Queues a failure output for the item on the iteration's queue, ahead of the END_OF_QUEUE that
// clean_up puts, so the API gets it; the item id is empty when no item was accepted yet. A slow
// client is not logged as an exception.
After report_item_failure(Loop &L, IterationState &S, nb::python_error &e, bool slow_client) {
    const char *description = slow_client
                                  ? "Receive queue in runner timed out waiting on a request from customer. "
                                    "Please send requests faster to the API."
                                  : "Failed to process with runner";
    if (!slow_client)
        log_with(L, "exception", "Failed to process with runner", e);
    nb::object status = failure_status(e, description);
    nb::object output = L.runner.attr("get_runner_item_output_for_status")(status);
    nb::dict kw = common_fields(L);
    kw["runner_item_id"] = S.item.is_valid() ? S.item.attr("id") : nb::str("");
    kw["status"] = status;
    kw["runner_item_outputs"] = nb::make_tuple(output);
    nb::object message = make_message("service_pb2", "PostRunnerItemOutputsRequest", kw);
    if (S.ctx && S.ctx->queue)
        S.ctx->queue->put(message);
    return After::Next;
}

// Chooses what follows a failure: KeyboardInterrupt ends the loop; a closed channel, a recoverable
// gRPC code or RequestStreamTimeout renew the stub and pause; other gRPC errors and BaseExceptions
// pass through; any other Exception is reported as a failure of the item, and the loop goes on.
After handle_failure(Loop &L, IterationState &S, nb::python_error &e) {
    nb::handle runner = L.runner;
    if (e.matches(PyExc_KeyboardInterrupt)) {
        log(L, "info", "Worker thread interrupted, exiting.");
        if (S.peek.is_valid()) {
            S.ctx->call.attr("cancel")();
            if (nb::hasattr(S.peek, "stop"))
                S.peek.attr("stop")();
        }
        // The read executor is shut down waiting for its work before the loop ends.
        L.executor->shutdown(true);
        log_with(L, "exception", "Worker thread interrupted", e);
        return After::EndLoop;
    }
    nb::object stub_used = S.stub.is_valid() ? S.stub : nb::none();
    if (e.matches(PyExc_ValueError)) {
        nb::object closed = nb::str("Cannot invoke RPC: Channel closed!");
        // The text is searched in the whole formatted traceback, not only in the message.
        nb::object formatted = nb::str(format_exception(e.value()).c_str());
        if (PySequence_Contains(formatted.ptr(), closed.ptr()) == 1) {
            log_with(L, "warning", "ValueError. This is a recoverable connection error.", e);
            runner.attr("_update_stub")(nb::arg("current_active_stub") = stub_used);
            pause_before_retry(L);
            return After::Next;
        }
        // Any other ValueError is a failure of the item, never of the loop: a malformed work item must not
        // stop the runner.
        return report_item_failure(L, S, e, false);
    }
    nb::object grpc = nb::module_::import_("grpc");
    if (e.matches(grpc.attr("RpcError"))) {
        nb::object code = rpc_code(e.value());
        nb::object codes = grpc.attr("StatusCode");
        if (code.equal(codes.attr("CANCELLED")) || code.equal(codes.attr("UNAVAILABLE")) ||
            code.equal(codes.attr("DEADLINE_EXCEEDED"))) {
            log(L, "info", "Encountered a recoverable gRPC error: %s. Reconnecting...", code);
            count_connection_error(L);
            runner.attr("_update_stub")(nb::arg("current_active_stub") = stub_used);
            pause_before_retry(L);
            return After::Next;
        }
        log_with(L, "exception", "Encountered a non-recoverable gRPC error", e);
        throw e;
    }
    if (e.matches(PyExc_Exception)) {
        if (e.matches(mod().attr("RequestStreamTimeout"))) {
            runner.attr("_update_stub")(nb::arg("current_active_stub") = stub_used);
            pause_before_retry(L);
            return After::Next;
        }
        const bool slow =
            e.matches(mod().attr("RequestStreamEmpty")) || e.matches(mod().attr("RequestStreamUserTooSlow"));
        return report_item_failure(L, S, e, slow);
    }
    throw e;
}

// Calls whose request side the runner has closed, kept alive until the API ends them (grpcio cancels a call
// whose last reference goes away, and the outputs queued at the end of an iteration would be lost). A call
// that the API has not ended `kLingerGrace` seconds after that is cancelled, and at most `kMaxLingering`
// such calls are kept: beyond that the oldest is cancelled at once. A daemon thread cancels them when due;
// it leaves at the interpreter's exit.
constexpr double kLingerGrace = 5.0;
// Beyond this many lingering calls, add cancels the oldest at once.
constexpr size_t kMaxLingering = 64;

class LingeringCalls {
public:
    static LingeringCalls &get() {
        // Never destroyed: it holds interpreter references, which must not be released after finalization.
        static LingeringCalls *calls = new LingeringCalls();
        return *calls;
    }

    // The id is assigned with the GIL held; entries share one grace, so appending keeps the deque
    // ordered by due time. Calls over the cap are cancelled after the mutex is released, and the
    // done callback removes the entry when the API ends the call.
    void add(nb::handle call) {
        std::vector<nb::object> over;
        const std::uint64_t id = next_id_++;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            entries_.push_back(Entry{id, glue::Clock::now() + grace(), nb::borrow(call)});
            while (entries_.size() > kMaxLingering) {
                over.push_back(std::move(entries_.front().call));
                entries_.pop_front();
            }
        }
        // Wakes the reaper, which recomputes its deadline from the new front.
        cv_.notify_all();
        call.attr("add_done_callback")(nb::cpp_function([id](nb::handle) { get().remove(id); }));
        for (nb::object &c : over)
            c.attr("cancel")();
        // The reaper starts once, at the first call kept, as a daemon thread.
        if (!reaper_started_) {
            reaper_started_ = true;
            nb::module_::import_("threading")
                .attr("Thread")(nb::arg("target") = nb::cpp_function([] { get().reap(); }),
                                nb::arg("name") = "runner-call-reaper", nb::arg("daemon") = true)
                .attr("start")();
        }
    }

    size_t size() {
        std::lock_guard<std::mutex> lock(mutex_);
        return entries_.size();
    }

private:
    struct Entry {
        std::uint64_t id;
        glue::Clock::time_point due;
        nb::object call;
    };

    static glue::Clock::duration grace() {
        return std::chrono::duration_cast<glue::Clock::duration>(std::chrono::duration<double>(kLingerGrace));
    }

    void remove(std::uint64_t id) {
        // Declared before the lock guard, so the removed call's reference is released only after
        // the mutex is unlocked.
        nb::object ended;
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->id == id) {
                ended = std::move(it->call);
                entries_.erase(it);
                break;
            }
        }
    }

    // Sleeps until the front entry is due, until a different entry is at the front, or until the
    // interpreter exits; then cancels every entry that is due, outside the mutex. An empty deque
    // leaves front at UINT64_MAX, so the first entry added wakes the wait.
    void reap() {
        for (;;) {
            std::optional<glue::Clock::time_point> until;
            std::uint64_t front = UINT64_MAX;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (!entries_.empty()) {
                    until = entries_.front().due;
                    front = entries_.front().id;
                }
            }
            glue::wait_until(
                mutex_, cv_,
                [&] { return glue::exiting() || (!entries_.empty() && entries_.front().id != front); }, until);
            if (glue::exiting())
                return;
            std::vector<nb::object> due;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                const auto now = glue::Clock::now();
                while (!entries_.empty() && entries_.front().due <= now) {
                    due.push_back(std::move(entries_.front().call));
                    entries_.pop_front();
                }
            }
            for (nb::object &call : due) {
                try {
                    call.attr("cancel")();
                } catch (nb::python_error &e) {
                    e.discard_as_unraisable("cancelling a call that the API did not end");
                }
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    // The front is always the entry due first.
    std::deque<Entry> entries_; // in order of their due times (one grace for all)
    std::uint64_t next_id_ = 0;  // used with the GIL held
    bool reaper_started_ = false;
};

void keep_call_until_done(nb::handle call) {
    LingeringCalls::get().add(call);
}

// Runs after every iteration, failed or not: unregisters the call, ends its request side with
// END_OF_QUEUE, keeps the call until the API ends it, resets the item context, counts the
// iteration, and closes the output path, which gives back its permits and task lock.
void clean_up(Loop &L, IterationState &S) {
    Ctx *ctx = S.ctx.get();
    if (ctx && ctx->call.is_valid())
        L.runner.attr("_unregister_stream")(ctx->call);
    if (ctx && ctx->queue)
        ctx->queue->put(ctx->eoq);
    // The request side is closed: the API ends the call once it has the outputs, within a grace period.
    if (ctx && ctx->call.is_valid())
        keep_call_until_done(ctx->call);
    mod().attr("_item_id_context").attr("set")(nb::none());
    log(L, "debug", "Loop iteration: %s for thread %d completed in %f seconds.", L.c, thread_ident(),
        wall_now() - (ctx ? ctx->loop_st : wall_now()));
    ++L.c;
    // The output sequence does not outlive its iteration: closing it gives back permits and the task lock.
    nb::object path = std::move(S.path);
    S.path = nb::object();
    close_iterable(path);
}

// Runs one iteration; C++ exceptions become Python RuntimeErrors, and handle_failure chooses what
// follows. An error raised by that handling is held back until clean_up has run, then rethrown, so
// clean-up happens on every path.
After run_iteration(const std::shared_ptr<Loop> &loop) {
    Loop &L = *loop;
    IterationState S;
    std::optional<nb::python_error> pending;
    After after = After::Next;
    auto handle = [&](nb::python_error &e) {
        try {
            try {
                after = handle_failure(L, S, e);
            } catch (const nb::python_error &) {
                throw;
            } catch (const std::exception &ex) {
                throw to_python_error(ex);
            }
        } catch (nb::python_error &e2) {
            pending.emplace(e2);
        }
    };
    try {
        try {
            guarded_part(loop, S);
        } catch (const nb::python_error &) {
            throw;
        } catch (const nb::builtin_exception &ex) {
            throw to_python_error(ex);
        } catch (const std::exception &ex) {
            throw to_python_error(ex);
        }
    } catch (nb::python_error &e) {
        handle(e);
    }
    clean_up(L, S);
    if (pending)
        throw *pending;
    return after;
}

// Repeats iterations until the runner stops or an iteration ends the loop; secondary loops first
// wait out admission control. The loop's read executor is shut down without waiting on every way
// out.
void single_thread_loop(nb::object runner, bool is_primary_thread) {
    auto loop = std::make_shared<Loop>();
    loop->runner = runner;
    loop->logger = runner.attr("logger");
    loop->primary = is_primary_thread;
    loop->per_message_timeout = mod().attr("GRPC_STREAM_FUTURE_TIMEOUT");
    loop->output_cls = imported("service_pb2", "morvane_grpc.grpc.api").attr("RunnerItemOutput");
    loop->executor = new_executor();
    auto shutdown_executor = [&] {
        try {
            loop->executor->shutdown(false);
        } catch (nb::python_error &e) {
            e.discard_as_unraisable("shutting down a read executor");
        }
    };
    try {
        for (;;) {
            if (truthy(runner.attr("is_stop")))
                break;
            // Only secondary loops ask admission control; the primary loop always polls.
            if (!is_primary_thread && !truthy(runner.attr("check_admission")())) {
                nb::object backoff = runner.attr("admission_control_backoff");
                log(*loop, "debug", "Model busy. Thread %d sleeping for admission control backoff %d seconds",
                    thread_ident(), backoff);
                pause(*loop, as_double(backoff));
                continue;
            }
            if (run_iteration(loop) == After::EndLoop)
                break;
        }
    } catch (...) {
        shutdown_executor();
        throw;
    }
    shutdown_executor();
}

} // namespace

// Flushes stdout and stderr, ignoring their errors, then ends the process through os._exit, so no
// atexit hooks or finalizers run; std::_Exit runs only if os._exit returns.
[[noreturn]] void flush_and_exit(int status) {
    nb::object sys = nb::module_::import_("sys");
    for (const char *name : {"stdout", "stderr"}) {
        try {
            nb::object stream = sys.attr(name);
            if (!stream.is_none())
                stream.attr("flush")();
        } catch (nb::python_error &) {
        }
    }
    nb::module_::import_("os").attr("_exit")(status);
    std::_Exit(status);
}

// ---------------------------------------------------------------------------------------------
// Polling threads
// ---------------------------------------------------------------------------------------------

void long_poll_loop(nb::handle self) {
    // One poll runs on the calling thread as the primary loop; several run on a thread pool stored
    // as runner.pool, with thread 0 primary and TIME_DELAY_BETWEEN_THREAD_STARTS seconds between
    // starts. KeyboardInterrupt force-stops the runner and exits with status 130.
    nb::object runner = nb::borrow(self);
    nb::object logger = runner.attr("logger");
    nb::object n_obj = runner.attr("num_parallel_polls");
    logger.attr("info")("Starting %d threads...", n_obj);
    const long long n = nb::cast<long long>(n_obj);
    // Fewer than one poll raises ValueError before any loop starts.
    if (n < 1)
        raise_text(PyExc_ValueError, "num_parallel_polls must be at least 1, got " + std::to_string(n) + ".");
    try {
        if (n == 1) {
            single_thread_loop(runner, true);
            return;
        }
        nb::object loop_fn =
            nb::cpp_function([runner](bool is_primary_thread) { single_thread_loop(runner, is_primary_thread); },
                             nb::arg("is_primary_thread") = false, nb::name("_single_thread_loop"));
        nb::object pool = nb::module_::import_("concurrent.futures")
                              .attr("ThreadPoolExecutor")(nb::arg("max_workers") = n,
                                                          nb::arg("thread_name_prefix") = "runner-poll");
        nb::setattr(runner, "pool", pool);
        std::vector<nb::object> futures;
        const long long primary_thread_idx = 0;
        logger.attr("debug")("Primary thread index: %d", primary_thread_idx);
        nb::object delay = mod().attr("TIME_DELAY_BETWEEN_THREAD_STARTS");
        std::string sleeping =
            "Sleeping for " + nb::cast<std::string>(nb::str(delay)) + " second before starting thread %d";
        for (long long i = 0; i < n; ++i) {
            // A stop while the loops are being submitted (it shuts the pool down) leaves the rest unstarted.
            if (truthy(runner.attr("is_stop")))
                break;
            try {
                futures.push_back(
                    pool.attr("submit")(loop_fn, nb::arg("is_primary_thread") = (i == primary_thread_idx)));
            } catch (nb::python_error &e) {
                // A RuntimeError from submitting to a pool that a stop has shut down ends the
                // starting; any other failure passes through.
                if (e.matches(PyExc_RuntimeError) && truthy(runner.attr("is_stop")))
                    break;
                throw;
            }
            logger.attr("debug")(sleeping.c_str(), i + 1);
            glue::sleep(as_double(delay));
        }
        for (nb::object &future : futures) {
            // Sliced, so that signal handlers run whichever thread the kernel hands the signal to.
            glue::wait_future(future, std::nullopt);
            // result() raises the exception of a loop that failed, which ends the waiting for the
            // rest.
            logger.attr("debug")(nb::str(future.attr("result")()));
        }
        pool.attr("shutdown")(nb::arg("wait") = true);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_KeyboardInterrupt))
            throw;
        logger.attr("info")("KeyboardInterrupt caught by main thread. Shutting down...");
        runner.attr("force_stop")();
        flush_and_exit(130);
    }
}

} // namespace base_runner::polling

// ---------------------------------------------------------------------------------------------
// Hooks into the runner module and class
// ---------------------------------------------------------------------------------------------

namespace base_runner {

using namespace polling;

void define_polling_functions(nb::module_ &m) {
    // The module is stored first, since every other function of the polling looks its constants up
    // through it.
    set_module(m);
    nb::set_leak_warnings(false);
    // The class is bound once per process; a later call only puts the existing type on the module.
    if (!nb::type<LazySeq>().is_valid()) {
        nb::class_<LazySeq>(m, "_LazySequence", "A lazily evaluated sequence of the work polling.")
            .def("__iter__", [](nb::handle self) { return nb::borrow(self); })
            .def("__next__", &LazySeq::py_next)
            .def("close", &LazySeq::close)
            .def("__repr__", &LazySeq::repr);
    } else {
        m.attr("_LazySequence") = nb::type<LazySeq>();
    }
    m.def("safe_copy_field", &safe_copy_field, nb::arg("target_msg"), nb::arg("field_desc"),
          nb::arg("field_value"),
          "Copies one set field of a message into the field of the same name of `target_msg`.");
    m.def(
        "process_chunked_request",
        [](nb::object req, nb::object max_batch_inputs, nb::object func) {
            return chunked_request(std::move(req), std::move(max_batch_inputs),
                                   [func](nb::handle chunk) { return func(chunk); });
        },
        nb::arg("req"), nb::arg("max_batch_inputs").none(), nb::arg("func"),
        "Yields func(chunk) for consecutive chunks of at most `max_batch_inputs` inputs of the work item, or "
        "func(req) once when it needs no split. Lazy: nothing runs until the first value is asked for.");
}

void define_polling_members(glue::PyClass &cls) {
    // Both members take the runner as self; the truncation returns the (output, truncated) tuple
    // of truncate_runner_item_output.
    cls.def("_long_poll_loop", [](nb::handle self) { long_poll_loop(self); });
    cls.def(
        "_truncate_runner_item_output",
        [](nb::handle self, nb::handle result) { return truncate_runner_item_output(self, result); },
        nb::arg("result"));
}

} // namespace base_runner
