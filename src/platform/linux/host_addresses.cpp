/*
 * Turns text into IpAddress values that hold the raw bytes in network order and the normalised
 * text form. A literal is parsed without any lookup, while resolve_host asks the system resolver
 * and may block; from_v4 and from_v6 build the result for both.
 */
#include "platform/host_addresses.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace k4::platform {

namespace {

IpAddress from_v4(const in_addr& a) {
    IpAddress ip;
    std::memcpy(ip.bytes.data(), &a, 4);
    char buf[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a, buf, sizeof buf);
    ip.text = buf;
    return ip;
}

IpAddress from_v6(const in6_addr& a) {
    IpAddress ip;
    ip.v6 = true;
    std::memcpy(ip.bytes.data(), &a, 16);
    char buf[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, &a, buf, sizeof buf);
    ip.text = buf;
    return ip;
}

}  // namespace

// inet_pton wants all four decimal parts, so a short form such as "127.1" is no literal here.
std::optional<IpAddress> parse_ip_literal(const std::string& text) {
    in_addr v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return from_v4(v4);
    in6_addr v6{};
    if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) return from_v6(v6);
    return std::nullopt;
}

std::optional<std::vector<IpAddress>> resolve_host(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Fixing the socket type keeps getaddrinfo from listing each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* head = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &head) != 0 || !head) return std::nullopt;
    std::vector<IpAddress> out;
    for (auto* p = head; p; p = p->ai_next) {
        if (p->ai_family == AF_INET) out.push_back(from_v4(reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr));
        else if (p->ai_family == AF_INET6) out.push_back(from_v6(reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr));
    }
    ::freeaddrinfo(head);
    // A successful lookup with neither IPv4 nor IPv6 entries counts as a failure, so a returned
    // list has at least one element.
    if (out.empty()) return std::nullopt;
    return out;
}

}  // namespace k4::platform
