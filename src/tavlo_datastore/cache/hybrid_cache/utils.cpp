/*
 * Derives the hybrid caches' SHA-256 keys. A call key is built as Python-style text from the
 * function name and its arguments, then hashed in one EVP_Digest call. A text-or-file key streams
 * a prefix and then either the file's bytes or the text itself into an incremental digest. The
 * file path in generate_cache_key is chosen only when stat() succeeds on an input without NUL
 * bytes. Read failures are turned into OSError texts shaped like Python's, logged, and rethrown.
 */
#include "tavlo_datastore/cache/hybrid_cache/utils.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <system_error>

#include <openssl/evp.h>

#include "tavlo_core/exceptions.hpp"
#include "tavlo_core/logging.hpp"
#include "tavlo_datastore/internal/python_text.hpp"

namespace tavlo_datastore::cache::hybrid_cache {

namespace {

constexpr std::size_t FILE_BLOCK_SIZE = 4096;

// Writes two lower-case digits per byte, high nibble first, so a byte 0xA5 gives "a5" and a
// 32-byte SHA-256 digest gives 64 characters.
std::string hex_of(const unsigned char* digest, unsigned int size) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) {
    out.push_back(HEX[digest[i] >> 4]);
    out.push_back(HEX[digest[i] & 0xF]);
  }
  return out;
}

// SHA-256 of a whole text in one call.
std::string sha256_hex(std::string_view text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  // EVP_Digest returns 1 on success; any other result is turned into a RuntimeError rather than an
  // empty key.
  if (EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1) {
    throw tavlo_core::RuntimeError("SHA-256 failed");
  }
  return hex_of(digest.data(), size);
}

// An incremental SHA-256 over OpenSSL's digest interface.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
    // The context is owned by the unique_ptr with EVP_MD_CTX_free as its deleter, so it is freed
    // even when initialisation throws.
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) {
      throw tavlo_core::RuntimeError("SHA-256 is not available");
    }
  }
  void update(std::string_view data) {
    // Empty input skips the OpenSSL call; feeding nothing leaves the digest unchanged either way.
    if (!data.empty() && EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1) {
      throw tavlo_core::RuntimeError("SHA-256 update failed");
    }
  }
  std::string hexdigest() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), digest.data(), &size) != 1) {
      throw tavlo_core::RuntimeError("SHA-256 final failed");
    }
    return hex_of(digest.data(), size);
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

// Mirrors Python's OSError text, "[Errno N] <strerror>: '<path>'", with the path written as
// Python's repr.
std::string os_error_text(int err, const std::string& path) {
  return "[Errno " + std::to_string(err) + "] " + std::error_code(err, std::generic_category()).message() + ": " +
         internal::py_repr(path);
}

const std::shared_ptr<tavlo_core::Logger>& module_logger() {
  static const auto logger = tavlo_core::LoggerManager().get_logger("tavlo_datastore.cache.hybrid_cache.utils");
  return logger;
}

// Feeds the file's content to `digest` block by block.
void hash_file(const std::string& path, Sha256& digest) {
  // O_CLOEXEC keeps the descriptor from leaking into child processes started while the file is
  // open.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw tavlo_core::OSError(os_error_text(errno, path));
  std::array<char, FILE_BLOCK_SIZE> block{};
  while (true) {
    ssize_t n = ::read(fd, block.data(), block.size());
    if (n < 0) {
      // A read interrupted by a signal is retried instead of being reported as an error.
      if (errno == EINTR) continue;
      // errno is saved before close(), which may overwrite it.
      int err = errno;
      ::close(fd);
      throw tavlo_core::OSError(os_error_text(err, path));
    }
    if (n == 0) break;
    digest.update(std::string_view(block.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
}

}  // namespace

// Builds the text "name:[args][(name, value) pairs]". For example, "f" with args {"1"} and kwargs
// {("b","2"),("a","x")} gives f:['1'][('a', 'x'), ('b', '2')]. With no arguments it gives f:[][].
std::string key_text_of_call(std::string_view func_name, const std::vector<std::string>& args,
                             std::vector<std::pair<std::string, std::string>> kwargs) {
  // UTF-8 byte order is code-point order.
  std::sort(kwargs.begin(), kwargs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string text(func_name);
  text += ":[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) text += ", ";
    internal::append_py_repr(text, args[i]);
  }
  text += "][";
  for (std::size_t i = 0; i < kwargs.size(); ++i) {
    if (i > 0) text += ", ";
    text += '(';
    internal::append_py_repr(text, kwargs[i].first);
    text += ", ";
    internal::append_py_repr(text, kwargs[i].second);
    text += ')';
  }
  text += ']';
  return text;
}

std::string generate_key_from_func(std::string_view func_name, const std::vector<std::string>& args,
                                   std::vector<std::pair<std::string, std::string>> kwargs) {
  return sha256_hex(key_text_of_call(func_name, args, std::move(kwargs)));
}

std::string generate_key_from_func(std::string_view func_name, const boost::json::array& args,
                                   const boost::json::object& kwargs) {
  std::vector<std::string> arg_texts;
  arg_texts.reserve(args.size());
  for (const auto& arg : args) {
    if (const auto* text = arg.if_string()) {
      arg_texts.emplace_back(*text);
    } else {
      // Non-string arguments take their Python str() form, so an integer 1 and a string "1" give
      // the same text and the same key.
      arg_texts.push_back(internal::py_str(arg));
    }
  }
  std::vector<std::pair<std::string, std::string>> kwarg_texts;
  kwarg_texts.reserve(kwargs.size());
  // Named values go through py_str as well, so a string "x" becomes x (without quotes) before
  // append_py_repr quotes it.
  for (const auto& item : kwargs) kwarg_texts.emplace_back(std::string(item.key()), internal::py_str(item.value()));
  return generate_key_from_func(func_name, arg_texts, std::move(kwarg_texts));
}

std::string generate_cache_key(const std::string& input, std::string_view key_prefix) {
  Sha256 digest;
  // The prefix is hashed before the content, so generate_cache_key("t", "ns:") equals the digest
  // of "ns:t".
  digest.update(key_prefix);
  struct stat st {};
  // An embedded NUL names no file (Python's os.path.exists answers false).
  bool names_entry = input.find('\0') == std::string::npos && ::stat(input.c_str(), &st) == 0;
  // stat() also succeeds for a directory, so a folder takes this branch and fails inside
  // hash_file.
  if (names_entry) {
    try {
      hash_file(input, digest);
    } catch (const std::exception& e) {
      module_logger()->error("Error hashing file {}: {}", input, e.what());
      // The error is logged here and then rethrown unchanged to the caller.
      throw;
    }
  } else {
    digest.update(input);
  }
  return digest.hexdigest();
}

}  // namespace tavlo_datastore::cache::hybrid_cache
