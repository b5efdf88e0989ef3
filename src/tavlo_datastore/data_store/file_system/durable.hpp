#pragma once
// File helpers, durable file replacement and per-key locks (within one program and across
// programs), shared by the file-system store and the file-system hybrid cache.
//
// A file is replaced durably by writing its new content under a temporary name on the
// same file system (synced), renaming that over the target and syncing the target's
// folder: a reader sees the old file or the new one, never part of one, and after a
// crash the rename has happened or not.
//
// KeyLocks: one AsyncMutex per key in use, made on the first lock of the key and
// dropped when the last holder of the key lets go.
//
//   auto lease = co_await locks->lock("k");   // held until `lease` is destroyed
//
// FileLock: the same for every program writing one tree, an flock(2) on a lock file that
// exists only while it is held, taken under the key's KeyLocks lease so that one
// program's calls wait for each other there. A lock another program holds is waited for
// on the caller's executor, asking again now and then: the wait holds no worker thread
// and ends as soon as the caller is cancelled.
//
//   std::function<std::optional<FileLock>()> try_take = [path] { return FileLock::try_take(path); };
//   FileLock held = co_await take_file_lock(try_take);   // held until `held` is destroyed

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tavlo_core/async.hpp"

namespace tavlo_datastore::data_store::file_system {

// Python's text of an OSError: "[Errno 2] No such file or directory: 'path'".
std::string os_error_text(int err, const std::string& path);
// Raises FileNotFound for ENOENT, tavlo_core::OSError otherwise, with os_error_text.
[[noreturn]] void raise_os(int err, const std::string& path);

// `dir` "/" `name` (no separator doubled).
std::string join(const std::string& dir, std::string_view name);
// Makes a folder with its missing parents; raises as raise_os.
void make_dirs(const std::string& dir);
// The same, appending each folder it made to `made` (parents first), so that a caller
// that gives up can remove them again (remove_made_dirs).
void make_dirs(const std::string& dir, std::vector<std::string>& made);
// Removes the folders of `made` that are still empty, the deepest first; says nothing.
void remove_made_dirs(const std::vector<std::string>& made);
// The whole content of a file; raises as raise_os.
std::string read_whole(const std::string& path);
// Writes `data` to `path` (created or emptied) and syncs it to the disk.
void write_durable(const std::string& path, std::string_view data);
// rename(2); raises as raise_os.
void rename_over(const std::string& from, const std::string& to);
// Syncs a folder (its entries: a rename made in it).
void sync_dir(const std::string& dir);
// The folder part of a path ("." for a bare name).
std::string parent_of(const std::string& path);
// write_durable(temp), rename_over(temp, target), sync_dir(target's folder). On a
// failure the temporary file is removed and the error passes on; the target keeps its
// old content.
void replace_durably(const std::string& temp, const std::string& target, std::string_view data);

class FileLock {
 public:
  // Takes the lock unless another holder has it (then none, at once). Taking it opens
  // (creating) the file, locks it and checks that the name still names the file locked:
  // a holder removes the file when it lets go, so a program that opened it before then
  // holds a file no longer named and tries again. The kernel lets go of a lock when its
  // program ends, however it ends. Raises as raise_os when the file cannot be made; on a
  // file system that cannot lock (ENOLCK, EOPNOTSUPP) the lock given holds nothing and
  // the file is gone again. Blocking (file calls): run on the worker pool.
  static std::optional<FileLock> try_take(std::string path);
  // Removes the file, then lets go.
  ~FileLock();
  FileLock(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  FileLock& operator=(FileLock&&) = delete;

 private:
  FileLock(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_ = -1;
};

// Waits until `try_take` (run on the worker pool) gives the lock, asking again after a
// wait on the caller's executor (1 ms, doubling up to 50 ms). Cancellable between asks.
tavlo_core::Task<FileLock> take_file_lock(std::function<std::optional<FileLock>()> try_take);

class KeyLocks : public std::enable_shared_from_this<KeyLocks> {
 public:
  // One holder's hold on a key: releasing gives up the key's mutex, then its place in
  // the table (the last one out removes the key's entry).
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { release(); }

   private:
    friend class KeyLocks;
    struct Entry;
    Lease(std::shared_ptr<KeyLocks> locks, std::string key, std::shared_ptr<Entry> entry);
    void release() noexcept;

    std::shared_ptr<KeyLocks> locks_;
    std::string key_;
    std::shared_ptr<Entry> entry_;
    tavlo_core::AsyncMutex::Guard guard_;
  };

  static std::shared_ptr<KeyLocks> create();

  // Waits for the key's mutex.
  tavlo_core::Task<Lease> lock(std::string key);
  // Keys with a lock in use.
  std::size_t size() const;

 private:
  KeyLocks() = default;
  std::shared_ptr<Lease::Entry> acquire(const std::string& key);
  void release(const std::string& key);

  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<Lease::Entry>> map_;
};

}  // namespace tavlo_datastore::data_store::file_system
