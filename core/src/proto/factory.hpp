#pragma once
// Outbounds of the encrypted protocols ("ss", "vmess", "trojan") built from a profile's proxy entry.

#include "adapter/outbound.hpp"

#include <yaml-cpp/yaml.h>

namespace clash {

// Returns nullptr when `proxy["type"]` is not one of these protocols. Throws ConfigError for a
// malformed entry and UnsupportedProxy for options this core does not speak (e.g. an ss plugin).
OutboundPtr make_protocol_outbound(const YAML::Node &proxy);

}  // namespace clash
