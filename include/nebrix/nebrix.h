#ifndef NEBRIX_NEBRIX_H
#define NEBRIX_NEBRIX_H

/* Every public family of the library. */
#include "nebrix/dlist.h"
#include "nebrix/log.h"
#include "nebrix/mutex.h"
#include "nebrix/stream.h"
#include "nebrix/thread.h"
#include "nebrix/userdata.h"

#endif
