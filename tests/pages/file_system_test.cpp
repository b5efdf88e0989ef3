// The code of docs/stores/file_system.md, run as the page shows it, in a temporary
// folder of its own.

// docs:begin setup
#include "tavlo_datastore/data_store/file_system.hpp"

using namespace tavlo_datastore::data_store::file_system;
using tavlo_datastore::core::capabilities::CreateFileArgs;
using tavlo_datastore::core::capabilities::FileValue;
// docs:end setup

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include <boost/json/serialize.hpp>

#include "pages/page_support.hpp"

namespace {

double seconds_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

tavlo_core::Task<void> page(std::string folder) {
  const double before = seconds_now();

  // docs:begin making
  auto store = FileSystemDataStore::create({.root_dir = folder});
  store->with_file();
  CreateFileArgs week{.metadata = boost::json::object{{"owner", "ana"}}, .ttl = 7 * 24 * 3600};  // seconds
  co_await store->file()->create("reports/q1", FileValue("text"), std::move(week));
  auto value = co_await store->file()->retrieve("reports/q1");   // nullopt when absent or expired
  auto count = co_await store->get_size();
  // docs:end making

  tavlo_pages::expect("the value", value ? boost::json::serialize(value->as_json()) : "none", "\"text\"");
  tavlo_pages::expect("the count", std::to_string(count), "1");
  auto metadata = co_await store->file()->retrieve_metadata("reports/q1");
  tavlo_pages::expect("the owner", metadata ? boost::json::serialize(metadata->at("owner")) : "none", "\"ana\"");
  const double expires = metadata ? metadata->at("expire_time").to_number<double>() : 0;
  tavlo_pages::expect("expires in a week", std::abs(expires - before - 604800) < 60 ? "yes" : "no", "yes");
  auto absent = co_await store->file()->retrieve("reports/q2");
  tavlo_pages::expect("an absent key", absent ? "a value" : "none", "none");

  // A time to live is a number of seconds; a text must hold one.
  tavlo_datastore::core::capabilities::CreateFileArgs in_words{.ttl = "7d"};
  std::string refused = "nothing";
  try {
    auto create = store->file()->create("reports/q2", tavlo_datastore::core::capabilities::FileValue("text"),
                                        std::move(in_words));
    co_await std::move(create);
  } catch (const tavlo_core::ValueError& e) {
    refused = e.what();
  }
  tavlo_pages::expect("a ttl in words", refused, "could not convert string to float: '7d'");
  tavlo_pages::expect("nothing written", std::to_string(co_await store->get_size()), "1");
  tavlo_datastore::core::capabilities::CreateFileArgs in_text{.ttl = "604800"};
  auto create = store->file()->create("reports/q2", tavlo_datastore::core::capabilities::FileValue("text"),
                                      std::move(in_text));
  co_await std::move(create);
  tavlo_pages::expect("a ttl in a text", std::to_string(co_await store->get_size()), "2");
}

}  // namespace

#include "tavlo_core/async.hpp"

TEST(Pages, FileSystem) {
  std::string pattern = (std::filesystem::temp_directory_path() / "docs_page_file_system.XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path folder = pattern;
  try {
    tavlo_core::syncify(page(folder.string()));
  } catch (...) {
    std::filesystem::remove_all(folder);
    throw;
  }
  std::filesystem::remove_all(folder);
}
