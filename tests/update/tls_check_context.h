#pragma once

// The check's context for one HTTPS endpoint, with the certificate setting
// the TLS tests turn on and off; the Linux and Windows TLS tests share it,
// each with its own build facts.

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "update/check.h"

namespace velmora::update::testing {

inline CheckContext tls_check_context(const std::string& endpoint, bool accept_invalid_certs,
                                      BuildFacts facts) {
  auto settings =
      read_update_settings(nlohmann::json{{"pubkey", "K"},
                                          {"endpoints", {endpoint}},
                                          {"dangerousAcceptInvalidCerts", accept_invalid_certs}});
  EXPECT_TRUE(settings.has_value()) << settings.error().message;
  return CheckContext{settings.value_or(UpdateSettings{}), std::move(facts), {}};
}

}  // namespace velmora::update::testing
