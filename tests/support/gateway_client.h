#pragma once
// The model-gateway client the suites that embed through the real client build on the fake
// gateway: every operation on the gateway's URL with one timeout and an embedding model.

#include <memory>
#include <string>

#include "aigw/client.h"
#include "support/fake_gateway.h"

namespace lorewell::testing {

// A zero `timeout` and an empty `embeddingModel` leave the client's own defaults.
inline std::unique_ptr<aigw::HTTPClient> GatewayClient(const FakeGateway& gateway, base::Duration timeout = {},
                                                       const std::string& embeddingModel = "") {
  aigw::Endpoints eps;
  eps.Default.BaseURL = gateway.URL();
  eps.Default.Timeout = timeout;
  eps.Embedding.Model = embeddingModel;
  return aigw::NewClientWithEndpoints(eps);
}

}  // namespace lorewell::testing
