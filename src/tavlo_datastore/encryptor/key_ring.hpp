#pragma once
// Package tavlo_datastore::encryptor::key_ring. Exports: InMemoryKeyRing.
// BaseKeyRing is taken from its own module, encryptor/key_ring/key_ring.hpp.

#include "tavlo_datastore/encryptor/key_ring/in_memory_key_ring.hpp"
