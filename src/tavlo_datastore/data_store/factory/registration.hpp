#pragma once
// The last stage of build_data_store: registers on a constructed store the
// capabilities a validated configuration asks for, with its encryption and embedding
// invoker. Everything that can be checked without changing the store is checked
// first (capability names, support, a registrar per capability, the invoker, each
// capability's prerequisites); a failure there leaves the store as constructed.
// Then encryption is set, then each capability is registered in the order asked.

#include <functional>
#include <map>
#include <optional>
#include <vector>

#include <boost/json/object.hpp>

#include "tavlo_datastore/data_store/base.hpp"
#include "tavlo_datastore/data_store/config.hpp"
#include "tavlo_datastore/data_store/constants.hpp"

namespace tavlo_datastore::data_store {

// Registers one capability on a store from the configuration and the resolved invoker.
using CapabilityRegistrar =
    std::function<void(BaseDataStore& datastore, const DataStoreConfig& config, const EMInvokerPtr& em_invoker)>;

// Builds an embedding invoker from its serialisable reference.
using EMInvokerBuilder = std::function<EMInvokerPtr(const EMInvokerConfig& config)>;

namespace detail {

struct CapabilityTypeLess {
  bool operator()(CapabilityType a, CapabilityType b) const noexcept {
    return static_cast<int>(a) < static_cast<int>(b);
  }
};

// FULLTEXT, VECTOR, HYBRID and FILE; GRAPH has no registrar.
const std::map<CapabilityType, CapabilityRegistrar, CapabilityTypeLess>& capability_registrars();

// The invoker builder of the inference library.
EMInvokerPtr build_inference_em_invoker(const EMInvokerConfig& config);

void register_configured_capabilities(BaseDataStore& datastore, DataStoreType data_store_type,
                                      const DataStoreConfig& config,
                                      const EMInvokerBuilder& build_em_invoker = build_inference_em_invoker);

std::vector<CapabilityType> normalize_capabilities(const std::optional<std::vector<CapabilityRequest>>& capabilities,
                                                   DataStoreType data_store_type);
void validate_capabilities_supported(const BaseDataStore& datastore, DataStoreType data_store_type,
                                     const std::vector<CapabilityType>& capabilities);
EMInvokerPtr resolve_vector_em_invoker(const std::optional<VectorConfig>& vector_config,
                                       const EMInvokerBuilder& build_em_invoker);
void validate_capability_config(const std::vector<CapabilityType>& capabilities, const DataStoreConfig& config,
                                const EMInvokerPtr& resolved_em_invoker);
std::vector<core::capabilities::SearchConfig> normalize_hybrid_config(const HybridConfig& hybrid_config,
                                                                      const EMInvokerPtr& default_em_invoker);
core::capabilities::SearchConfig normalize_hybrid_config_dict(const boost::json::object& item,
                                                              const EMInvokerPtr& default_em_invoker);

}  // namespace detail
}  // namespace tavlo_datastore::data_store
