#pragma once
// Builds the outbound a profile's proxy entry describes.

#include "adapter/outbound.hpp"

#include <yaml-cpp/yaml.h>

namespace clash {

// Types: http, socks5, ss, vmess, vless, trojan. nullptr for any other type. Throws ConfigError for a
// malformed entry and UnsupportedProxy for options this core does not speak (e.g. an ss plugin).
OutboundPtr make_outbound(const YAML::Node &proxy);

}  // namespace clash
