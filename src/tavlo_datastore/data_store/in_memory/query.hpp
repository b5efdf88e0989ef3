#pragma once
// Utility functions for the in-memory data store: the filter evaluator, candidate
// selection with query options, deletion by filter, and the similarity search.
//
// Every function here is synchronous and takes no lock: callers hold the mutex of
// the chunk map (shared to read, exclusive for deletion) while they run.

#include "tavlo_datastore/data_store/in_memory/candidates.hpp"
#include "tavlo_datastore/data_store/in_memory/evaluator.hpp"
#include "tavlo_datastore/data_store/in_memory/ordering.hpp"
#include "tavlo_datastore/data_store/in_memory/similarity.hpp"
