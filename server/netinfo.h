// The host's network configuration in the Rookwell's net_status record.
#pragma once
#include <ifaddrs.h>

#include "rk6proto.h"

// Where the report looks. The real host's is netinfo_host_files; tests point
// it at files of their own and a list of interfaces they build.
struct netinfo_source {
    const char *route;  // route table, "/proc/net/route" format
    const char *sysnet; // directory holding <interface>/address
    const char *resolv; // resolver configuration
    int (*list)(ifaddrs **out); // the interface list, as getifaddrs
    void (*release)(ifaddrs *list);
};
extern const netinfo_source netinfo_host_files;

// Fills rec from the interface of the default IPv4 route; never fails:
// whatever cannot be found stays 0.
void netinfo_status(net_status *rec);
void netinfo_status_from(const netinfo_source &src, net_status *rec);
