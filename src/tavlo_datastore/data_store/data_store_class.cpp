/*
 * Keeps a process-wide, mutex-guarded map from demangled qualified names to types. Constructing
 * any descriptor registers its type, and find rebuilds a descriptor from a name registered
 * earlier.
 */
#include "tavlo_datastore/data_store/data_store_class.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

namespace tavlo_datastore::data_store {
namespace {

// Falls back to the mangled text when demangling fails; the unique_ptr frees the malloc'd buffer.
std::string demangle(const char* mangled) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> out(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                  &std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(mangled);
}

// The last component of a qualified name, ignoring "::" inside template arguments.
std::string unqualified(const std::string& qualified) {
  // For a::B<c::D>, depth rises inside the brackets, so only the first :: counts and the result is
  // B<c::D>.
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < qualified.size(); ++i) {
    char c = qualified[i];
    if (c == '<' || c == '(') ++depth;
    else if (c == '>' || c == ')') --depth;
    else if (depth == 0 && c == ':' && i + 1 < qualified.size() && qualified[i + 1] == ':') {
      start = i + 2;
      ++i;
    }
  }
  return qualified.substr(start);
}

struct Registry {
  std::mutex mutex;
  std::map<std::string, std::type_index, std::less<>> types;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

}  // namespace

DataStoreClass::DataStoreClass(std::type_index type)
    : type_(type), qualified_name_(demangle(type.name())), name_(unqualified(qualified_name_)) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  // try_emplace keeps the first type stored under a name, so repeated descriptors of one class
  // leave the map unchanged.
  reg.types.try_emplace(qualified_name_, type_);
}

std::optional<DataStoreClass> DataStoreClass::find(std::string_view qualified_name) {
  std::optional<std::type_index> type;
  {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    auto it = reg.types.find(qualified_name);
    if (it == reg.types.end()) return std::nullopt;
    type = it->second;
  }
  // Constructed after the lock is released, because the constructor locks the same non-recursive
  // mutex.
  return DataStoreClass(*type);
}

}  // namespace tavlo_datastore::data_store
