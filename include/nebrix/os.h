#ifndef NEBRIX_OS_H
#define NEBRIX_OS_H

/**
 * @file nebrix/os.h
 * @brief The runtime: start-up and cleanup, the main lock, address texts.
 *
 * sdk_os_startup() starts one dispatcher thread that delivers every socket and timer event
 * to its callback, one at a time, under the main lock (sdk_main_lock() keeps them all
 * waiting), and the log's housekeeping (sdk_log_config.ini reloaded, files rotated, free
 * space checked every 3 seconds). Start-ups are counted; the last sdk_os_cleanup() stops
 * the thread and closes the UDP clients and TCP servers still open (freeing them stays the
 * caller's). Timers (nebrix/timer.h), TCP clients and servers (nebrix/tcp_client.h,
 * nebrix/tcp_server.h), UDP clients (nebrix/udp_client.h) and links (nebrix/link.h) run
 * on it.
 *
 * Example, a timer on the dispatcher and a datagram exchange on 127.0.0.1
 * (examples/runtime_timer_udp.c):
 * @include runtime_timer_udp.c
 */

#include <stdint.h>

#include "nebrix/export.h"

NBX_BEGIN_DECLS

/** The invalid socket. Sockets are the platform's descriptors. */
#define NBX_INVALID_SOCKET (-1)

/** Starts the runtime (the dispatcher thread, the tick, the registries) and the log
 * housekeeping. Counted: only the first call starts and the matching last cleanup stops.
 * The two values are not used. Returns 1 running, 0 failed (only the first call can fail).
 * Call start-up and cleanup from one thread at a time.
 *
 * A start-up while the dispatcher of an earlier runtime is still finishing waits for it,
 * unless it runs on that dispatcher (from a callback); a callback must therefore not wait
 * for a start-up on another thread.
 *
 * After fork() the child has no runtime, whatever the parent had: its first start-up starts
 * one of its own (its own dispatcher thread, tick and housekeeping timer), and a cleanup
 * matches it. The child must not use, close or destroy anything the parent created: its TCP
 * servers and clients, UDP clients, links and timers belong to the parent's runtime, and
 * their sockets are shared with the parent, so closing one in the child can end the
 * parent's connection. Their copies stay in the child's memory until it exits or execs.
 * Fork from an application thread, not from a callback; the child's main lock starts free
 * (also when the forking thread held it).
 * @param reserved1 not used
 * @param reserved2 not used
 * @return 1 running, 0 failed */
NBX_API int sdk_os_startup(uint32_t reserved1, uint32_t reserved2);
/** Returns 1 when it only counted down, -1 after the full shutdown. Close your TCP clients
 * and links and destroy your timers first; servers and UDP clients are closed for you.
 *
 * Called from another thread, the full shutdown waits for a callback that is running and
 * for the dispatcher thread to end, so no callback runs after it returns. Called from a
 * callback it returns at once, and the dispatcher ends when that callback returns.
 * @return 1 counted down, -1 stopped */
NBX_API int sdk_os_cleanup(void);

/** The main lock: every callback of the runtime runs under it, so holding it keeps them all
 * from running meanwhile. Re-entrant. A thread that has to wait for it gets it once the
 * dispatcher has finished the message it is handling, however busy the dispatcher is (a
 * peer that floods cannot keep the application out). Both return 1.
 * @return 1 */
NBX_API int sdk_main_lock(void);
/** Releases the main lock once (see sdk_main_lock()).
 * @return 1 */
NBX_API int sdk_main_unlock(void);
/** Sleeps the calling thread, resuming after signals until the time is up.
 * @param milliseconds how long; 0 or less returns at once */
NBX_API void sdk_os_sleep(int milliseconds);

/** Text to address: 1 converted, 0 not a valid text, -1 error. family is AF_INET, AF_INET6,
 * or 23 (the IPv6 family number of Windows headers). addr receives 4 or 16 bytes.
 * @param family AF_INET, AF_INET6 or 23
 * @param text the address text
 * @param addr receives the address in network byte order
 * @return 1 converted, 0 not a valid text, -1 error */
NBX_API int net_os_inet_pton(int family, const char* text, void* addr);

NBX_END_DECLS

#endif
