/*
 * Implements the public fulltext operations on top of the DataStoreCapability helpers. Both create
 * forms end in the list form, which hands the chunks to run_batched_create with a per-batch
 * callback; each batch is encrypted in create_with_encryption before it reaches do_create. The two
 * retrievals wrap their back-end hook in a fetch closure and give it, with filters and options, to
 * run_observed_retrieval. The bodies of the do_ hooks only raise DatastoreNotImplementedError.
 */
#include "tavlo_datastore/core/capabilities/fulltext_capability.hpp"

#include "tavlo_datastore/exceptions.hpp"

namespace tavlo_datastore::core::capabilities {

// The single-chunk form wraps the chunk in a one-element list, so it goes through the same
// batching and encryption as a list.
Task<void> BaseFulltextCapability::create(Chunk data, CreateArgs args) {
  std::vector<Chunk> chunks;
  chunks.push_back(std::move(data));
  co_await create(std::move(chunks), std::move(args));
}

Task<void> BaseFulltextCapability::create(std::vector<Chunk> data, CreateArgs args) {
  // The callback captures args by reference. That holds because args lives in this coroutine frame
  // until run_batched_create completes. Each batch gets its own copy of args.kwargs, since Kwargs
  // is taken by value.
  utils::AsyncBatchFn<Chunk> per_batch = [&](std::vector<Chunk> batch) -> Task<void> {
    return create_with_encryption(std::move(batch), args.kwargs);
  };
  co_await run_batched_create<Chunk>(SpanOperation::CREATE, std::move(data), args.batch_size, std::move(per_batch));
}

Task<void> BaseFulltextCapability::create_with_encryption(std::vector<Chunk> chunks, Kwargs kwargs) {
  auto encrypted = encrypt_chunks(std::move(chunks));
  co_await do_create(std::move(encrypted), std::move(kwargs));
}

Task<std::vector<Chunk>> BaseFulltextCapability::retrieve(RetrieveArgs args) {
  // The closure moves args.kwargs into do_retrieve. args stays alive in the coroutine frame while
  // run_observed_retrieval is awaited.
  auto fetch = [&](Filters filters, Options options) {
    return do_retrieve(std::move(filters), std::move(options), std::move(args.kwargs));
  };
  co_return co_await run_observed_retrieval(SpanOperation::RETRIEVE, std::move(args.filters),
                                            std::move(args.options), std::move(fetch));
}

Task<std::vector<Chunk>> BaseFulltextCapability::retrieve_fuzzy(std::string query, RetrieveFuzzyArgs args) {
  // The query and max_distance reach do_retrieve_fuzzy exactly as the caller gave them.
  auto fetch = [&](Filters filters, Options options) {
    return do_retrieve_fuzzy(std::move(query), args.max_distance, std::move(filters), std::move(options),
                             std::move(args.kwargs));
  };
  co_return co_await run_observed_retrieval(SpanOperation::RETRIEVE_FUZZY, std::move(args.filters),
                                            std::move(args.options), std::move(fetch));
}

// The declared bodies: reached only when a back end defers to them.
Task<void> BaseFulltextCapability::do_create(std::vector<Chunk>, Kwargs) {
  // The unreached co_return makes this body a coroutine, so it returns a Task like the overrides
  // do.
  throw DatastoreNotImplementedError();
  co_return;
}
Task<std::vector<Chunk>> BaseFulltextCapability::do_retrieve(Filters, Options, Kwargs) {
  throw DatastoreNotImplementedError();
  co_return std::vector<Chunk>{};
}
Task<std::vector<Chunk>> BaseFulltextCapability::do_retrieve_fuzzy(std::string, std::int64_t, Filters, Options,
                                                                  Kwargs) {
  throw DatastoreNotImplementedError();
  co_return std::vector<Chunk>{};
}

}  // namespace tavlo_datastore::core::capabilities
