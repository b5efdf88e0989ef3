#pragma once
// The utilities package: from_langchain, convert_ttl_to_seconds, flatten_dict and the
// simple QueryFilter / QueryOptions (tavlo_datastore::utils). Batching, fuzzy matching,
// the score conversions and to_langchain are used through their own headers.

#include "tavlo_datastore/utils/converter.hpp"
#include "tavlo_datastore/utils/dict.hpp"
#include "tavlo_datastore/utils/ttl.hpp"
#include "tavlo_datastore/utils/types.hpp"
