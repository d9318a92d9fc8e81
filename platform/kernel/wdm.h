// The kernel, HAL and power-manager interface the driver is written against.
// Driver sources include this one header.
#pragma once

#include "nt_types.h"
#include "nt_status.h"
#include "ke_time.h"
#include "hal.h"
#include "ke.h"
#include "ex.h"
#include "rtl.h"
#include "resources.h"
#include "power_types.h"
#include "io_types.h"
#include "io.h"
#include "po.h"
#include "registry.h"
#include "error_log.h"
