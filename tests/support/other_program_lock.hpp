#pragma once
// A key's lock file held as another program holds it: an flock on a file description of
// its own, which the file stores' locks wait for as for another process's (flock locks
// belong to the open file, not to the process).

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "tavlo_core/async.hpp"

namespace tavlo_test {

class OtherProgramLock {
 public:
  // Makes the folders and the file, and locks it.
  explicit OtherProgramLock(const std::filesystem::path& path) : path_(path) {
    std::filesystem::create_directories(path.parent_path());
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    EXPECT_GE(fd_, 0) << path;
    EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0) << path;
  }
  ~OtherProgramLock() {
    release();
    if (backstop_.joinable()) backstop_.join();
  }
  OtherProgramLock(const OtherProgramLock&) = delete;
  OtherProgramLock& operator=(const OtherProgramLock&) = delete;

  // Lets go as a holder does: removes the file, then closes it.
  void release() {
    {
      std::lock_guard lock(mutex_);
      if (fd_ < 0) return;
      ::unlink(path_.c_str());
      ::close(fd_);
      fd_ = -1;
    }
    released_.notify_all();
  }

  // Lets go after `delay` from a thread of its own unless let go before: a call that
  // does not stop waiting when cancelled then goes on, and its test fails, not hangs.
  void release_after(std::chrono::seconds delay) {
    backstop_ = std::thread([this, delay] {
      std::unique_lock lock(mutex_);
      if (released_.wait_for(lock, delay, [this] { return fd_ < 0; })) return;
      lock.unlock();
      release();
    });
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  std::mutex mutex_;
  std::condition_variable released_;
  std::thread backstop_;
};

// Runs `waiting` and `trigger` on a context of this thread; when `trigger` ends, cancels
// every one of `waiting` (terminal). Gives the error of each of `waiting` (none: it
// succeeded), then the trigger's.
inline std::vector<std::exception_ptr> cancel_when_done(std::vector<tavlo_core::Task<void>> waiting,
                                                        tavlo_core::Task<void> trigger) {
  boost::asio::io_context io;
  std::vector<boost::asio::cancellation_signal> signals(waiting.size());
  std::vector<std::exception_ptr> errors(waiting.size() + 1);
  for (std::size_t i = 0; i < waiting.size(); ++i) {
    boost::asio::co_spawn(io, std::move(waiting[i]),
                          boost::asio::bind_cancellation_slot(signals[i].slot(),
                                                              [&errors, i](std::exception_ptr e) { errors[i] = e; }));
  }
  boost::asio::co_spawn(io, std::move(trigger), [&](std::exception_ptr e) {
    errors.back() = e;
    for (auto& signal : signals) signal.emit(boost::asio::cancellation_type::terminal);
  });
  io.run();
  return errors;
}

}  // namespace tavlo_test
