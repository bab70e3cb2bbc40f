// kelvora.backtest._parcel, staging folders: whether one can stage beside the store, the
// marker that tells a staging folder this package made from anything else, and the removal of
// the ones whose call is gone.
//
// The call that makes a staging folder puts the marker file in it and holds an exclusive
// flock on it until the folder is gone. The kernel drops the lock when the process dies, in
// whatever pid namespace or on whatever host it ran (where the file system shares locks), so
// a marker whose lock can be taken at once belongs to a call that no longer runs. Folders
// without the marker are never removed, whatever their names.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

namespace kelvora::parcel::staging {

// mkdtemp's prefix for a staging folder, followed by the maker's pid and a dash; only names
// that start with it are looked at when clearing.
inline constexpr std::string_view prefix = ".unpack-";
// In a staging folder: the locked marker, and the folder the members are written into (so
// that no member name can meet the marker's).
inline constexpr const char *marker_name = "kelvora-staging.lock";
inline constexpr const char *members_name = "members";

// An open file descriptor, closed when it goes.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd &&other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Fd &operator=(Fd &&other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.fd_;
            other.fd_ = -1;
        }
        return *this;
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset() noexcept {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

private:
    int fd_ = -1;
};

// What tells a folder apart: its file system, its inode, and where the system reports it,
// its mount (a bind mount of the same file system has the same device).
struct Identity {
    dev_t dev = 0;
    ino_t ino = 0;
    mode_t mode = 0;
    std::uint64_t mount = 0;
    bool has_mount = false;
};

// A staging folder that this call made, marked and holds. Made with the GIL held (a failure
// raises the file system's OSError); remove() and the destructor only make system calls and
// may run without it.
class Held {
public:
    // Takes over the empty folder `name` in `parent` (both as the file system spells them),
    // just made by mkdtemp. On failure the folder is removed again before the error is raised.
    Held(const std::string &parent, const std::string &name);
    ~Held();
    Held(const Held &) = delete;
    Held &operator=(const Held &) = delete;

    // The folder with everything in it, on its own file system and never through a link;
    // the marker goes last, and the lock with it. Errors are passed over: what is left keeps
    // its marker (when it had one), and a later call that unpacks removes it.
    void remove() noexcept;

private:
    int take(const std::string &parent, std::string &failed);

    Fd parent_;
    Fd dir_;
    Fd marker_; // none where the file system refused the lock: the folder is left unmarked
    std::string name_;
    Identity id_;
    bool recorded_ = false;
};

// Whether files in the folder `from` can be renamed into the folder `to` (both as the file
// system spells them, links followed): only when the system reports both on one mount. A bind
// mount of the same file system shows the same device, yet a rename across it fails, so the
// device alone does not tell; where either mount is not reported, or a folder cannot be
// looked at, the answer is no. Makes only system calls.
bool on_one_mount(const std::string &from, const std::string &to) noexcept;

// Removes the abandoned staging folders directly in `folder` (as the file system spells it),
// sparing the names in `spare`. Housekeeping: every error is passed over. Makes only system
// calls; may run without the GIL.
void clear_abandoned(const std::string &folder, const std::unordered_set<std::string> &spare) noexcept;

} // namespace kelvora::parcel::staging
