/*
 * Keeps a process-wide, mutex-guarded set of registered component names and checks lists of
 * required components against it. A failed check throws ImportError naming each missing component
 * once, in the order requested, and the extra and build option that provide them.
 */
#include "tavlo_core/packages.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <set>

#include "tavlo_core/exceptions.hpp"

namespace tavlo_core {
namespace {

struct Registry {
  std::mutex mu;
  // The transparent comparator lets has_component look up a string_view without building a
  // std::string.
  std::set<std::string, std::less<>> names;
};

Registry& registry() {
  static Registry r;
  return r;
}

// "google-vertex" -> "GOOGLE_VERTEX"
std::string option_suffix(const std::string& extra) {
  std::string out;
  out.reserve(extra.size());
  // Reading bytes as unsigned char keeps isalnum and toupper defined for non-ASCII bytes.
  for (unsigned char c : extra) {
    out += std::isalnum(c) ? static_cast<char>(std::toupper(c)) : '_';
  }
  return out;
}

}  // namespace

// Registering a name twice leaves a single entry.
void register_component(std::string name) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.names.insert(std::move(name));
}

bool has_component(std::string_view name) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  return r.names.find(name) != r.names.end();
}

std::vector<std::string> registered_components() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  // Returns a copy in sorted order, taken under the lock.
  return {r.names.begin(), r.names.end()};
}

void check_optional_packages(std::vector<std::string> components, std::string extra) {
  // For extra "google-vertex" the option becomes "TAVLO_WITH_GOOGLE_VERTEX".
  std::string option = "TAVLO_WITH_" + option_suffix(extra);
  check_optional_packages(std::move(components), std::move(extra), std::move(option));
}

void check_optional_packages(std::vector<std::string> components, std::string extra, std::string option) {
  std::vector<std::string> missing;
  for (auto& c : components) {
    // Repeated names in components are reported once; each check takes the registry lock
    // separately.
    if (!has_component(c) && std::find(missing.begin(), missing.end(), c) == missing.end()) {
      missing.push_back(std::move(c));
    }
  }
  if (missing.empty()) return;
  std::string message = "Missing optional packages: ";
  for (std::size_t i = 0; i < missing.size(); ++i) {
    if (i) message += ", ";
    message += missing[i];
  }
  // E.g. "Missing optional packages: a, b. Install them with the 'x' extra (build with
  // TAVLO_WITH_X=ON)."
  message += ". Install them with the '" + extra + "' extra (build with " + option + "=ON).";
  throw ImportError(message);
}

}  // namespace tavlo_core
