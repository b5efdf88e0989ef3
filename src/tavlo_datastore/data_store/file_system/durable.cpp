/*
 * POSIX helpers for durable file work: Python-style OSError texts, path splitting, directory
 * creation that can be rolled back, whole-file reads, and replace_durably. replace_durably writes
 * and fsyncs a temporary file, renames it over the target and then fsyncs the parent folder.
 * FileLock is an exclusive flock on a lock file that the holder unlinks on release, and
 * take_file_lock polls for it with growing delays. KeyLocks gives one async mutex per key and
 * counts leases, so an entry exists only while some lease for its key does.
 */
#include "tavlo_datastore/data_store/file_system/durable.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <utility>

#include "tavlo_core/exceptions.hpp"
#include "tavlo_datastore/data_store/file_system/file.hpp"
#include "tavlo_datastore/internal/python_text.hpp"

namespace tavlo_datastore::data_store::file_system {

// Python's OSError form: "[Errno 2] ", then the system's message, then the path quoted by py_repr.
std::string os_error_text(int err, const std::string& path) {
  return "[Errno " + std::to_string(err) + "] " + std::error_code(err, std::generic_category()).message() + ": " +
         internal::py_repr(path);
}

// ENOENT becomes FileNotFound so that a missing file can be told apart; every other errno becomes
// OSError.
void raise_os(int err, const std::string& path) {
  if (err == ENOENT) throw FileNotFound(os_error_text(err, path));
  throw tavlo_core::OSError(os_error_text(err, path));
}

// For example, "a/b/c" gives "a/b", "c" gives "." and "/c" gives "/".
std::string parent_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// A slash is added only when dir lacks one; an empty dir gives the name alone.
std::string join(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

// Creates dir and any missing parents, parents first, and records each folder made here in `made`,
// in creation order. An existing non-folder raises ENOTDIR, and a stat failure other than ENOENT
// is raised as it is.
void make_dirs(const std::string& dir, std::vector<std::string>& made) {
  struct stat st {};
  if (dir.empty() || ::stat(dir.c_str(), &st) == 0) {
    if (!dir.empty() && !S_ISDIR(st.st_mode)) raise_os(ENOTDIR, dir);
    return;
  }
  if (errno != ENOENT) raise_os(errno, dir);
  const std::string parent = parent_of(dir);
  // Recursion stops at the top of a relative or absolute path.
  if (parent != dir && parent != "." && parent != "/") make_dirs(parent, made);
  if (::mkdir(dir.c_str(), 0777) == 0) {
    made.push_back(dir);
    return;
  }
  // Made meanwhile by another call: a folder is as good as one made here.
  const int err = errno;
  if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
  raise_os(err, dir);
}

void make_dirs(const std::string& dir) {
  std::vector<std::string> made;
  make_dirs(dir, made);
}

// Removes the deepest folder first, the reverse of creation order. rmdir's result is ignored, so a
// folder that is no longer empty stays.
void remove_made_dirs(const std::vector<std::string>& made) {
  for (auto it = made.rbegin(); it != made.rend(); ++it) ::rmdir(it->c_str());
}

std::string read_whole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) raise_os(errno, path);
  // Read straight into the result, sized from the file (one byte more to see its end
  // in the same pass); a file that grows meanwhile is read to its new end.
  struct stat st {};
  // A failed fstat or an empty-looking file starts from a zero size and grows as needed.
  std::size_t expected = ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
  // A 100-byte file gets 101 bytes: the first read returns 100, and the next returns 0 with room
  // still left, so no resize happens.
  std::string out(expected + 1, '\0');
  std::size_t used = 0;
  while (true) {
    // Grows by doubling, by at least 64 KiB each time.
    if (used == out.size()) out.resize(out.size() + std::max<std::size_t>(out.size(), 65536));
    ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0) {
      // An interrupted read is retried.
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      raise_os(err, path);
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(used);
  return out;
}

void write_durable(const std::string& path, std::string_view data) {
  // Creates or truncates the file with mode 0644 (before umask), writes all of data despite short
  // or interrupted writes, then fsyncs. A failing close is raised as well.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) raise_os(errno, path);
  std::size_t written = 0;
  while (written < data.size()) {
    ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      raise_os(err, path);
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    raise_os(err, path);
  }
  if (::close(fd) != 0) raise_os(errno, path);
}

void rename_over(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) raise_os(errno, from);
}

void sync_dir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) raise_os(errno, dir);
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    raise_os(err, dir);
  }
  ::close(fd);
}

// On a failure before or during the rename, the temporary file is unlinked and the error rethrown,
// leaving the target untouched. The parent folder is synced after the rename so that the new name
// itself is flushed.
void replace_durably(const std::string& temp, const std::string& target, std::string_view data) {
  try {
    write_durable(temp, data);
    rename_over(temp, target);
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
  sync_dir(parent_of(target));
}

// ---- FileLock ---------------------------------------------------------------------

std::optional<FileLock> FileLock::try_take(std::string path) {
  // Loops until it holds a lock on the very file the path still names.
  while (true) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) raise_os(errno, path);
    int locked = 0;
    do {
      locked = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
      const int err = errno;
      ::close(fd);
      // The lock is held elsewhere, so the result is nullopt and the caller polls again.
      if (err == EWOULDBLOCK) return std::nullopt;
      // Where flock is unsupported, the lock file is removed and a FileLock holding no descriptor
      // is returned; its destructor does nothing.
      if (err == ENOLCK || err == EOPNOTSUPP) {
        ::unlink(path.c_str());
        return FileLock(std::move(path), -1);
      }
      raise_os(err, path);
    }
    struct stat held {};
    struct stat named {};
    // A releasing holder unlinks the path before closing, so a file opened just before that can be
    // locked after it has lost its name. Matching device and inode prove the locked file is still
    // the named one; otherwise the loop opens the path again.
    if (::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      return FileLock(std::move(path), fd);
    }
    ::close(fd);
  }
}

// The source is left with fd -1, so its destructor neither unlinks nor closes.
FileLock::FileLock(FileLock&& other) noexcept : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

// Unlinks while still holding the lock, then closes, which is why try_take compares inodes after
// locking.
FileLock::~FileLock() {
  if (fd_ < 0) return;
  ::unlink(path_.c_str());
  ::close(fd_);
}

// Runs try_take through asyncify and sleeps 1, 2, 4, 8, 16, 32 and then 50 ms between tries. It
// waits without limit.
tavlo_core::Task<FileLock> take_file_lock(std::function<std::optional<FileLock>()> try_take) {
  auto delay = std::chrono::milliseconds(1);
  for (;;) {
    std::optional<FileLock> held = co_await tavlo_core::asyncify(try_take);
    if (held) co_return std::move(*held);
    co_await tavlo_core::sleep_for(delay);
    delay = std::min(delay * 2, std::chrono::milliseconds(50));
  }
}

// ---- KeyLocks ---------------------------------------------------------------------

struct KeyLocks::Lease::Entry {
  tavlo_core::AsyncMutex mutex;
  // The number of leases for the key, those still waiting for the mutex included.
  std::size_t users = 0;
};

KeyLocks::Lease::Lease(std::shared_ptr<KeyLocks> locks, std::string key, std::shared_ptr<Entry> entry)
    : locks_(std::move(locks)), key_(std::move(key)), entry_(std::move(entry)) {}

KeyLocks::Lease::Lease(Lease&& other) noexcept
    : locks_(std::move(other.locks_)),
      key_(std::move(other.key_)),
      entry_(std::move(other.entry_)),
      guard_(std::move(other.guard_)) {
  // other.locks_ is null afterwards, so the moved-from lease gives back no count.
  other.locks_.reset();
}

KeyLocks::Lease& KeyLocks::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    // Releases whatever this lease held before it takes over other's.
    release();
    locks_ = std::move(other.locks_);
    other.locks_.reset();
    key_ = std::move(other.key_);
    entry_ = std::move(other.entry_);
    guard_ = std::move(other.guard_);
  }
  return *this;
}

void KeyLocks::Lease::release() noexcept {
  // Unlocks first, then drops the key's count. entry_ is reset last, so the mutex outlives the
  // unlock.
  guard_.unlock();
  if (locks_) {
    locks_->release(key_);
    locks_.reset();
  }
  entry_.reset();
}

// Built only behind a shared_ptr, which lock needs for shared_from_this.
std::shared_ptr<KeyLocks> KeyLocks::create() { return std::shared_ptr<KeyLocks>(new KeyLocks()); }

// One entry per key, created on first use; each call adds one user under mutex_.
std::shared_ptr<KeyLocks::Lease::Entry> KeyLocks::acquire(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto& entry = map_[key];
  if (!entry) entry = std::make_shared<Lease::Entry>();
  ++entry->users;
  return entry;
}

// Erases the key when its last user goes, so size counts only keys with live leases. An unknown
// key is ignored.
void KeyLocks::release(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto it = map_.find(key);
  if (it != map_.end() && --it->second->users == 0) map_.erase(it);
}

std::size_t KeyLocks::size() const {
  std::lock_guard lock(mutex_);
  return map_.size();
}

// The count is taken and the lease built before waiting, so the entry stays in the map while this
// caller waits. Otherwise a release could erase it, and a later caller would create a second mutex
// for the same key.
tavlo_core::Task<KeyLocks::Lease> KeyLocks::lock(std::string key) {
  auto entry = acquire(key);
  Lease lease(shared_from_this(), key, entry);
  auto guard = co_await entry->mutex.lock();
  lease.guard_ = std::move(guard);
  co_return lease;
}

}  // namespace tavlo_datastore::data_store::file_system
