// kelvora.backtest._parcel, staging folders: whether one can stage beside the store, marking
// the ones this package makes, and removing the ones whose call is gone without ever following
// a link or entering another file system.
#include "parcel_staging.hpp"

#include "parcel.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <map>
#include <utility>
#include <vector>

namespace kelvora::parcel::staging {

namespace {

constexpr int dir_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

std::optional<Identity> identity(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        return std::nullopt;
    }
    Identity id;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.mode = st.st_mode;
#if defined(__linux__) && defined(STATX_MNT_ID)
    struct statx sx;
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &sx) == 0 && (sx.stx_mask & STATX_MNT_ID) != 0) {
        id.mount = sx.stx_mnt_id;
        id.has_mount = true;
    }
#endif
    return id;
}

// Whether `inner` lies on the same mounted file system as `outer`: not a mount point, nor
// anything below one.
bool same_mount(const Identity &inner, const Identity &outer) {
    return inner.dev == outer.dev && (!inner.has_mount || !outer.has_mount || inner.mount == outer.mount);
}

// The staging folders that calls of this process are filling or clearing. A lock belongs to
// an open file, so between processes and between two opens in one process the marker's lock
// decides; on NFS, where Linux emulates flock with locks of the whole process, a second
// thread of the maker could take it, and this record is what keeps it away.
using Key = std::pair<dev_t, ino_t>;

std::mutex &record_mutex() {
    static std::mutex mutex;
    return mutex;
}

// How many calls of this process have each folder in hand.
std::map<Key, int> &record() {
    static std::map<Key, int> keys;
    return keys;
}

// A maker's entry: its folder is new, yet a thread clearing the same place may have looked at
// it a moment earlier, so the entry counts rather than refuses.
void hold(const Identity &id) {
    std::lock_guard<std::mutex> guard(record_mutex());
    ++record()[{id.dev, id.ino}];
}

// A clearing call's entry, made only when no call of this process has the folder in hand.
bool claim(const Identity &id) {
    std::lock_guard<std::mutex> guard(record_mutex());
    return record().try_emplace({id.dev, id.ino}, 1).second;
}

void leave(const Identity &id) noexcept {
    std::lock_guard<std::mutex> guard(record_mutex());
    auto entry = record().find({id.dev, id.ino});
    if (entry != record().end() && --entry->second == 0) {
        record().erase(entry);
    }
}

// Every name in the folder open as `dir`, but "." and "..".
std::optional<std::vector<std::string>> list_names(int dir) {
    int copy = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        return std::nullopt;
    }
    DIR *stream = ::fdopendir(copy);
    if (stream == nullptr) {
        ::close(copy);
        return std::nullopt;
    }
    ::rewinddir(stream); // the copy shares its read position with `dir`
    std::vector<std::string> names;
    int error = 0;
    for (;;) {
        errno = 0;
        const dirent *entry = ::readdir(stream);
        if (entry == nullptr) {
            error = errno;
            break;
        }
        std::string_view name(entry->d_name);
        if (name != "." && name != "..") {
            names.emplace_back(name);
        }
    }
    ::closedir(stream);
    if (error != 0) {
        return std::nullopt;
    }
    return names;
}

// Removes everything in the folder open as `dir` but the entry `keep` (when given). Links and
// files are unlinked, never followed; a folder is entered only when it lies on `top`'s mount,
// so a file system mounted below stays whole. Returns whether the folder is now empty but
// for `keep`.
bool empty_folder(int dir, const Identity &top, const char *keep) {
    std::optional<std::vector<std::string>> names = list_names(dir);
    if (!names) {
        return false;
    }
    bool emptied = true;
    for (const std::string &name : *names) {
        if (keep != nullptr && name == keep) {
            continue;
        }
        struct stat st;
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            emptied = emptied && errno == ENOENT;
            continue;
        }
        if (!S_ISDIR(st.st_mode)) {
            emptied = (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) && emptied;
            continue;
        }
        if (st.st_dev != top.dev) {
            emptied = false;
            continue;
        }
        Fd sub(::openat(dir, name.c_str(), dir_flags));
        std::optional<Identity> id = sub ? identity(sub.get()) : std::nullopt;
        if (!id || id->ino != st.st_ino || !same_mount(*id, top) || !empty_folder(sub.get(), top, nullptr)) {
            emptied = false;
            continue;
        }
        sub.reset();
        emptied = (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) && emptied;
    }
    return emptied;
}

// Whether `name` in `parent` still is the folder `id`.
bool still_there(int parent, const char *name, const Identity &id) {
    struct stat st;
    return ::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == id.dev && st.st_ino == id.ino;
}

// Removes the staging folder `name` of `parent`, open as `dir`: its content first, then the
// marker, then the folder. Whatever cannot go keeps the marker beside it, so that a later
// call can finish the work.
void remove_folder(int parent, const char *name, int dir, const Identity &id) {
    if (!empty_folder(dir, id, marker_name)) {
        return;
    }
    if (::unlinkat(dir, marker_name, 0) != 0 && errno != ENOENT) {
        return;
    }
    if (still_there(parent, name, id)) {
        ::unlinkat(parent, name, AT_REMOVEDIR);
    }
}

// Removes `name` of `parent` if it is a staging folder whose call is gone: a real folder on
// the file system of `where` (the folder that holds it), which no call of this process has in
// hand, holding the marker as a regular file whose lock can be taken at once. The lock is
// held until the folder is gone, so no other call clears it meanwhile.
void clear_if_abandoned(int parent, const Identity &where, const std::string &name) {
    Fd dir(::openat(parent, name.c_str(), dir_flags)); // fails on a link and on anything but a folder
    if (!dir) {
        return;
    }
    std::optional<Identity> id = identity(dir.get());
    if (!id || !S_ISDIR(id->mode) || !same_mount(*id, where)) {
        return;
    }
    if (!claim(*id)) {
        return;
    }
    struct stat seen;
    if (::fstatat(dir.get(), marker_name, &seen, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(seen.st_mode)) {
        // Opened without blocking and checked again: what lies there may have changed since.
        Fd marker(::openat(dir.get(), marker_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat st;
        if (marker && ::fstat(marker.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == seen.st_dev &&
            st.st_ino == seen.st_ino && ::flock(marker.get(), LOCK_EX | LOCK_NB) == 0 &&
            still_there(parent, name.c_str(), *id)) {
            remove_folder(parent, name.c_str(), dir.get(), *id);
        }
    }
    leave(*id);
}

} // namespace

bool on_one_mount(const std::string &from, const std::string &to) noexcept {
    // Looked at as stat looks at a path: search permission on the way is all it takes, the
    // folder itself need not be readable.
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#ifdef O_PATH
    flags |= O_PATH;
#endif
    Fd a(::open(from.c_str(), flags));
    Fd b(::open(to.c_str(), flags));
    if (!a || !b) {
        return false;
    }
    std::optional<Identity> x = identity(a.get());
    std::optional<Identity> y = identity(b.get());
    return x && y && x->dev == y->dev && x->has_mount && y->has_mount && x->mount == y->mount;
}

Held::Held(const std::string &parent, const std::string &name) : name_(name) {
    std::string failed = parent;
    int code = take(parent, failed);
    if (code == 0) {
        return;
    }
    if (dir_) {
        remove();
    } else if (parent_) {
        ::unlinkat(parent_.get(), name_.c_str(), AT_REMOVEDIR);
    }
    errno = code;
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, failed.c_str());
    throw py::error_already_set();
}

// Opens the folder, records it, and puts the locked marker in it: made under another name and
// locked before it takes the marker's name, so that no other call can ever find it unlocked.
// Returns 0, or the error and in `failed` the path it concerns.
int Held::take(const std::string &parent, std::string &failed) {
    parent_ = Fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent_) {
        return errno;
    }
    failed = parent + "/" + name_;
    dir_ = Fd(::openat(parent_.get(), name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir_) {
        return errno;
    }
    std::optional<Identity> id = identity(dir_.get());
    if (!id) {
        return errno;
    }
    id_ = *id;
    hold(id_);
    recorded_ = true;
    std::string unlocked = std::string(marker_name) + ".new";
    Fd lock(::openat(dir_.get(), unlocked.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lock) {
        failed += "/" + unlocked;
        return errno;
    }
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
        if (::renameat(dir_.get(), unlocked.c_str(), dir_.get(), marker_name) != 0) {
            int code = errno;
            ::unlinkat(dir_.get(), unlocked.c_str(), 0);
            failed += "/" + unlocked;
            return code;
        }
        marker_ = std::move(lock);
    } else {
        // A file system without locks: the folder stays unmarked, and only this call removes it.
        ::unlinkat(dir_.get(), unlocked.c_str(), 0);
    }
    if (::mkdirat(dir_.get(), members_name, 0700) != 0) {
        failed += std::string("/") + members_name;
        return errno;
    }
    return 0;
}

Held::~Held() { remove(); }

void Held::remove() noexcept {
    if (dir_) {
        remove_folder(parent_.get(), name_.c_str(), dir_.get(), id_);
    }
    dir_.reset();
    parent_.reset();
    marker_.reset(); // the lock goes once the folder has
    if (recorded_) {
        leave(id_);
        recorded_ = false;
    }
}

void clear_abandoned(const std::string &folder, const std::unordered_set<std::string> &spare) noexcept {
    try {
        Fd parent(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!parent) {
            return;
        }
        std::optional<Identity> where = identity(parent.get());
        std::optional<std::vector<std::string>> names = list_names(parent.get());
        if (!where || !names) {
            return;
        }
        for (const std::string &name : *names) {
            if (name.starts_with(prefix) && !spare.contains(name)) {
                clear_if_abandoned(parent.get(), *where, name);
            }
        }
    } catch (...) {
        // Out of memory while listing: the folders stay for a later call.
    }
}

} // namespace kelvora::parcel::staging
