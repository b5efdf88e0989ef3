#pragma once
// Package tavlo_datastore::key_value_store. Exports, in order: BaseKeyValueStore,
// OpenBaoKeyValueStore. The records (Secret, Metadata, ReadOption, WriteOption)
// are taken from key_value_store/key_value_store.hpp.

#include "tavlo_datastore/key_value_store/key_value_store.hpp"
#include "tavlo_datastore/key_value_store/openbao_key_value_store.hpp"
