#pragma once
// Runs a python3 script on an input file and returns what it writes to its output
// file. Tests that compare with Python skip when python3 is not installed.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>

namespace tavlo_test {

inline bool python3_available() {
  static const bool available = std::system("python3 -c pass >/dev/null 2>&1") == 0;
  return available;
}

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("tavlo_pytext_" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary);
  out << content;
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs `python3 script.py input output`; returns the output file's content, or
// throws std::runtime_error when the script fails.
inline std::string run_python(const std::string& script, const std::string& input) {
  TempDir dir;
  write_file(dir.path() / "script.py", script);
  write_file(dir.path() / "input", input);
  const std::string command = "python3 '" + (dir.path() / "script.py").string() + "' '" +
                              (dir.path() / "input").string() + "' '" +
                              (dir.path() / "output").string() + "'";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("python3 failed: " + command);
  return read_file(dir.path() / "output");
}

}  // namespace tavlo_test
