#ifndef NEBRIX_NEBRIX_H
#define NEBRIX_NEBRIX_H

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
