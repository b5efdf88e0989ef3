// The Milvus store and its fulltext capability against both real servers
// (scripts/servers/milvus.sh, milvus-lite 2.5.1 and 3.2.2): lazy collection creation,
// filters, ordering and paging in memory, counts, updates, deletes and clears, and
// the reads that must page through more rows than one query returns.

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "integration/milvus/milvus_fixture.hpp"
#include "support/log_capture.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_datastore/core/filters.hpp"
#include "tavlo_datastore/data_store/in_memory/data_store.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/internal/python_text.hpp"

namespace {

namespace json = boost::json;
using namespace tavlo_datastore::core::filters;
using tavlo_core::Chunk;
using tavlo_core::syncify;
using tavlo_datastore::DatastoreRuntimeError;
using tavlo_datastore::DatastoreValueError;
using tavlo_datastore::core::capabilities::DeleteArgs;
using tavlo_datastore::core::capabilities::RetrieveArgs;
using tavlo_datastore::core::capabilities::RetrieveFuzzyArgs;
using tavlo_datastore::core::capabilities::UpdateArgs;

class Fulltext : public tavlo_test::MilvusServer {};
TAVLO_MILVUS_SERVERS(Fulltext);

std::vector<std::string> ids(const std::vector<Chunk>& chunks) {
  std::vector<std::string> out;
  for (const Chunk& c : chunks) out.push_back(c.id);
  return out;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

std::vector<Chunk> sample() {
  return {Chunk{.id = "a", .content = "The quick brown fox", .metadata = {{"n", 3}, {"cat", "x"}, {"tags", json::array{"p", "q"}}}},
          Chunk{.id = "b", .content = "lazy dog sleeps", .metadata = {{"n", 1}, {"cat", "y"}, {"user", json::object{{"name", "ann"}}}}},
          Chunk{.id = "c", .content = "50% off_today", .metadata = {{"n", 2.5}, {"cat", "x"}}},
          Chunk{.id = "d", .content = "nothing here", .metadata = {}}};
}

TEST_P(Fulltext, CreatesLazilyAndFiltersCountsAndOrders) {
  auto s = store();
  s->with_fulltext();
  auto cap = s->fulltext();
  // Nothing exists before the first create, which makes the collection; a collection
  // that does not exist yet holds nothing.
  EXPECT_EQ(syncify(s->get_size()), 0);
  EXPECT_FALSE(syncify(s->client()->has_collection(s->collection_name())));
  syncify(cap->create(sample()));
  EXPECT_EQ(syncify(s->get_size()), 4);
  EXPECT_EQ(syncify(s->get_size(eq("metadata.cat", "x"))), 2);
  EXPECT_EQ(syncify(s->get_size(QueryFilter(std::vector<FilterInput>{or_(and_())}))), 4);

  EXPECT_EQ(sorted(ids(syncify(cap->retrieve()))), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(sorted(ids(syncify(cap->retrieve({.filters = eq("metadata.cat", "x")})))),
            (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(ids(syncify(cap->retrieve({.filters = eq("metadata.user.name", "ann")}))), (std::vector<std::string>{"b"}));
  EXPECT_EQ(sorted(ids(syncify(cap->retrieve({.filters = in_("id", json::array{"a", "d", "zz"})})))),
            (std::vector<std::string>{"a", "d"}));
  EXPECT_EQ(ids(syncify(cap->retrieve({.filters = text_contains("content", "fox")}))), (std::vector<std::string>{"a"}));
  // The text itself, % and _ among it: they are no wildcards.
  EXPECT_EQ(ids(syncify(cap->retrieve({.filters = text_contains("content", "50% off_")}))),
            (std::vector<std::string>{"c"}));
  EXPECT_TRUE(syncify(cap->retrieve({.filters = text_contains("content", "50%_off")})).empty());
  EXPECT_EQ(ids(syncify(cap->retrieve({.filters = array_contains("metadata.tags", "q")}))),
            (std::vector<std::string>{"a"}));
  EXPECT_EQ(sorted(ids(syncify(cap->retrieve({.filters = or_(gt("metadata.n", 2), eq("id", "b"))})))),
            (std::vector<std::string>{"a", "b", "c"}));

  RetrieveArgs ordered{.options = QueryOptions({.order = {{"metadata.n", "desc"}}, .limit = 2, .offset = 1})};
  EXPECT_EQ(ids(syncify(cap->retrieve(ordered))), (std::vector<std::string>{"c", "b"}));
  RetrieveArgs limited{.options = QueryOptions({.limit = 0})};
  EXPECT_TRUE(syncify(cap->retrieve(limited)).empty());

  // Metadata and content come back as stored.
  auto a = syncify(cap->retrieve({.filters = eq("id", "a")}));
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].content, "The quick brown fox");
  EXPECT_EQ(a[0].metadata, (json::object{{"n", 3}, {"cat", "x"}, {"tags", json::array{"p", "q"}}}));
  EXPECT_FALSE(a[0].score.has_value());
}

TEST_P(Fulltext, RowsKeepTheSparseVectorTheServerTakes) {
  // milvus-lite 2.5 stores the empty sparse vector it always did; milvus-lite 3
  // refuses it and gets the placeholder instead, on creates and on updates alike.
  auto s = store();
  s->with_fulltext();
  auto cap = s->fulltext();
  syncify(cap->create(sample()));
  json::object values{{"touched", true}};
  syncify(cap->update(values, {.filters = eq("id", "b")}));
  const json::object expected = lite3() ? tavlo_datastore::data_store::milvus::MilvusFulltextCapability::sparse_placeholder()
                                        : json::object();
  tavlo_datastore::data_store::milvus::QueryRequest request{
      .collection_name = s->collection_name(), .filter = "", .output_fields = {"id", "sparse_vector"}, .limit = 10};
  auto rows = syncify(s->client()->query(request));
  ASSERT_EQ(rows.size(), 4u);
  for (const auto& row : rows) EXPECT_EQ(row.at("sparse_vector"), expected) << row.at("id");
  EXPECT_EQ(syncify(s->get_size(eq("metadata.touched", true))), 1);
}

TEST_P(Fulltext, FuzzyMatchesWordWindows) {
  auto s = store();
  s->with_fulltext();
  auto cap = s->fulltext();
  syncify(cap->create(sample()));
  EXPECT_EQ(ids(syncify(cap->retrieve_fuzzy("quick brwn"))), (std::vector<std::string>{"a"}));
  RetrieveFuzzyArgs strict{.max_distance = 0};
  EXPECT_TRUE(syncify(cap->retrieve_fuzzy("quick brwn", strict)).empty());
  EXPECT_TRUE(syncify(cap->retrieve_fuzzy("?!")).empty());
}

TEST_P(Fulltext, UpdatesDeletesAndClears) {
  auto s = store();
  s->with_fulltext();
  auto cap = s->fulltext();
  syncify(cap->create(sample()));

  json::object values{{"content", "new text"}, {"metadata", json::object{{"n", 10}}}, {"extra", true}};
  syncify(cap->update(values, {.filters = eq("metadata.cat", "x")}));
  auto updated = syncify(cap->retrieve({.filters = eq("metadata.n", 10)}));
  EXPECT_EQ(sorted(ids(updated)), (std::vector<std::string>{"a", "c"}));
  for (const Chunk& c : updated) {
    EXPECT_EQ(c.content, "new text");
    EXPECT_EQ(c.metadata.at("cat"), "x");
    EXPECT_EQ(c.metadata.at("extra"), true);
  }
  // A none content changes nothing.
  json::object keep{{"content", nullptr}, {"flag", 1}};
  syncify(cap->update(keep, {.filters = eq("id", "b")}));
  auto b = syncify(cap->retrieve({.filters = eq("id", "b")}));
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].content, "lazy dog sleeps");

  // An update without filters, or whose filters constrain nothing, is skipped.
  tavlo_test::LogCapture logs;
  json::object all{{"content", "everything"}};
  syncify(cap->update(all));
  syncify(cap->update(all, {.filters = QueryFilter()}));
  EXPECT_EQ(syncify(s->get_size(eq("content", "everything"))), 0);

  DeleteArgs window{.filters = QueryFilter(),
                    .options = QueryOptions({.order = {{"id", "asc"}}, .limit = 2})};
  syncify(cap->delete_(window));
  EXPECT_EQ(sorted(ids(syncify(cap->retrieve()))), (std::vector<std::string>{"c", "d"}));
  syncify(cap->delete_({.filters = eq("id", "c")}));
  EXPECT_EQ(syncify(s->get_size()), 1);
  // A delete without filters deletes nothing.
  syncify(cap->delete_());
  EXPECT_EQ(syncify(s->get_size()), 1);
  syncify(cap->clear());
  EXPECT_EQ(syncify(s->get_size()), 0);
}

TEST_P(Fulltext, HostileValuesAndKeysNeverChangeTheExpression) {
  auto s = store();
  s->with_fulltext();
  auto cap = s->fulltext();
  std::vector<Chunk> chunks{Chunk{.id = "q\"uote", .content = "back\\slash \" quote", .metadata = {{"k\"ey", "v\\\""}}},
                            Chunk{.id = "plain", .content = "plain", .metadata = {{"k", "v"}}}};
  syncify(cap->create(chunks));
  EXPECT_EQ(ids(syncify(cap->retrieve({.filters = eq("id", "q\"uote")}))), (std::vector<std::string>{"q\"uote"}));
  EXPECT_EQ(ids(syncify(cap->retrieve({.filters = eq("content", "back\\slash \" quote")}))),
            (std::vector<std::string>{"q\"uote"}));
  EXPECT_EQ(ids(syncify(cap->retrieve({.filters = eq("metadata.k\"ey", "v\\\"")}))),
            (std::vector<std::string>{"q\"uote"}));
  // A value that tries to close the string and add a clause matches nothing.
  EXPECT_TRUE(syncify(cap->retrieve({.filters = eq("id", "x\" or id != \"")})).empty());
  // A bare key is a field name or nothing: an EQ delete keyed `id != "" or id` is refused.
  EXPECT_THROW(syncify(cap->delete_({.filters = eq("id != \"\" or id", "x")})), DatastoreValueError);
  EXPECT_EQ(syncify(s->get_size()), 2);
}

TEST_P(Fulltext, EveryCharacterOfAValueMatchesItself) {
  // Line breaks, tab and other control characters, quotes, backslashes and LIKE's
  // wildcards, in values and in keys: each filter answers what the in-memory store
  // answers, or is refused where the server cannot be asked it. milvus-lite 2.5 has no
  // way to write a carriage return in a value; milvus-lite 3 has no escape in LIKE
  // patterns on JSON fields (metadata), so %, _ and \ cannot be matched there, and
  // misreads an escaped \ on fields too.
  const std::vector<std::string> values = {"line\nbreak", "cr\r\nlf", "tab\there", "bell\x07x",  "del\x7f",
                                           "quo\"te",     "apo'str",  "back\\slash", "bs\\n", "50% off",
                                           "under_score", "\xc3\xa9\xf0\x9f\x98\x80"};
  std::vector<Chunk> chunks;
  for (std::size_t i = 0; i < values.size(); ++i) {
    chunks.push_back(Chunk{.id = "v\n" + std::to_string(i),
                           .content = values[i],
                           .metadata = {{"s", values[i]},
                                        {"k\ney", static_cast<std::int64_t>(i)},
                                        {"t\tb\x07\r", static_cast<std::int64_t>(i)}}});
  }
  auto s = store();
  s->with_fulltext();
  auto cap = s->fulltext();
  syncify(cap->create(chunks));
  auto memory = tavlo_datastore::data_store::in_memory::InMemoryDataStore::create();
  memory->with_fulltext();
  syncify(memory->fulltext()->create(chunks));

  std::vector<FilterInput> filters;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const json::value value(values[i]);
    filters.emplace_back(eq("content", value));
    filters.emplace_back(eq("metadata.s", value));
    filters.emplace_back(ne("metadata.s", value));
    filters.emplace_back(eq("id", json::value("v\n" + std::to_string(i))));
    filters.emplace_back(eq("metadata.k\ney", static_cast<std::int64_t>(i)));
    filters.emplace_back(eq("metadata.t\tb\x07\r", static_cast<std::int64_t>(i)));
  }
  for (const char* part : {"\n", "\r", "\t", "\x07", "\"", "'", "\\", "\\n", "%", "_", "% o", "r_s", "\xc3\xa9"}) {
    filters.emplace_back(text_contains("content", part));
    filters.emplace_back(text_contains("metadata.s", part));
  }
  filters.emplace_back(in_("id", json::array{"v\n1", "v\n3"}));
  for (const FilterInput& filter : filters) {
    const auto& clause = std::get<FilterClause>(filter);
    SCOPED_TRACE(tavlo_datastore::internal::py_repr(clause.key()) + " " + std::string(to_string(clause.op())) + " " +
                 tavlo_datastore::internal::py_repr(clause.value()));
    const std::string value = clause.value().is_string() ? std::string(clause.value().get_string()) : "";
    const bool like = clause.op() == FilterOperator::TEXT_CONTAINS;
    const bool refused =
        lite3() ? like && value.find_first_of(clause.key().starts_with("metadata.") ? "%_\\" : "\\") != std::string::npos
                : value.find('\r') != std::string::npos;
    RetrieveArgs args{.filters = filter};
    if (refused) {
      EXPECT_THROW(syncify(cap->retrieve(args)), DatastoreValueError);
      continue;
    }
    EXPECT_EQ(sorted(ids(syncify(cap->retrieve(args)))), sorted(ids(syncify(memory->fulltext()->retrieve(args)))));
  }
  // Ids with line breaks are deleted by id too.
  syncify(cap->delete_({.filters = eq("id", "v\n0")}));
  EXPECT_EQ(syncify(s->get_size()), static_cast<std::int64_t>(values.size()) - 1);
  syncify(cap->clear());
  EXPECT_EQ(syncify(s->get_size()), 0);
}

TEST_P(Fulltext, ReadsWithoutALimitPageThroughEveryRow) {
  auto s = store();
  s->with_fulltext();
  auto cap = s->fulltext();
  constexpr int kRows = 17000;  // more than one query (16384 rows) answers
  std::vector<Chunk> chunks;
  chunks.reserve(kRows);
  for (int i = 0; i < kRows; ++i) {
    chunks.push_back(Chunk{.id = "r" + std::to_string(i), .content = "row", .metadata = {{"i", i}, {"odd", i % 2}}});
  }
  syncify(cap->create(chunks, {.batch_size = 5000}));
  EXPECT_EQ(syncify(s->get_size()), kRows);
  if (lite3()) {
    // milvus-lite 3 answers a limited query in its own order, not by primary key:
    // reading past one page is refused rather than answered without the rows the
    // page skipped. Clearing does not depend on the order.
    EXPECT_THROW(syncify(cap->retrieve()), DatastoreRuntimeError);
    json::object values{{"seen", true}};
    EXPECT_THROW(syncify(cap->update(values, {.filters = gte("metadata.i", 0)})), DatastoreRuntimeError);
    EXPECT_EQ(syncify(s->get_size(eq("metadata.seen", true))), 0);
    syncify(cap->clear());
    EXPECT_EQ(syncify(s->get_size()), 0);
    return;
  }
  // Ordering needs every match in memory.
  RetrieveArgs last{.options = QueryOptions({.order = {{"metadata.i", "desc"}}, .limit = 3})};
  EXPECT_EQ(ids(syncify(cap->retrieve(last))), (std::vector<std::string>{"r16999", "r16998", "r16997"}));
  EXPECT_EQ(syncify(cap->retrieve()).size(), static_cast<std::size_t>(kRows));
  // The update reads and rewrites every matching row.
  json::object values{{"seen", true}};
  syncify(cap->update(values, {.filters = gte("metadata.i", 0)}));
  EXPECT_EQ(syncify(s->get_size(eq("metadata.seen", true))), kRows);
  DeleteArgs odd{.filters = eq("metadata.odd", 1), .options = QueryOptions({.order = {{"id", "asc"}}, .limit = 9000})};
  syncify(cap->delete_(odd));
  EXPECT_EQ(syncify(s->get_size()), kRows / 2);
  syncify(cap->clear());
  EXPECT_EQ(syncify(s->get_size()), 0);
}

}  // namespace
