#ifndef NEBRIX_OS_H
#define NEBRIX_OS_H

#include <stdint.h>

#include "nebrix/export.h"

NBX_BEGIN_DECLS

/* The invalid socket. Sockets are the platform's descriptors. */
#define NBX_INVALID_SOCKET (-1)

/* Starts the runtime (the dispatcher thread, the tick, the registries) and the log
 * housekeeping. Counted: only the first call starts and the matching last cleanup stops.
 * The two values are not used. Returns 1 running, 0 failed (only the first call can fail).
 * Call start-up and cleanup from one thread at a time. */
NBX_API int sdk_os_startup(uint32_t reserved1, uint32_t reserved2);
/* Returns 1 when it only counted down, -1 after the full shutdown. Close your TCP clients
 * and links and destroy your timers first; servers and UDP clients are closed for you. */
NBX_API int sdk_os_cleanup(void);

/* The main lock: every callback of the runtime runs under it, so holding it keeps them all
 * from running meanwhile. Re-entrant. Both return 1. */
NBX_API int sdk_main_lock(void);
NBX_API int sdk_main_unlock(void);
NBX_API void sdk_os_sleep(int milliseconds);

/* Text to address: 1 converted, 0 not a valid text, -1 error. family is AF_INET, AF_INET6,
 * or 23 (the IPv6 family number of Windows headers). addr receives 4 or 16 bytes. */
NBX_API int net_os_inet_pton(int family, const char* text, void* addr);

NBX_END_DECLS

#endif
