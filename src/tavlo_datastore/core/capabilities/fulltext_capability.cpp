#include "tavlo_datastore/core/capabilities/fulltext_capability.hpp"

#include "tavlo_datastore/exceptions.hpp"

namespace tavlo_datastore::core::capabilities {

Task<void> BaseFulltextCapability::create(Chunk data, CreateArgs args) {
  std::vector<Chunk> chunks;
  chunks.push_back(std::move(data));
  co_await create(std::move(chunks), std::move(args));
}

Task<void> BaseFulltextCapability::create(std::vector<Chunk> data, CreateArgs args) {
  if (data.empty()) co_return;
  auto self = shared_from_this();
  BatchSize effective_batch_size;
  const auto input_count = static_cast<std::int64_t>(data.size());
  std::function<Task<void>()> body = [&]() -> Task<void> {
    effective_batch_size = resolve_batch_size(args.batch_size);
    utils::AsyncBatchFn<Chunk> per_batch = [&](std::vector<Chunk> batch) -> Task<void> {
      return create_with_encryption(std::move(batch), args.kwargs);
    };
    co_await run_batched<Chunk>(std::move(data), effective_batch_size, std::move(per_batch));
  };
  ObservedArgs observed{.input_count = input_count,
                        .batch_size_getter = [&effective_batch_size] { return effective_batch_size; }};
  co_await run_observed_operation<void>(SpanOperation::CREATE, std::move(body), std::move(observed));
}

Task<void> BaseFulltextCapability::create_with_encryption(std::vector<Chunk> chunks, Kwargs kwargs) {
  auto encrypted = encrypt_chunks(std::move(chunks));
  co_await do_create(std::move(encrypted), std::move(kwargs));
}

Task<std::vector<Chunk>> BaseFulltextCapability::retrieve(RetrieveArgs args) {
  auto self = shared_from_this();
  std::function<Task<std::vector<Chunk>>()> body = [&]() -> Task<std::vector<Chunk>> {
    query_features().validate_query_inputs(args.filters, args.options, "retrieve");
    auto chunks = co_await do_retrieve(args.filters, args.options, std::move(args.kwargs));
    co_return decrypt_chunks(std::move(chunks));
  };
  ObservedArgs observed{.filters = args.filters, .options = args.options};
  co_return co_await run_observed_operation<std::vector<Chunk>>(SpanOperation::RETRIEVE, std::move(body),
                                                                std::move(observed));
}

Task<std::vector<Chunk>> BaseFulltextCapability::retrieve_fuzzy(std::string query, RetrieveFuzzyArgs args) {
  auto self = shared_from_this();
  std::function<Task<std::vector<Chunk>>()> body = [&]() -> Task<std::vector<Chunk>> {
    query_features().validate_query_inputs(args.filters, args.options, "retrieve_fuzzy");
    auto chunks = co_await do_retrieve_fuzzy(std::move(query), args.max_distance, args.filters, args.options,
                                             std::move(args.kwargs));
    co_return decrypt_chunks(std::move(chunks));
  };
  ObservedArgs observed{.filters = args.filters, .options = args.options};
  co_return co_await run_observed_operation<std::vector<Chunk>>(SpanOperation::RETRIEVE_FUZZY, std::move(body),
                                                                std::move(observed));
}

// The declared bodies: reached only when a back end defers to them.
Task<void> BaseFulltextCapability::do_create(std::vector<Chunk>, Kwargs) {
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
