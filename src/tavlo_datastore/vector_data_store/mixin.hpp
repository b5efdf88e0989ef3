#pragma once
// Mixin classes for vector data stores. The package publishes no name of its own:
// CacheCompatibleMixin is reached through its module,
// tavlo_datastore/vector_data_store/mixin/cache_compatible_mixin.hpp.

#include "tavlo_datastore/vector_data_store/mixin/cache_compatible_mixin.hpp"
