// GEOIP lookups through libmaxminddb. Private ranges answer "LAN" before the database is asked, so
// a missing or broken Country.mmdb still routes local traffic.
#include "rules/rule_engine.hpp"

#include "net/ip_literal.hpp"

#include <maxminddb.h>

namespace clash::rules {
namespace {

bool is_lan(const asio::ip::address &ip) {
    if (ip.is_v4()) {
        auto b = ip.to_v4().to_bytes();
        return b[0] == 10 || b[0] == 127 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168) ||
               (b[0] == 169 && b[1] == 254);
    }
    auto v6 = ip.to_v6();
    auto b = v6.to_bytes();
    return v6.is_loopback() || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) || (b[0] & 0xfe) == 0xfc;
}

class MaxMindGeoIp final : public GeoIp {
public:
    explicit MaxMindGeoIp(const std::string &path) {
        if (!path.empty()) open_ = MMDB_open(path.c_str(), MMDB_MODE_MMAP, &db_) == MMDB_SUCCESS;
    }
    ~MaxMindGeoIp() override {
        if (open_) MMDB_close(&db_);
    }
    MaxMindGeoIp(const MaxMindGeoIp &) = delete;
    MaxMindGeoIp &operator=(const MaxMindGeoIp &) = delete;

    bool has_database() const override { return open_; }

    std::string country(const asio::ip::address &given) const override {
        const asio::ip::address ip = net::unmapped(given);
        if (ip.is_unspecified()) return {};
        if (is_lan(ip)) return "LAN";
        if (!open_) return {};

        // The endpoint gives a portable sockaddr for the address.
        const asio::ip::tcp::endpoint ep(ip, 0);
        int err = MMDB_SUCCESS;
        auto res = MMDB_lookup_sockaddr(&db_, reinterpret_cast<const sockaddr *>(ep.data()), &err);
        if (err != MMDB_SUCCESS || !res.found_entry) return {};
        MMDB_entry_data_s data{};
        if (MMDB_get_value(&res.entry, &data, "country", "iso_code", nullptr) != MMDB_SUCCESS || !data.has_data ||
            data.type != MMDB_DATA_TYPE_UTF8_STRING)
            return {};
        std::string code(data.utf8_string, data.data_size);
        for (auto &c : code)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        return code;
    }

private:
    MMDB_s db_{};
    bool open_ = false;
};

}  // namespace

std::shared_ptr<const GeoIp> open_geoip(const std::string &path) { return std::make_shared<MaxMindGeoIp>(path); }

}  // namespace clash::rules
