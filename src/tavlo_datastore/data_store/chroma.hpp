#pragma once
// The Chroma data store: its store and capabilities (the vector capability is in
// chroma/vector.hpp).

#include "tavlo_datastore/data_store/chroma/data_store.hpp"
#include "tavlo_datastore/data_store/chroma/fulltext.hpp"

namespace tavlo_datastore::data_store::chroma {
// Exported: ChromaDataStore, ChromaFulltextCapability.
}  // namespace tavlo_datastore::data_store::chroma
