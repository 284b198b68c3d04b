#ifndef NEBRIX_NEBRIX_H
#define NEBRIX_NEBRIX_H

/**
 * @file nebrix/nebrix.h
 * @brief Every public family of the library.
 *
 * One include for the whole C API; each family's header may also be included alone. Build
 * with `pkg-config nebrix`, or `find_package(Nebrix)` and `Nebrix::nebrix` in CMake.
 *
 * Example, a program that uses several families (examples/integrators/link_client.c):
 * @include integrators/link_client.c
 */

/* Every public family of the library. */
#include "nebrix/dlist.h"
#include "nebrix/function_map.h"
#include "nebrix/link.h"
#include "nebrix/log.h"
#include "nebrix/mutex.h"
#include "nebrix/pap.h"
#include "nebrix/os.h"
#include "nebrix/stream.h"
#include "nebrix/tcp_client.h"
#include "nebrix/tcp_server.h"
#include "nebrix/thread.h"
#include "nebrix/timer.h"
#include "nebrix/tls.h"
#include "nebrix/udp_client.h"
#include "nebrix/userdata.h"
#include "nebrix/version.h"

#endif
