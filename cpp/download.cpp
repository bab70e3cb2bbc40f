// kelvora._download: decode an Arrow IPC stream while the answer body arrives.
//
// _StreamReader is the file-like object pyarrow reads from: a forward-only byte stream over
// an iterator of chunks. It must be a real io.RawIOBase subclass (pyarrow and io look at
// closed/close/readinto), which a pybind11 class cannot be, so the class is made with the
// host's type() and its methods are plain cpp_functions.
//
// Memory: between reads _buffer keeps only the unread tail of the last chunk. A read of n
// bytes copies each chunk straight into the result instead of growing _buffer first, so every
// byte of the stream is copied once on its way to pyarrow, and the result is handed over
// without another copy.
#include "args.hpp"
#include "arrow_offsets.hpp"
#include "glue.hpp"
#include "module_init.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace py = pybind11;
using namespace py::literals;
namespace glue = kelvora::glue;

namespace {

// The initial size of a read's result when the caller asks for more than that: a stream's
// message header announces the body length, so a hostile or damaged header must not make us
// allocate its figure before the bytes are actually there.
constexpr Py_ssize_t kInitialReadCapacity = Py_ssize_t{64} << 20;

// A large read is copied into freshly allocated memory, and record batch bodies of several
// MiB are the common case. Faulting that memory in 4 KiB pages costs more than the copy itself
// on virtual machines, so the whole 2 MiB pages inside the new object are offered to the kernel
// as transparent huge pages. Every byte of them is written at once, so this adds no memory.
constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;

void advise_huge_pages([[maybe_unused]] char *data, [[maybe_unused]] Py_ssize_t size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (start + kHugePage - 1) & ~(kHugePage - 1);
    const std::uintptr_t last = (start + static_cast<std::uintptr_t>(size)) & ~(kHugePage - 1);
    // Only advice: a kernel without transparent huge pages says no, and the copy goes on as usual.
    if (last > first) (void)madvise(reinterpret_cast<void *>(first), last - first, MADV_HUGEPAGE);
#endif
}

// How a column of each Arrow type id is checked before it reaches pandas.
enum class Check : unsigned char {
    Full,       // anything not known below: pyarrow's own full validation (rare types only)
    Leaf,       // fixed-width values: the batch's structural validation covers their sizes
    Binary32,   // text and binary with int32 offsets into the data buffer
    Binary64,   // their large variants
    List32,     // list and map with int32 offsets into the child
    List64,     // large list
    FixedList,  // fixed-size list: only the child
    Struct,     // only the children
    Dictionary, // the dictionary's values (pandas checks the indices itself)
};

struct State {
    py::object reader_cls;  // _StreamReader
    py::object open_stream; // pyarrow.ipc.open_stream
    py::object raw_init;    // io.RawIOBase.__init__
    py::object arrow_invalid; // pyarrow.lib.ArrowInvalid
    std::array<Check, 128> checks{};
    py::str chunks_name{"_chunks"};
    py::str buffer_name{"_buffer"};
    py::str read_name{"read"};
};

State &state() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<State> storage;
    return storage.call_once_and_store_result([] { return State{}; }).get_stored();
}

py::object get_field(py::handle self, py::handle name) { return glue::steal(PyObject_GetAttr(self.ptr(), name.ptr())); }

// _buffer, which must still be a bytearray for the byte copies below.
py::object get_buffer(py::handle self) {
    py::object buf = get_field(self, state().buffer_name);
    if (!PyByteArray_Check(buf.ptr())) kelvora::args::raise_type("_buffer", "bytearray", buf);
    return buf;
}

// The next chunk of the iterator, or a null object at its end. Not an iterator: the same
// TypeError the host's next() gives.
py::object next_chunk(py::handle chunks) {
    if (!PyIter_Check(chunks.ptr())) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object is not an iterator", Py_TYPE(chunks.ptr())->tp_name);
        throw py::error_already_set();
    }
    PyObject *item = PyIter_Next(chunks.ptr());
    if (item == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::object();
    }
    return py::reinterpret_steal<py::object>(item);
}

// A chunk's bytes, without a copy, whatever bytes-like object the iterator gives; anything
// else is refused as bytearray's += refuses it.
struct ChunkView : glue::BufferView {
    explicit ChunkView(py::handle chunk) {
        if (try_acquire(chunk, PyBUF_CONTIG_RO)) return;
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "can't concat %.100s to bytearray", Py_TYPE(chunk.ptr())->tp_name);
        throw py::error_already_set();
    }
};

void buffer_append(py::handle buf, const char *data, Py_ssize_t size) {
    if (size == 0) return;
    const Py_ssize_t old = PyByteArray_GET_SIZE(buf.ptr());
    if (PyByteArray_Resize(buf.ptr(), old + size) != 0) throw py::error_already_set();
    std::memcpy(PyByteArray_AS_STRING(buf.ptr()) + old, data, static_cast<size_t>(size));
}

// Drops the first n bytes; bytearray moves its start instead of the bytes.
void buffer_consume(py::handle buf, Py_ssize_t n) {
    if (n == 0) return;
    if (PySequence_DelSlice(buf.ptr(), 0, n) != 0) throw py::error_already_set();
}

// ---- _StreamReader members ----------------------------------------------------------------

void reader_init(py::handle self, py::object chunks) {
    state().raw_init(self);
    if (PyObject_SetAttr(self.ptr(), state().chunks_name.ptr(), chunks.ptr()) != 0) throw py::error_already_set();
    PyObject *buf = PyByteArray_FromStringAndSize(nullptr, 0);
    if (buf == nullptr) throw py::error_already_set();
    int rc = PyObject_SetAttr(self.ptr(), state().buffer_name.ptr(), buf);
    Py_DECREF(buf);
    if (rc != 0) throw py::error_already_set();
}

bool pull_one(py::handle self) {
    py::object chunks = get_field(self, state().chunks_name);
    py::object chunk = next_chunk(chunks);
    if (!chunk) return false;
    py::object buf = get_buffer(self);
    ChunkView view(chunk);
    buffer_append(buf, view.data(), view.size());
    return true;
}

py::bytes take_front(py::handle buf, Py_ssize_t n) {
    auto result = glue::steal<py::bytes>(PyBytes_FromStringAndSize(PyByteArray_AS_STRING(buf.ptr()), n));
    buffer_consume(buf, n);
    return result;
}

py::bytes read_all(py::handle self) {
    while (pull_one(self)) {
    }
    py::object buf = get_buffer(self);
    return take_front(buf, PyByteArray_GET_SIZE(buf.ptr()));
}

// Reads n >= 0 bytes: what _buffer holds, then chunks pulled until n bytes are there or the
// iterator ends. The part of the last chunk beyond n stays in _buffer.
py::bytes read_n(py::handle self, Py_ssize_t n) {
    py::object buf = get_buffer(self);
    const Py_ssize_t have = PyByteArray_GET_SIZE(buf.ptr());
    if (have >= n) return take_front(buf, n);

    py::object chunks = get_field(self, state().chunks_name);
    Py_ssize_t capacity = std::min(n, have + kInitialReadCapacity);
    PyObject *raw = PyBytes_FromStringAndSize(nullptr, capacity);
    if (raw == nullptr) throw py::error_already_set();
    advise_huge_pages(PyBytes_AS_STRING(raw), capacity);
    Py_ssize_t filled = have;
    std::memcpy(PyBytes_AS_STRING(raw), PyByteArray_AS_STRING(buf.ptr()), static_cast<size_t>(have));

    try {
        buffer_consume(buf, have);
        while (filled < n) {
            py::object chunk = next_chunk(chunks);
            if (!chunk) break;
            // A whole chunk that is exactly the request goes out as it came, without a copy.
            if (filled == 0 && PyBytes_CheckExact(chunk.ptr()) && PyBytes_GET_SIZE(chunk.ptr()) == n) {
                Py_DECREF(raw);
                return py::reinterpret_steal<py::bytes>(chunk.release());
            }
            ChunkView view(chunk);
            Py_ssize_t size = view.size();
            if (size == 0) continue;
            Py_ssize_t take = std::min(size, n - filled);
            if (filled + take > capacity) {
                capacity = std::min(n, std::max(capacity * 2, filled + take));
                glue::resize_new_bytes(raw, capacity);
                advise_huge_pages(PyBytes_AS_STRING(raw) + filled, capacity - filled);
            }
            std::memcpy(PyBytes_AS_STRING(raw) + filled, view.data(), static_cast<size_t>(take));
            filled += take;
            if (take < size) buffer_append(buf, view.data() + take, size - take);
        }
    } catch (py::error_already_set &) {
        // Nothing pulled may be lost: what this read gathered goes back into the buffer, which
        // is empty here (a chunk's tail is kept only once the read is complete).
        if (raw != nullptr) {
            if (PyByteArray_Resize(buf.ptr(), filled) == 0)
                std::memcpy(PyByteArray_AS_STRING(buf.ptr()), PyBytes_AS_STRING(raw), static_cast<size_t>(filled));
            else
                PyErr_Clear();
            Py_DECREF(raw);
        }
        throw;
    }
    if (filled != capacity) glue::resize_new_bytes(raw, filled);
    return py::reinterpret_steal<py::bytes>(raw);
}

py::bytes reader_read(py::handle self, py::object n) {
    const py::int_ count = kelvora::args::to_int(n, "n");
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(count.ptr(), &overflow);
    if (value == -1 && overflow == 0 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow < 0 || (overflow == 0 && value < 0)) return read_all(self);
    // No stream holds more bytes than a size can count, so a larger request reads to the end.
    if (overflow > 0 || value > PY_SSIZE_T_MAX) return read_n(self, PY_SSIZE_T_MAX);
    return read_n(self, static_cast<Py_ssize_t>(value));
}

py::object reader_readall(py::handle self) { return get_field(self, state().read_name)(-1); }

py::object reader_readinto(py::handle self, py::object b) {
    py::object data = get_field(self, state().read_name)(py::len(b));
    const Py_ssize_t count = py::len(data);
    py::slice front{py::none(), py::int_(count), py::none()};
    if (PyObject_SetItem(b.ptr(), front.ptr(), data.ptr()) != 0) throw py::error_already_set();
    return py::int_(count);
}

// _StreamReader(chunks), through glue::make_class's C-API __init__.
PyObject *reader_init_entry(PyObject *self, PyObject *args, PyObject *kwargs) {
    static const char *keywords[] = {"chunks", nullptr};
    PyObject *chunks = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:__init__", const_cast<char **>(keywords), &chunks))
        return nullptr;
    try {
        reader_init(self, py::reinterpret_borrow<py::object>(chunks));
    } catch (py::error_already_set &e) {
        e.restore();
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyMethodDef reader_init_def =
    glue::init_method(&reader_init_entry, "__init__($self, /, chunks)\n--\n\nWrap an iterator of byte chunks.");

// ---- checking a batch before conversion ------------------------------------------------

[[noreturn]] void raise_invalid(const std::string &message) {
    PyErr_SetString(state().arrow_invalid.ptr(), message.c_str());
    throw py::error_already_set();
}

std::int64_t as_int64(py::handle v) {
    const long long r = PyLong_AsLongLong(v.ptr());
    if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
    return r;
}

// The bytes of one pyarrow buffer, viewed without a copy; None (no buffer) is empty.
struct ArrowBufferView : glue::BufferView {
    explicit ArrowBufferView(py::handle buffer) {
        if (!buffer.is_none() && !try_acquire(buffer)) throw py::error_already_set();
    }
};

// Checks the offsets of `array` (its own slice: `offset` and `length`) against `limit`, the
// number of bytes or child values they index.
template <class Offset>
void check_offsets(py::handle offsets_buffer, std::int64_t offset, std::int64_t length, std::int64_t limit,
                   const char *indexed, const std::string &column) {
    ArrowBufferView offsets(offsets_buffer);
    const std::int64_t needed = (offset + length + 1) * static_cast<std::int64_t>(sizeof(Offset));
    if (offsets.size() < needed)
        raise_invalid("Column '" + column + "': offsets buffer of a variable-length array holds " +
                      std::to_string(offsets.size()) + " bytes, " + std::to_string(needed) + " needed");
    const char *start = offsets.data() + offset * static_cast<std::int64_t>(sizeof(Offset));
    // A stream may place a buffer at any byte; such offsets are checked from an aligned copy.
    std::vector<Offset> aligned;
    if (reinterpret_cast<std::uintptr_t>(start) % alignof(Offset) != 0) {
        aligned.resize(static_cast<size_t>(length + 1));
        std::memcpy(aligned.data(), start, aligned.size() * sizeof(Offset));
        start = reinterpret_cast<const char *>(aligned.data());
    }
    const auto bad = kelvora::arrow_offsets::check(reinterpret_cast<const Offset *>(start), length, limit);
    if (!bad) return;
    std::string what = "Column '" + column + "': offset " + std::to_string(bad->index) +
                       " of a variable-length array is " + std::to_string(bad->value);
    switch (bad->kind) {
    case kelvora::arrow_offsets::Violation::Negative: what += ", below zero"; break;
    case kelvora::arrow_offsets::Violation::Decreasing: what += ", below the offset before it"; break;
    case kelvora::arrow_offsets::Violation::PastEnd:
        what += ", past the end of its " + std::string(indexed) + " (" + std::to_string(limit) + ")";
        break;
    }
    raise_invalid(what);
}

void check_array(py::handle array, const std::string &column) {
    State &st = state();
    py::object type = array.attr("type");
    const std::int64_t id = as_int64(type.attr("id"));
    const Check check = id >= 0 && id < static_cast<std::int64_t>(st.checks.size()) ? st.checks[static_cast<size_t>(id)]
                                                                                       : Check::Full;
    switch (check) {
    case Check::Leaf: return;
    case Check::Full: array.attr("validate")("full"_a = true); return;
    case Check::FixedList: check_array(array.attr("values"), column); return;
    case Check::Dictionary: check_array(array.attr("dictionary"), column); return;
    case Check::Struct: {
        const std::int64_t fields = as_int64(type.attr("num_fields"));
        py::object field = array.attr("field");
        for (std::int64_t i = 0; i < fields; ++i) check_array(field(i), column);
        return;
    }
    default: break;
    }
    const std::int64_t length = static_cast<std::int64_t>(py::len(array));
    const std::int64_t offset = as_int64(array.attr("offset"));
    if (check == Check::Binary32 || check == Check::Binary64) {
        if (length == 0) return;
        py::list buffers = array.attr("buffers")();
        const std::int64_t data_size = ArrowBufferView(buffers[2]).size();
        if (check == Check::Binary32)
            check_offsets<std::int32_t>(buffers[1], offset, length, data_size, "data", column);
        else
            check_offsets<std::int64_t>(buffers[1], offset, length, data_size, "data", column);
        return;
    }
    // Lists: the offsets index the child's values, which are checked in turn.
    py::object values = array.attr("values");
    if (length > 0) {
        py::list buffers = array.attr("buffers")();
        const auto count = static_cast<std::int64_t>(py::len(values));
        if (check == Check::List32)
            check_offsets<std::int32_t>(buffers[1], offset, length, count, "values", column);
        else
            check_offsets<std::int64_t>(buffers[1], offset, length, count, "values", column);
    }
    check_array(values, column);
}

// The reader takes a batch's buffers as the stream states them. Structural sizes (buffers
// long enough for the stated lengths, first and last offsets) are pyarrow's cheap
// validation; every offset in between is checked here, since one bad middle offset is enough
// to make the conversion read outside the batch.
void check_batch(py::handle batch) {
    batch.attr("validate")();
    py::list names = batch.attr("schema").attr("names");
    py::object column = batch.attr("column");
    const auto count = static_cast<Py_ssize_t>(py::len(names));
    for (Py_ssize_t i = 0; i < count; ++i) check_array(column(i), py::str(names[i]).cast<std::string>());
}

// ---- stream_decode ------------------------------------------------------------------------

py::tuple stream_decode(py::object http, py::object api_path, py::object body) {
    kelvora::args::require_str(api_path, "api_path");
    kelvora::args::require_dict(body, "body");
    State &st = state();

    py::list frames;
    py::object schema = py::none();

    // A scope that swallows the error keeps what was decoded before it.
    glue::with_block(http.attr("stream_post_iter")(api_path, body), [&](py::handle chunks) {
        py::object reader = st.open_stream(st.reader_cls(chunks));
        schema = reader.attr("schema");
        py::object read_next = reader.attr("read_next_batch");
        for (;;) {
            PyObject *batch = PyObject_CallNoArgs(read_next.ptr());
            if (batch == nullptr) {
                if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
                    PyErr_Clear();
                    break;
                }
                throw py::error_already_set();
            }
            auto owned = py::reinterpret_steal<py::object>(batch);
            if (owned.is_none()) break;
            check_batch(owned);
            frames.append(owned.attr("to_pandas")());
        }
    });
    return py::make_tuple(frames, schema);
}

} // namespace

KELVORA_MODULE(_download, "kelvora._download", m) {
    py::module_ io = py::module_::import("io");
    m.attr("io") = io;
    glue::from_import_into(m, "collections.abc", {"Iterator"});
    glue::from_import_into(m, "typing", {"Any"});
    m.attr("pd") = py::module_::import("pandas");
    m.attr("pa") = py::module_::import("pyarrow");
    py::module_ ipc = py::module_::import("pyarrow.ipc");
    m.attr("ipc") = ipc;
    glue::from_import_into(m, "kelvora._http", {"HttpClient"});

    py::object cls = glue::make_class(m, "_StreamReader", py::make_tuple(io.attr("RawIOBase")),
                                      "Forward-only readable byte stream over an iterator of byte chunks.",
                                      reader_init_def);
    glue::def_method(cls, "_pull_one", &pull_one, "Take the next chunk into the buffer; False at the end.");
    glue::def_method(cls, "read", &reader_read, py::arg("n") = -1, "Read up to n bytes (all that is left when n < 0).");
    glue::def_method(cls, "readall", &reader_readall);
    glue::def_method(cls, "readinto", &reader_readinto, py::arg("b"));
    glue::def_method(cls, "readable", [](py::handle) { return true; });
    glue::def_method(cls, "writable", [](py::handle) { return false; });
    glue::def_method(cls, "seekable", [](py::handle) { return false; });

    State &st = state();
    st.reader_cls = cls;
    st.open_stream = ipc.attr("open_stream");
    st.raw_init = io.attr("RawIOBase").attr("__init__");
    py::object lib = py::module_::import("pyarrow.lib");
    st.arrow_invalid = lib.attr("ArrowInvalid");
    // Ids come from the installed pyarrow; a type it does not know gets full validation.
    auto set = [&](Check check, std::initializer_list<const char *> names) {
        for (const char *name : names) {
            py::object id = py::getattr(lib, (std::string("Type_") + name).c_str(), py::none());
            if (id.is_none()) continue;
            const std::int64_t value = as_int64(id);
            if (value >= 0 && value < static_cast<std::int64_t>(st.checks.size())) st.checks[static_cast<size_t>(value)] = check;
        }
    };
    set(Check::Leaf, {"NA", "BOOL", "INT8", "INT16", "INT32", "INT64", "UINT8", "UINT16", "UINT32", "UINT64",
                      "HALF_FLOAT", "FLOAT", "DOUBLE", "DECIMAL32", "DECIMAL64", "DECIMAL128", "DECIMAL256",
                      "DATE32", "DATE64", "TIME32", "TIME64", "TIMESTAMP", "DURATION", "INTERVAL_MONTHS",
                      "INTERVAL_DAY_TIME", "INTERVAL_MONTH_DAY_NANO", "FIXED_SIZE_BINARY"});
    set(Check::Binary32, {"STRING", "BINARY"});
    set(Check::Binary64, {"LARGE_STRING", "LARGE_BINARY"});
    set(Check::List32, {"LIST", "MAP"});
    set(Check::List64, {"LARGE_LIST"});
    set(Check::FixedList, {"FIXED_SIZE_LIST"});
    set(Check::Struct, {"STRUCT"});
    set(Check::Dictionary, {"DICTIONARY"});

    m.def("stream_decode", &stream_decode, py::arg("http"), py::arg("api_path"), py::arg("body"),
          "POST body to api_path through http.stream_post_iter and decode the Arrow IPC answer.\n\n"
          "Returns (frames, schema): one DataFrame per record batch in stream order, and the stream's\n"
          "schema (None if it was never read).");
}
