#pragma once
// Package tavlo_datastore::encryptor. Exports, in order: AESGCMEncryptor,
// KeyRotatingEncryptor. BaseEncryptor and KmsEncryptor are taken from their own
// modules (encryptor/encryptor.hpp, encryptor/kms_encryptor.hpp).

#include "tavlo_datastore/encryptor/aes_gcm_encryptor.hpp"
#include "tavlo_datastore/encryptor/key_rotating_encryptor.hpp"
