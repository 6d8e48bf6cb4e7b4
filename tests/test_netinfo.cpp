// Network status from fake route tables, hardware address files, resolver
// files and interface lists, and once from the real host.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "netinfo.h"
#include "support/server_fixture.h"

namespace {

// One interface list entry of the fake getifaddrs.
struct fake_if {
    const char *name;
    int family; // AF_INET, AF_INET6 or AF_PACKET (no address)
    const char *addr, *mask;
};

// What fake_list hands out. A test fills it before run(), and since it is a global, SetUp empties
// it between tests.
std::vector<fake_if> ifs;
// Storage for the list handed out; rebuilt on every call.
std::vector<ifaddrs> nodes;
// The nodes point into this vector, so it must not reallocate while a list is being built.
std::vector<sockaddr_storage> addrs;
int releases;

// Null text gives a null address, which is how a test describes an interface without a netmask.
// The pointer returned is good until addrs is next cleared or reallocated.
sockaddr *sa(int family, const char *text) {
    if (!text) return nullptr;
    addrs.emplace_back();
    sockaddr_storage &s = addrs.back();
    std::memset(&s, 0, sizeof s);
    s.ss_family = static_cast<sa_family_t>(family);
    if (family == AF_INET) inet_pton(AF_INET, text, &reinterpret_cast<sockaddr_in &>(s).sin_addr);
    else inet_pton(AF_INET6, text, &reinterpret_cast<sockaddr_in6 &>(s).sin6_addr);
    return reinterpret_cast<sockaddr *>(&s);
}

int fake_list(ifaddrs **out) {
    // Sized in full before any links are made, so the ifa_next pointers to later elements stay
    // valid.
    nodes.assign(ifs.size(), ifaddrs{});
    addrs.clear();
    // Each entry needs at most two addresses, its own and its mask, so five entries reserve ten.
    // Without this, a later emplace_back could move the storage and leave earlier nodes pointing
    // at freed memory.
    addrs.reserve(2 * ifs.size());
    for (size_t i = 0; i < ifs.size(); i++) {
        ifaddrs &n = nodes[i];
        n.ifa_name = const_cast<char *>(ifs[i].name);
        // An AF_PACKET entry gets no address at all, so the code under test meets a null ifa_addr,
        // which getifaddrs is allowed to return.
        n.ifa_addr = ifs[i].family == AF_PACKET ? nullptr : sa(ifs[i].family, ifs[i].addr);
        n.ifa_netmask = ifs[i].family == AF_PACKET ? nullptr : sa(ifs[i].family, ifs[i].mask);
        n.ifa_next = i + 1 < ifs.size() ? &nodes[i + 1] : nullptr;
    }
    *out = nodes.empty() ? nullptr : nodes.data();
    return 0;
}
// The list lives in the globals above, so there is nothing to free; the count lets a test check
// that the list was given back.
void fake_release(ifaddrs *) { releases++; }

// Leaves *out unset, so the caller has to go by the return value.
int failing_list(ifaddrs **) { return -1; }

// Builds a small fake host in a temporary directory: a test writes the files and fills ifs, then
// run() reads them through src. The members depend on their order, since the paths are made from
// dir and src points into the paths.
class NetInfo : public ::testing::Test {
protected:
    rk6test::tmpdir dir;
    std::string route = dir.file("route"), resolv = dir.file("resolv.conf"), sysnet = dir.file("net");
    // Holds bare pointers into the strings above. A test that assigns a new path must set the
    // pointer in src again.
    netinfo_source src{route.c_str(), sysnet.c_str(), resolv.c_str(), fake_list, fake_release};

    void SetUp() override {
        ifs.clear();
        releases = 0;
        mkdir(sysnet.c_str(), 0700);
    }
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // run() reads it.
    static void write(const std::string &path, const std::string &text) { std::ofstream(path) << text; }
    void mac(const char *ifname, const std::string &text) {
        std::string d = sysnet + "/" + ifname;
        mkdir(d.c_str(), 0700);
        write(d + "/address", text);
    }
    net_status run() {
        net_status r;
        // Filled with a non-zero pattern, so a field the call forgets to set does not pass for a
        // zero.
        std::memset(&r, 0xAB, sizeof r);
        netinfo_status_from(src, &r);
        return r;
    }
};

const char *kRouteHead = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

TEST_F(NetInfo, DefaultRouteInterfaceFillsEverything) {
    write(route, std::string(kRouteHead) +
                     "wlan0\t000A0A0A\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"  // not default
                     "eth1\t00000000\t0202A8C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n"   // default, but down
                     "eth0\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"   // the one
                     "eth2\t00000000\t0303A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"); // later
    mac("eth0", "52:54:00:ab:cd:ef\n");
    // Only the first IPv4 entry of eth0 may be used: the loopback, the entry without an address,
    // the IPv6 one and the second IPv4 one all have to be passed over.
    ifs = {{"lo", AF_INET, "127.0.0.1", "255.0.0.0"},
           {"eth0", AF_PACKET, nullptr, nullptr},
           {"eth0", AF_INET6, "fe80::1", "ffff:ffff:ffff:ffff::"},
           {"eth0", AF_INET, "192.168.1.23", "255.255.255.0"},
           {"eth0", AF_INET, "10.9.9.9", "255.0.0.0"}};
    write(resolv, "# generated\nsearch example.org\nnameserver 192.168.1.1\n"
                  "nameserver 2001:db8::53\nnameserver 9.9.9.9\nnameserver 1.1.1.1\n");
    net_status r = run();
    EXPECT_EQ(r.present, 1);
    EXPECT_EQ(r.ready, 1);
    EXPECT_EQ(r.link, 3);
    EXPECT_EQ(r.wifi, 0);
    const uint8_t want_mac[6] = {0x52, 0x54, 0x00, 0xAB, 0xCD, 0xEF};
    EXPECT_EQ(0, std::memcmp(r.mac, want_mac, 6));
    EXPECT_EQ(r.pad[0] | r.pad[1], 0);
    EXPECT_EQ(r.ip, 0xC0A80117u);
    EXPECT_EQ(r.mask, 0xFFFFFF00u);
    EXPECT_EQ(r.gw, 0xC0A80101u);
    EXPECT_EQ(r.dns[0], 0xC0A80101u);
    EXPECT_EQ(r.dns[1], 0x09090909u) << "the IPv6 name server is skipped, the third one not taken";
    EXPECT_EQ(r.rssi, 0);
    EXPECT_EQ(releases, 1);
}

TEST_F(NetInfo, NoDefaultRouteLeavesAllButPresentAndReady) {
    const char *tables[] = {
        "", // header only
        "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n",
        "eth0\t00000000\t0101A8C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n", // down
        "eth0\t00000000\n",                                             // short line
    };
    // The hardware address, interface address and name server are all there to be found, so the
    // zeros expected below come from the missing route alone.
    mac("eth0", "52:54:00:ab:cd:ef\n");
    ifs = {{"eth0", AF_INET, "192.168.1.23", "255.255.255.0"}};
    write(resolv, "nameserver 192.168.1.1\n");
    for (const char *t : tables) {
        write(route, std::string(kRouteHead) + t);
        net_status r = run();
        net_status want{};
        want.present = want.ready = 1;
        // Compares the whole struct, pad bytes included, so nothing of the 0xAB pattern may be
        // left.
        EXPECT_EQ(0, std::memcmp(&r, &want, sizeof r)) << t;
    }
    // No route file at all.
    route = dir.file("missing");
    // The assignment may have moved the string's buffer, so the old pointer can no longer be used.
    src.route = route.c_str();
    net_status r = run();
    EXPECT_EQ(r.present + r.ready, 2);
    EXPECT_EQ(r.gw | r.ip | r.dns[0], 0u);
}

TEST_F(NetInfo, IPv6OnlyInterface) {
    write(route, std::string(kRouteHead) + "eth0\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n");
    mac("eth0", "00:11:22:33:44:55\n");
    // eth1 has an IPv4 address but not the default route, so its address must not stand in for the
    // one eth0 lacks.
    ifs = {{"eth1", AF_INET, "10.0.0.2", "255.0.0.0"}, {"eth0", AF_INET6, "2001:db8::2", "ffff:ffff::"}};
    write(resolv, "nameserver 10.0.0.1\n");
    net_status r = run();
    EXPECT_EQ(r.ip, 0u);
    EXPECT_EQ(r.mask, 0u);
    // link stays 0 without an IPv4 address, even though the route is up and its gateway is
    // reported.
    EXPECT_EQ(r.link, 0);
    EXPECT_EQ(r.mac[5], 0x55);
    EXPECT_EQ(r.gw, 0xC0A80101u);
    EXPECT_EQ(r.dns[0], 0x0A000001u);
    EXPECT_EQ(r.dns[1], 0u);
}

TEST_F(NetInfo, MissingPiecesStayZero) {
    write(route, std::string(kRouteHead) + "eth0\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n");
    mac("eth0", "52:54:zz\n"); // unreadable
    ifs = {{"eth0", AF_INET, "192.168.1.23", nullptr}}; // no netmask
    net_status r = run();                               // and no resolver file
    // The first two bytes, 52 and 54, are readable, yet one bad byte makes the whole address zero.
    EXPECT_EQ(0, std::memcmp(r.mac, "\0\0\0\0\0\0", 6));
    EXPECT_EQ(r.ip, 0xC0A80117u);
    EXPECT_EQ(r.mask, 0u);
    EXPECT_EQ(r.link, 3);
    EXPECT_EQ(r.dns[0] | r.dns[1], 0u);
    // An interface list that cannot be read.
    src.list = failing_list;
    r = run();
    EXPECT_EQ(r.ip, 0u);
    EXPECT_EQ(r.link, 0);
    // The gateway comes from the route table, so it survives the failed interface list.
    EXPECT_EQ(r.gw, 0xC0A80101u);
}

TEST_F(NetInfo, LongInterfaceNameAndLinesAreBounded) {
    // Over-long names and lines are cut, never overflow; parsing goes on
    // with the lines after them.
    write(route, std::string(kRouteHead) + std::string(100, 'z') + "\t00000000\t0101A8C0\t0003\n" +
                     std::string(2000, 'x') + "\neth0\t00000000\t0101A8C0\t0003\n");
    write(resolv, "nameserver " + std::string(600, '1') + "\nnameserver 8.8.8.8\n");
    net_status r = run();
    EXPECT_EQ(r.gw, 0xC0A80101u);
    EXPECT_EQ(r.dns[0], 0x08080808u);
}

TEST(NetInfoHost, RealHost) {
    net_status r;
    std::memset(&r, 0xAB, sizeof r);
    netinfo_status(&r);
    EXPECT_EQ(r.present, 1);
    EXPECT_EQ(r.ready, 1);
    EXPECT_EQ(r.wifi, 0);
    EXPECT_EQ(r.rssi, 0);
    // The host may have no default route or no IPv4 address, so link is checked against whatever
    // ip was found, and the mask only when there is one.
    EXPECT_EQ(r.link, r.ip ? 3 : 0);
    if (r.ip) {
        EXPECT_NE(r.mask, 0u);
    }
}

} // namespace
