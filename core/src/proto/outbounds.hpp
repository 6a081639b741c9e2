#pragma once
// Outbound adapters for Shadowsocks, Trojan and VMess.

#include "adapter/outbound.hpp"
#include "proto/ss_codec.hpp"
#include "proto/streams.hpp"
#include "proto/tls.hpp"
#include "proto/vmess_codec.hpp"

namespace clash::proto {

struct SsConfig {
    std::string name, server;
    std::uint16_t port = 0;
    const SsCipher *cipher = nullptr;
    std::string password;
    bool udp = false;
};

class SsOutbound final : public ProxyAdapter {
public:
    explicit SsOutbound(const SsConfig &cfg);
    std::string_view type() const override { return "Shadowsocks"; }
    bool supports_udp() const override { return udp_; }
    task<StreamPtr> handshake(StreamPtr transport, const Metadata &target) override;
    const SsCipher &cipher() const { return cipher_; }
    ByteView master_key() const { return key_; }

private:
    const SsCipher &cipher_;
    Bytes key_;
    bool udp_;
};

struct TrojanConfig {
    std::string name, server;
    std::uint16_t port = 0;
    std::string password;
    TlsOptions tls;
    bool udp = false;
};

class TrojanOutbound final : public ProxyAdapter {
public:
    explicit TrojanOutbound(const TrojanConfig &cfg);
    std::string_view type() const override { return "Trojan"; }
    bool supports_udp() const override { return udp_; }
    task<StreamPtr> handshake(StreamPtr transport, const Metadata &target) override;
    // UDP ASSOCIATE: the returned stream carries trojan UDP frames (see trojan_codec.hpp) both ways.
    task<StreamPtr> handshake_udp(StreamPtr transport, const Metadata &first_target);
    const std::string &password_hash() const { return hash_; }
    TlsClient &tls() { return tls_; }

private:
    std::string hash_;
    TlsClient tls_;
    bool udp_;
};

struct VmessConfig {
    std::string name, server;
    std::uint16_t port = 0;
    Key16 uuid{};
    VmessSecurity security = VmessSecurity::Aes128Gcm;
    bool ws = false;
    WsOptions ws_opts;
    bool tls = false;
    TlsOptions tls_opts;
};

class VmessOutbound final : public ProxyAdapter {
public:
    explicit VmessOutbound(const VmessConfig &cfg);
    std::string_view type() const override { return "Vmess"; }
    task<StreamPtr> handshake(StreamPtr transport, const Metadata &target) override;

private:
    Key16 cmd_key_;
    VmessSecurity security_;
    bool ws_;
    WsOptions ws_opts_;
    std::unique_ptr<TlsClient> tls_;
};

}  // namespace clash::proto
