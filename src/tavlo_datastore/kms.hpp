#pragma once
// Package tavlo_datastore::kms. Exports, in order: BaseKeyManagementService,
// OpenBaoKeyManagementService.

#include "tavlo_datastore/kms/kms.hpp"
#include "tavlo_datastore/kms/openbao_kms.hpp"
