// The package headers publish the listed names as the very entities of their modules.

#include <gtest/gtest.h>

#include <type_traits>

#include "tavlo_datastore.hpp"
#include "tavlo_datastore/core.hpp"
#include "tavlo_datastore/observability.hpp"
#include "tavlo_datastore/utils.hpp"

// Fallbacks found by unqualified lookup when a package does not publish the name.
struct NotPublished {};
// These variadic fallbacks lose overload resolution to any exists or fuzzy that the
// using-directive brings in, so a NotPublished return type means the package does not publish that
// name.
NotPublished exists(...);
NotPublished fuzzy(...);

// Unqualified lookup would be ambiguous (and fail to compile) if the top package
// published its own FileConfig.
struct FileConfig {};
namespace top_surface {
using namespace tavlo_datastore;
// Under `using namespace tavlo_datastore`, a published FileConfig would clash with ::FileConfig,
// and this line would not compile.
constexpr bool file_config_is_not_published = std::is_same_v<FileConfig, ::FileConfig>;
}  // namespace top_surface

namespace core_surface {
using namespace tavlo_datastore::core;
// decltype leaves the call unevaluated, so only overload resolution happens and nothing is called.
constexpr bool publishes_exists = !std::is_same_v<decltype(exists(std::string())), NotPublished>;
constexpr bool publishes_fuzzy = !std::is_same_v<decltype(fuzzy(std::string(), 1)), NotPublished>;
}  // namespace core_surface

namespace {

namespace ds = tavlo_datastore;
namespace filters = tavlo_datastore::core::filters;
namespace caps = tavlo_datastore::core::capabilities;

// Each name in the top package must be the very same type as in data_store, not just a look-alike
// with the same name.
static_assert(std::is_same_v<ds::DataStoreType, ds::data_store::DataStoreType>);
static_assert(std::is_same_v<ds::DataStoreConfig, ds::data_store::DataStoreConfig>);
static_assert(std::is_same_v<ds::EMInvokerConfig, ds::data_store::EMInvokerConfig>);
static_assert(std::is_same_v<ds::EncryptionConfig, ds::data_store::EncryptionConfig>);
static_assert(std::is_same_v<ds::FulltextConfig, ds::data_store::FulltextConfig>);
static_assert(std::is_same_v<ds::HybridConfig, ds::data_store::HybridConfig>);
static_assert(std::is_same_v<ds::VectorConfig, ds::data_store::VectorConfig>);
static_assert(top_surface::file_config_is_not_published);

// The core package must re-export the filter and capability types themselves.
static_assert(std::is_same_v<ds::core::FilterCondition, filters::FilterCondition>);
static_assert(std::is_same_v<ds::core::FilterOperator, filters::FilterOperator>);
static_assert(std::is_same_v<ds::core::FilterClause, filters::FilterClause>);
static_assert(std::is_same_v<ds::core::QueryFilter, filters::QueryFilter>);
static_assert(std::is_same_v<ds::core::QueryOptions, filters::QueryOptions>);
static_assert(std::is_same_v<ds::core::BaseFulltextCapability, caps::BaseFulltextCapability>);
static_assert(std::is_same_v<ds::core::BaseGraphCapability, caps::BaseGraphCapability>);
static_assert(std::is_same_v<ds::core::BaseVectorCapability, caps::BaseVectorCapability>);
// Same function entity: the same constant address.
template <auto A, auto B>
constexpr bool same_entity = std::is_same_v<std::integral_constant<decltype(A), A>, std::integral_constant<decltype(B), B>>;
// Two integral_constant types are the same only when their pointer arguments are equal, that is,
// when both name one function. The final ne-versus-eq check shows that the trait can fail.
static_assert(same_entity<&ds::core::eq, &filters::eq> && same_entity<&ds::core::ne, &filters::ne> &&
              same_entity<&ds::core::gt, &filters::gt> && same_entity<&ds::core::gte, &filters::gte> &&
              same_entity<&ds::core::lt, &filters::lt> && same_entity<&ds::core::lte, &filters::lte> &&
              same_entity<&ds::core::array_contains, &filters::array_contains> &&
              same_entity<&ds::core::text_contains, &filters::text_contains> &&
              same_entity<&ds::build_data_store, &ds::data_store::build_data_store> &&
              !same_entity<&ds::core::eq, &filters::ne>);
// Core must keep exists and fuzzy out of its surface.
static_assert(!core_surface::publishes_exists && !core_surface::publishes_fuzzy);

// The two QueryFilter / QueryOptions pairs are different classes.
static_assert(!std::is_same_v<ds::utils::QueryFilter, ds::core::QueryFilter>);
static_assert(!std::is_same_v<ds::utils::QueryOptions, ds::core::QueryOptions>);

// get_tracer takes no arguments and returns a shared_ptr to a Tracer.
static_assert(std::is_same_v<decltype(&ds::observability::get_tracer), std::shared_ptr<ds::observability::trace::Tracer> (*)()>);

TEST(PackageSurface, ListedFunctionsAreReachable) {
  using namespace tavlo_datastore;
  // The span name is "tavlo.datastore.", then the capability text, then "." and the given name.
  EXPECT_EQ(observability::datastore_span_name(observability::SpanCapability::DATASTORE, "x"), "tavlo.datastore.datastore.x");
  EXPECT_EQ(observability::SpanAttributes::CACHE_HIT, "tavlo.datastore.cache_hit");
  EXPECT_EQ(observability::SpanEvents::ERROR, "tavlo.datastore.error");
  EXPECT_EQ(utils::convert_ttl_to_seconds("2m"), 120);
  EXPECT_EQ(utils::flatten_dict({{"a", {{"b", 1}}}}), (boost::json::object{{"a.b", 1}}));
  EXPECT_EQ(utils::from_langchain({.id = "i", .page_content = "c"}).content, "c");
  // to_string of IN_MEMORY gives "in-memory", a hyphen rather than the underscore in the
  // enumerator.
  EXPECT_EQ(to_string(DataStoreType::IN_MEMORY), "in-memory");
}

}  // namespace
