// The UDP client as the runtime sees it.
#pragma once

#include <cstdint>

#include "nebrix/dlist.h"
#include "nebrix/udp_client.h"

struct net_udp_client {
    char local_ip[16];
    unsigned short local_port;
    int status;
    net_udp_client_cbk read_cb;
    void* read_arg;
    net_udp_client_cbk write_cb;
    void* write_arg;
    int sockfd;
    adt_dlist_node* node;
    std::uint32_t epoch;
};
