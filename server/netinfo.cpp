// Network status: default route, its interface's addresses, name servers.
#include "netinfo.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

const netinfo_source netinfo_host_files = {
    "/proc/net/route", "/sys/class/net", "/etc/resolv.conf", getifaddrs, freeifaddrs,
};

namespace {

// Closes the stream on every return path. A null path leaves f null, just like a failed open, so
// callers test only f.
struct file {
    FILE *f;
    explicit file(const char *path) : f(path ? std::fopen(path, "r") : nullptr) {}
    ~file() {
        if (f) std::fclose(f);
    }
    file(const file &) = delete;
    file &operator=(const file &) = delete;
};

// Interface name of the first up route to destination 0; its gateway in *gw
// (most significant byte first). False when there is none.
bool default_route(const char *path, char (&name)[64], uint32_t *gw) {
    file in(path);
    if (!in.f) return false;
    char line[512];
    while (std::fgets(line, sizeof line, in.f)) {
        unsigned long dest, via;
        unsigned flags;
        // A heading such as "Iface Destination Gateway Flags" yields two conversions, not four:
        // "De" passes as hex, then "stination" stops the scan. Rejected lines still overwrite
        // name, so it means something only when the result is true.
        if (std::sscanf(line, "%63s %lx %lx %x", name, &dest, &via, &flags) != 4) continue;
        if (dest != 0 || !(flags & 1)) continue;
        // The file shows the address's bytes in memory order as one number.
        *gw = ntohl(static_cast<uint32_t>(via));
        return true;
    }
    return false;
}

void read_mac(const netinfo_source &src, const char *ifname, uint8_t (&mac)[6]) {
    char path[256];
    if (std::snprintf(path, sizeof path, "%s/%s/address", src.sysnet, ifname) >= int(sizeof path)) return;
    file in(path);
    unsigned b[6];
    // Parsed into b first, so a malformed address leaves mac untouched instead of half filled.
    if (!in.f || std::fscanf(in.f, "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) != 6) return;
    for (int i = 0; i < 6; i++) mac[i] = static_cast<uint8_t>(b[i]);
}

void read_ipv4(const netinfo_source &src, const char *ifname, net_status *rec) {
    ifaddrs *list = nullptr;
    if (!src.list || src.list(&list) != 0) return;
    for (ifaddrs *a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !a->ifa_name) continue;
        if (std::strcmp(a->ifa_name, ifname) != 0) continue;
        rec->ip = ntohl(reinterpret_cast<const sockaddr_in *>(a->ifa_addr)->sin_addr.s_addr);
        if (a->ifa_netmask) rec->mask = ntohl(reinterpret_cast<const sockaddr_in *>(a->ifa_netmask)->sin_addr.s_addr);
        // Only the interface's first IPv4 entry counts; leaving the loop here still reaches the
        // release below.
        break;
    }
    if (src.release && list) src.release(list);
}

void read_dns(const char *path, net_status *rec) {
    file in(path);
    if (!in.f) return;
    char line[512];
    int n = 0;
    while (n < 2 && std::fgets(line, sizeof line, in.f)) {
        char key[64], value[64];
        if (std::sscanf(line, " %63s %63s", key, value) != 2 || std::strcmp(key, "nameserver") != 0) continue;
        in_addr a;
        // An IPv6 server fails this conversion and takes no slot, so a later IPv4 one can still
        // fill dns[0].
        if (inet_pton(AF_INET, value, &a) != 1) continue;
        rec->dns[n++] = ntohl(a.s_addr);
    }
}

} // namespace

// Clearing rec first is what makes every failed lookup read as 0. Without a default route only
// present and ready are set, and the name servers are not read either.
void netinfo_status_from(const netinfo_source &src, net_status *rec) {
    std::memset(rec, 0, sizeof *rec);
    rec->present = 1;
    rec->ready = 1;
    char ifname[64];
    uint32_t gw = 0;
    if (!default_route(src.route, ifname, &gw)) return;
    rec->gw = gw;
    read_mac(src, ifname, rec->mac);
    read_ipv4(src, ifname, rec);
    // link depends on an IPv4 address having been found, not on the route alone.
    if (rec->ip != 0) rec->link = 3;
    read_dns(src.resolv, rec);
}

void netinfo_status(net_status *rec) { netinfo_status_from(netinfo_host_files, rec); }
