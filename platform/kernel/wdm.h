// The kernel, HAL and power-manager interface the driver is written against.
// Driver sources include this one header.
#pragma once

#include "nt_types.h"
#include "nt_status.h"
#include "ke_time.h"
#include "hal.h"
