#include "proto/factory.hpp"

namespace clash {

OutboundPtr make_protocol_outbound(const YAML::Node &proxy) {
    const auto type = proxy["type"].as<std::string>("");
    if (type == "ss" || type == "vmess" || type == "trojan") {
        throw UnsupportedProxy("proxy type '" + type + "' is not supported yet");
    }
    return nullptr;
}

}  // namespace clash
