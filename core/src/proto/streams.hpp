#pragma once
// Protocol layers as Streams over another Stream. A connection's coroutines are expected to run
// one at a time (one thread or one strand), with at most one read and one write in flight.

#include "net/stream.hpp"
#include "proto/http_obfs.hpp"
#include "proto/ss_codec.hpp"
#include "proto/vmess_codec.hpp"

#include <string>
#include <utility>
#include <vector>

namespace clash::proto {

// Sends `prefix` in front of the first write (or on its own if the peer must speak first).
StreamPtr make_prefixed_stream(StreamPtr inner, Bytes prefix);

// Shadowsocks AEAD to `host:port`; the address goes in the first chunk with the first payload.
StreamPtr make_ss_stream(StreamPtr inner, const SsCipher &cipher, ByteView master_key, const std::string &host,
                         std::uint16_t port);

struct WsOptions {
    std::string path = "/";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string default_host;  // Host header when headers has none: server[:port]
};
// Runs the WebSocket upgrade and returns a stream of binary frames.
task<StreamPtr> ws_client_handshake(StreamPtr inner, const WsOptions &opts);

// VMess AEAD (alterId 0) to `host:port`; the header goes out with the first payload.
StreamPtr make_vmess_stream(StreamPtr inner, const Key16 &cmd_key, VmessSecurity security, const std::string &host,
                            std::uint16_t port);

// HTTP/1.1 header obfuscation: a request head in front of the first write, the response head
// taken off the first reads.
StreamPtr make_http_obfs_stream(StreamPtr inner, const HttpObfsOptions &opts);

// One HTTP/2 stream (PUT `path` at `authority`) carrying the bytes both ways, over a TLS stream
// that agreed on "h2". The request goes out with the first write.
StreamPtr make_h2_stream(StreamPtr inner, const std::string &authority, const std::string &path);

// VLESS (no flow) to `host:port`; the request header goes out with the first payload.
StreamPtr make_vless_stream(StreamPtr inner, const Key16 &uuid, const std::string &host, std::uint16_t port);

}  // namespace clash::proto
