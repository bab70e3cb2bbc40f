// kelvora.backtest._parcel, unpacking and flattening.
//
// `_extract_zip` checks every member path against the store folder before anything is
// written, writes every member into a staging folder, and moves them into the store only
// when all of them are there, so a failure leaves the store as it was. Staging folders that
// a killed call left behind are removed by the next call that unpacks. `flatten_single_subdir`
// lifts the content of a single nested folder into the store.
#include "parcel.hpp"
#include "parcel_staging.hpp"

#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace kelvora::parcel {

namespace {

// The name a member is written under, relative to the folder it is unpacked into, formed as
// zipfile's extraction forms it: the platform's separators, no drive, and no empty, "." or
// ".." component.
py::object written_name(py::handle member) {
    py::object os_path = py::module_::import("os").attr("path");
    py::object sep = os_path.attr("sep");
    py::object name = member.attr("replace")("/", sep);
    py::object altsep = os_path.attr("altsep");
    if (!altsep.is_none()) {
        name = name.attr("replace")(altsep, sep);
    }
    name = os_path.attr("splitdrive")(name)[py::int_(1)];
    py::object curdir = os_path.attr("curdir");
    py::object pardir = os_path.attr("pardir");
    py::list kept;
    for (py::handle part : name.attr("split")(sep)) {
        if (glue::truthy(part) && !glue::compare(part, Py_EQ, curdir) && !glue::compare(part, Py_EQ, pardir)) {
            kept.append(part);
        }
    }
    return sep.attr("join")(kept);
}

// The ancestor test compares whole path components: a sibling folder whose name merely
// starts with the store's name is outside.
bool within(py::handle target, py::handle root) {
    if (glue::compare(target, Py_EQ, root)) {
        return true;
    }
    return glue::contains(target.attr("parents"), root);
}

[[noreturn]] void raise_os_error(PyObject *type, int code, py::handle path) {
    errno = code;
    PyErr_SetFromErrnoWithFilenameObject(type, py::str(path).ptr());
    throw py::error_already_set();
}

struct Member {
    py::object info;
    py::object written; // the name relative to a folder that extraction writes it under
    py::object target;  // where it goes in the store, resolved
    bool is_dir;
};

// Every name is checked before anything is written, so a refused archive leaves the store
// folder as it was. Resolving follows symbolic links that already exist in the store. A ".."
// can climb back out of a link that points elsewhere ("link/../store/x" resolves inside the
// store) while extraction drops it and writes through the link, so the name as listed and the
// place written are both checked, and the member goes to the place checked.
std::vector<Member> checked_members(py::handle zf, py::handle root) {
    std::vector<Member> members;
    for (py::handle info : zf.attr("infolist")()) {
        py::object name = info.attr("filename");
        py::object written = written_name(name);
        py::object target = join(root, written).attr("resolve")();
        if (!within(join(root, name).attr("resolve")(), root) || !within(target, root)) {
            raise_plain(glue::global("ZelvikError"), concat("回测基准数据包含非法路径条目: ", name));
        }
        members.push_back({py::reinterpret_borrow<py::object>(info), written, target,
                           glue::truthy(info.attr("is_dir")())});
    }
    return members;
}

// A folder of the store where the archive has a file, or a file where the archive needs a
// folder, would stop the moves halfway; so would two members that disagree in the same way.
// All of them are refused before anything is unpacked, with the error that writing the member
// would have met.
void refuse_clashes(py::handle root, const std::vector<Member> &members) {
    py::object os_path = py::module_::import("os").attr("path");
    py::object exists = os_path.attr("exists");
    py::object isdir = os_path.attr("isdir");
    py::dict planned; // path -> True for a folder, False for a file
    auto planned_kind = [&](const py::str &key) -> PyObject * {
        PyObject *kind = PyDict_GetItemWithError(planned.ptr(), key.ptr());
        if (kind == nullptr && PyErr_Occurred()) {
            throw py::error_already_set();
        }
        return kind;
    };
    auto need_folder = [&](py::handle path, PyObject *error, int code) {
        py::str key(path);
        PyObject *kind = planned_kind(key);
        if (kind == nullptr) {
            if (glue::truthy(exists(key)) && !glue::truthy(isdir(key))) {
                raise_os_error(error, code, key);
            }
            planned[key] = true;
        } else if (kind == Py_False) {
            raise_os_error(error, code, key);
        }
    };
    need_folder(root, PyExc_NotADirectoryError, ENOTDIR);
    for (const Member &m : members) {
        // Targets are resolved, so every folder above one is a real folder or not there yet.
        if (!glue::compare(m.target, Py_EQ, root)) {
            std::vector<py::object> above;
            for (py::handle p : m.target.attr("parents")) {
                if (glue::compare(p, Py_EQ, root)) {
                    break;
                }
                above.push_back(py::reinterpret_borrow<py::object>(p));
            }
            for (auto it = above.rbegin(); it != above.rend(); ++it) {
                need_folder(*it, PyExc_NotADirectoryError, ENOTDIR);
            }
        }
        if (m.is_dir) {
            need_folder(m.target, PyExc_FileExistsError, EEXIST);
            continue;
        }
        py::str key(m.target);
        PyObject *kind = planned_kind(key);
        if (kind == Py_True || (kind == nullptr && glue::truthy(isdir(key)))) {
            raise_os_error(PyExc_IsADirectoryError, EISDIR, key);
        }
        planned[key] = false;
    }
}

// ---------------------------------------------------------------------------------------
// Staging folders.
//
// A staging folder is named ".unpack-<pid>-XXXXXXXX" (mkdtemp's eight random characters) and
// holds the locked marker and the members (parcel_staging.cpp). A call that is killed while it
// stages leaves its folder, up to a whole package; the next call that unpacks into the same
// place removes it, since its marker's lock went with the process.

// The first component of every member's written name, as the file system spells it: what the
// archive puts directly into the store.
std::unordered_set<std::string> top_level_names(const std::vector<Member> &members) {
    py::module_ os = py::module_::import("os");
    py::object sep = os.attr("path").attr("sep");
    py::object fsencode = os.attr("fsencode");
    std::unordered_set<std::string> names;
    for (const Member &m : members) {
        names.insert(fsencode(m.written.attr("split")(sep, 1)[py::int_(0)]).cast<std::string>());
    }
    return names;
}

std::string fs_path(py::handle path) {
    return py::module_::import("os").attr("fsencode")(path).cast<std::string>();
}

// Where the members wait until every one of them has been written. The moves into the store
// must be renames within one mount: the temp folder beside the store when the system reports
// both on the same mount, else a hidden folder inside the store (a store or temp folder that
// is a mount of its own, a bind mount of the same disk or a container volume among them, a
// system that reports no mounts), and there too when the temp folder cannot be made.
struct Staging {
    py::object members;   // the folder the members are written into
    py::object made_temp; // the temp folder when this call created it, else None
    std::unique_ptr<staging::Held> held;

    explicit Staging(py::handle root) : made_temp(py::none()) { make(root); }

    void make(py::handle root) {
        py::object mkdtemp = py::module_::import("tempfile").attr("mkdtemp");
        py::str prefix(std::string(staging::prefix) + std::to_string(::getpid()) + "-");
        py::object temp = join(root.attr("parent"), glue::global("_TEMP_DIR_NAME"));
        try {
            bool had_temp = glue::truthy(temp.attr("exists")());
            temp.attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
            if (!had_temp) {
                made_temp = temp;
            }
            auto existing = py::reinterpret_borrow<py::object>(root);
            while (!glue::truthy(existing.attr("exists")())) {
                existing = existing.attr("parent");
            }
            if (staging::on_one_mount(fs_path(temp), fs_path(existing))) {
                use(mkdtemp("prefix"_a = prefix, "dir"_a = py::str(temp)));
                return;
            }
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_OSError)) {
                throw;
            }
        }
        drop_temp();
        root.attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
        use(mkdtemp("prefix"_a = prefix, "dir"_a = py::str(root)));
    }

    void use(const py::object &made) {
        py::object os_path = py::module_::import("os").attr("path");
        held = std::make_unique<staging::Held>(fs_path(os_path.attr("dirname")(made)),
                                               fs_path(os_path.attr("basename")(made)));
        members = os_path.attr("join")(made, staging::members_name);
    }

    void drop_temp() noexcept {
        if (made_temp.is_none()) {
            return;
        }
        try {
            made_temp.attr("rmdir")();
        } catch (py::error_already_set &) {
            // Not empty (another caller's part file arrived meanwhile): it stays.
        }
        made_temp = py::none();
    }

    // Whatever the file system refuses to remove keeps its marker, and the next call that
    // unpacks removes it.
    void remove() noexcept {
        {
            py::gil_scoped_release released;
            held.reset();
        }
        drop_temp();
    }
};

// One read of the member: zipfile checks its CRC as the end is read, so damage shows here,
// while only the staging copy has been written.
void copy_member(py::handle zf, py::handle info, py::handle path) {
    static constexpr Py_ssize_t chunk_size = 1 << 20;
    py::object open = py::module_::import("io").attr("open");
    glue::with_block(zf.attr("open")(info), [&](py::handle source) {
        glue::with_block(open(path, "wb"), [&](py::handle target) {
            py::object read = source.attr("read");
            py::object write = target.attr("write");
            py::int_ chunk(chunk_size);
            for (;;) {
                py::object data = glue::steal(PyObject_CallOneArg(read.ptr(), chunk.ptr()));
                Py_ssize_t n = PyObject_Length(data.ptr());
                if (n < 0) {
                    throw py::error_already_set();
                }
                if (n == 0) {
                    break;
                }
                glue::steal(PyObject_CallOneArg(write.ptr(), data.ptr()));
            }
        });
    });
}

// Every member into the staging folder, in archive order. Returns each file member's staged
// path (None for a folder).
std::vector<py::object> stage_members(py::handle zf, py::handle folder, const std::vector<Member> &members) {
    py::module_ os = py::module_::import("os");
    py::object os_path = os.attr("path");
    py::object makedirs = os.attr("makedirs");
    std::vector<py::object> staged(members.size());
    for (std::size_t i = 0; i < members.size(); ++i) {
        const Member &m = members[i];
        py::object path = os_path.attr("join")(folder, m.written);
        if (m.is_dir) {
            makedirs(path, "exist_ok"_a = true);
            continue;
        }
        makedirs(os_path.attr("dirname")(path), "exist_ok"_a = true);
        copy_member(zf, m.info, path);
        staged[i] = path;
    }
    return staged;
}

// A name listed twice was written twice, the later copy winning; it moves once, in the later
// member's turn, as extracting in archive order would have left it.
std::vector<bool> members_to_move(const std::vector<Member> &members) {
    std::vector<bool> moves(members.size(), false);
    py::set seen;
    for (std::size_t i = members.size(); i-- > 0;) {
        if (!members[i].is_dir && !seen.contains(members[i].written)) {
            if (PySet_Add(seen.ptr(), members[i].written.ptr()) != 0) throw py::error_already_set();
            moves[i] = true;
        }
    }
    return moves;
}

// Each staged file into the store by a rename that replaces the older copy whole; folders are
// made in archive order.
void move_into_store(const std::vector<Member> &members, const std::vector<py::object> &staged) {
    py::module_ os = py::module_::import("os");
    py::object makedirs = os.attr("makedirs");
    py::object replace = os.attr("replace");
    std::vector<bool> moves = members_to_move(members);
    for (std::size_t i = 0; i < members.size(); ++i) {
        const Member &m = members[i];
        if (m.is_dir) {
            makedirs(m.target, "exist_ok"_a = true);
        } else if (moves[i]) {
            makedirs(m.target.attr("parent"), "exist_ok"_a = true);
            replace(staged[i], m.target);
        }
    }
}

// Every member is written into the staging folder first; only when all of them are there do
// they move into the store. A damaged member, a full disk or an interruption leaves the store
// as it was. Abandoned staging folders are cleared first, in both places staging may use,
// so that the disk holds at most one staged copy of the package; a name that the archive
// itself puts into the store is never taken for one.
void unpack_staged(py::handle zf, py::handle root, const std::vector<Member> &members) {
    std::unordered_set<std::string> spare = top_level_names(members);
    std::string temp = fs_path(join(root.attr("parent"), glue::global("_TEMP_DIR_NAME")));
    std::string store = fs_path(root);
    {
        py::gil_scoped_release released;
        staging::clear_abandoned(temp, spare);
        staging::clear_abandoned(store, spare);
    }
    Staging staging(root);
    try {
        move_into_store(members, stage_members(zf, staging.members, members));
    } catch (...) {
        staging.remove();
        throw;
    }
    staging.remove();
}

} // namespace

void extract_zip(const py::object &archive, const py::object &store_dir) {
    // The store is resolved once, and every member is both checked and written below that one
    // folder. zipfile's own extraction writes under the store's text with ".." dropped, which
    // for a store spelled through a link and ".." is another folder than the one resolved.
    py::object root = store_dir.attr("resolve")();
    py::object zipfile = glue::global("zipfile");
    try {
        glue::with_block(zipfile.attr("ZipFile")(archive), [&](py::handle zf) {
            std::vector<Member> members = checked_members(zf, root);
            refuse_clashes(root, members);
            unpack_staged(zf, root, members);
        });
    } catch (py::error_already_set &e) {
        // A broken deflate stream surfaces as zlib's error or an early end of data rather
        // than as BadZipFile; it is the same damage.
        if (e.matches(zipfile.attr("BadZipFile")) || e.matches(py::module_::import("zlib").attr("error")) ||
            e.matches(PyExc_EOFError)) {
            raise_from(glue::global("ZelvikError"), py::str("回测基准数据包损坏,无法解压"), e.value(), false);
        }
        throw;
    }
}

void flatten_single_subdir(const py::object &store_dir) {
    py::list entries;
    for (py::handle item : store_dir.attr("iterdir")()) {
        if (!glue::truthy(item.attr("name").attr("startswith")("."))) {
            entries.append(item);
        }
    }
    if (entries.size() != 1) {
        return;
    }
    py::object nested = entries[0];
    if (!glue::truthy(nested.attr("is_dir")())) {
        return;
    }
    py::object marker = join(store_dir, py::str("metadata.pkl"));
    if (glue::truthy(marker.attr("exists")())) {
        return;
    }
    py::object move = glue::global("shutil").attr("move");
    for (py::handle item : nested.attr("iterdir")()) {
        py::object target = join(store_dir, item.attr("name"));
        move(py::str(item), py::str(target));
    }
    nested.attr("rmdir")();
}

} // namespace kelvora::parcel
