#pragma once
// A tree that a program of a test (two_programs.hpp) reads but cannot write. The test
// fills the tree and runs the program over it (read_by_program, which takes the write
// permission from the tree while the program runs); the program, before anything else
// (a mount namespace needs a process of one thread), asks view() for the path to read:
// - a read-only bind mount of the tree in a mount namespace of the program's own (gone
//   with the program), where it can make one (root, as in CI);
// - otherwise the tree itself, without write permission, read as the user nobody
//   (65534) when the program runs as root (root ignores permissions), or as the
//   program's own user.
// Either way every write below the path fails (EROFS or EACCES), which view() checks.
//
//   if (program_role()) {
//     std::string how;
//     const auto path = read_only_tree::view(std::getenv("MY_TREE"), how);
//     ...                                          // reads below `path`
//     return;
//   }
//   ... fill `tree` ...
//   const ProgramRun run = read_only_tree::read_by_program(tree, "reader", "MY_TREE");
//   EXPECT_TRUE(run.passed());

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/two_programs.hpp"

namespace tavlo_test::read_only_tree {

namespace detail {
inline void set_writable(const std::filesystem::path& tree, bool writable) {
  namespace fs = std::filesystem;
  const auto dirs = writable ? fs::perms(0755) : fs::perms(0555);
  const auto files = writable ? fs::perms(0644) : fs::perms(0444);
  // Folders are opened up before they are walked and closed after.
  if (writable) fs::permissions(tree, dirs);
  for (const auto& entry : fs::recursive_directory_iterator(tree)) {
    if (entry.is_symlink()) continue;
    fs::permissions(entry.path(), entry.is_directory() ? dirs : files);
  }
  if (!writable) fs::permissions(tree, dirs);
}
}  // namespace detail

// In the test: runs the program `role` with the path of `tree` in its variable
// `variable`, without write permission below the tree (its folders stay readable by
// others) until the program ended, and gives what the program did.
inline ProgramRun read_by_program(const std::filesystem::path& tree, std::string role, const std::string& variable) {
  detail::set_writable(tree, false);
  TestProgram reader(std::move(role), {variable + "=" + tree.string()});
  ProgramRun ran = reader.finish();
  detail::set_writable(tree, true);
  return ran;
}

// In the program: the path to read `tree` through, and in `how` the way it was made.
inline std::filesystem::path view(const std::filesystem::path& tree, std::string& how) {
  std::filesystem::path path = tree;
  const std::filesystem::path mount_point = tree.parent_path() / (tree.filename().string() + "_read_only");
  std::error_code ec;
  std::filesystem::create_directories(mount_point, ec);
  if (!ec && ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
      ::mount(tree.c_str(), mount_point.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0 &&
      ::mount(nullptr, mount_point.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0) {
    path = mount_point;
    how = "a read-only bind mount";
  } else if (::geteuid() == 0) {
    EXPECT_EQ(::setgroups(0, nullptr), 0) << std::strerror(errno);
    EXPECT_EQ(::setgid(65534), 0) << std::strerror(errno);
    EXPECT_EQ(::setuid(65534), 0) << std::strerror(errno);
    how = "a tree without write permission, read by the user nobody";
  } else {
    how = "a tree without write permission";
  }
  const std::string probe = (path / "probe").string();
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  const int err = errno;
  if (fd >= 0) ::close(fd);
  EXPECT_LT(fd, 0) << "a write below " << path << " (" << how << ") did not fail";
  EXPECT_TRUE(err == EROFS || err == EACCES) << std::strerror(err);
  return path;
}

}  // namespace tavlo_test::read_only_tree
