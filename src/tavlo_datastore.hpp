#pragma once
// The top package (tavlo_datastore): the declarative construction surface.

#include "tavlo_datastore/data_store/constants.hpp"

namespace tavlo_datastore {

using data_store::DataStoreType;

}  // namespace tavlo_datastore
