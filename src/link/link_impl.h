// The link record and the internals its three parts share (the receive path, the send path
// and the object itself). Tests, the fuzzers and the benchmark reach them here.
#pragma once

#include <cstdint>

#include "nebrix/dlist.h"
#include "nebrix/link.h"
#include "nebrix/mutex.h"

struct net_link {
    net_tcp_client* client;
    adt_dlist* send_buf_ls;
    char recv_buf[LINK_BUF_SIZE];
    int32_t recv_len;
    net_link_parase_cbk parase_protocol;
    net_link_disconnect_cbk on_disconnect;
    void* udata;
    sdk_mutex* mtx_send;
    int32_t time_count;
    int32_t type;
    uint32_t seq;
    sdk_mutex* mtx_process;
    int32_t ip_ver;

    // Beyond the fields above, which keep their order:
    uint32_t receiving_tid;  // the thread inside the receive path, 0 when none
    int receiving;           // its depth (a parse callback may read again)
    bool doomed;             // destroyed from its own parse callback: freed when it returns
    bool destroying;         // net_link_destroy is under way on some thread
    uint32_t lock_owner;     // the thread holding net_link_lock, and how often
    int lock_depth;
    bool addr_known;         // the header addresses below were read from the connection
    uint32_t addr_remote;    // the peer's IPv4 address, host order; 0 for IPv6
    uint32_t addr_local;     // our own IPv4 address, host order; 0 for IPv6
    bool lock_counted;       // net_link_lock was taken without the main lock
    int senders;             // threads inside a send call (waiting for mtx_send or holding it)

    // The send queue's accounts, written under mtx_send, read without it.
    int64_t queued_bytes;     // bytes waiting in send_buf_ls
    int queued_packets;       // the submissions they belong to (the queue limit counts them)
    int64_t discarded_bytes;  // bytes thrown away from the queue since create
    net_link_drained_cbk on_drained;
    bool drain_pending;       // the queue held bytes since it was last found empty
    int64_t last_write_ns;    // when the link last wrote to its client (steady clock)
    int64_t flush_posted_ns;  // when a flush was left to the dispatcher, 0 for none
    int writing;              // head records the dispatcher is writing without mtx_send
    uint32_t epoch;           // the runtime start-up the link belongs to, 0 for none yet

    // Invalid headers met by the receive path, reported at most once a second.
    int64_t invalid_report_ns;
    int invalid_unreported;
};

// The packet scanner over len bytes: the offset of the first byte to keep; *package_len
// (0 on entry) becomes the length of a whole packet starting there, or stays 0. -1 for a
// null argument.
int32_t protocol_parase_net_data(const char* data, int32_t len, int32_t* package_len);

namespace nbx::link {

// The process-wide queue limit.
int max_package_buf();

// Frees every queued record (under mtx_send), keeping the head when keep_offered and the
// client has been given a part of it; the bytes thrown away count as discarded.
void discard_queue(net_link* link, bool keep_offered = false);

// The steady clock in nanoseconds.
int64_t now_ns();

// True, after a report in function's name, when the runtime the link was set up in has been
// cleaned up (or replaced by a later start-up).
bool runtime_gone(net_link* link, const char* function);

// Frees the record itself: the queue, the list, the mutexes. The client is gone already.
void free_link(net_link* link);

// The scanner with a count of the invalid headers it met, for logging them once per pass.
int32_t scan(const char* data, int32_t len, int32_t* package_len, int* invalid);

// The kind of a whole packet, from its first bytes.
int32_t packet_kind(const char* packet, int32_t len);

// Reads into a buffer: bytes read, 0 for "nothing now", -1 for an error or the end.
using ReadFn = int (*)(void* ctx, char* buf, int room);

// One read event's work over read: reads until it answers 0 or less (or the per-event
// budget is spent), delivering every whole packet to the parse callback. 0, or -1 when the
// connection must be dropped (a failed read, or a full buffer nothing can consume).
// *destroyed (may be null) is set when a callback destroyed the link.
int receive(net_link* link, ReadFn read, void* ctx, bool* destroyed = nullptr);

// The most bytes one read event takes before the dispatcher serves others.
inline constexpr int kReadBudget = 64 * 1024;

}  // namespace nbx::link
