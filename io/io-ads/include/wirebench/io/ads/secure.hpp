#pragma once
// Secure ADS: the TLS 1.2 tunnel (own client certificate, the controller's certificate pinned on
// first use) and the TlsConnectInfo exchange that tells the controller who we are, optionally
// with route credentials. After it the tunnel carries raw AMS packets.

#include "wirebench/core/comm.hpp"
#include "wirebench/core/io.hpp"
#include "wirebench/core/task.hpp"
#include "wirebench/io/ads/ams.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace wb::io::ads {

inline constexpr std::size_t kTlsConnectInfoFixed = 64;
// The longest answer we take: a controller announcing more is refused.
inline constexpr std::size_t kTlsConnectInfoMax = 512;
inline constexpr std::uint16_t kTlsConnectInfoAmsFlag = 0x0002;

struct SecureAdsCredentials {
    std::string user;
    std::string password;
};

// The text of an answer's error byte.
std::string tls_connect_info_result_fmt(std::uint8_t error);

// The request record: flags 0x00F0 with credentials, else 0x0010; the route name as Latin-1
// ("?" for what it cannot hold), at most 31 bytes. Credentials that Latin-1 cannot hold or that
// are longer than 255 bytes fail with a text naming the field; nothing is replaced or cut.
std::expected<std::vector<std::uint8_t>, std::string> tls_connect_info_request(
    const AmsNetId& source, std::string_view route_name, const std::optional<SecureAdsCredentials>& credentials);

// How many bytes of an answer to wait for, given what arrived: 64 first, then the announced
// total length when it is plausible (at most 512).
std::size_t tls_connect_info_wanted(std::span<const std::uint8_t> arrived);

// Decodes and judges an answer (everything read): the controller's AmsNetId, or the failure text
// of the connect.
std::expected<AmsNetId, std::string> tls_connect_info_judge(std::span<const std::uint8_t> arrived, bool with_credentials);

// The Secure ADS step of a connect over `link` (a TCP link to the controller): settings from the
// protocol settings (secureStateDir, secureRouteName, secureRegisterRoute), the pin key from the
// transport setting `hostname`, route credentials from WIREBENCH_ADS_PLC_USER and
// WIREBENCH_ADS_PLC_PASSWORD. Every read of the answer is bounded by `reply_timeout`.
struct SecureAdsLink {
    CommPtr tunnel;
    AmsNetId controller;
};
Task<std::expected<SecureAdsLink, std::string>> secure_ads_connect(CommPtr link, const IoConfig& config,
                                                                  const AmsNetId& source,
                                                                  std::optional<Duration> reply_timeout);

}  // namespace wb::io::ads
