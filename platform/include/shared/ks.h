// Kernel-streaming definitions shared by kernel-mode and user-mode code.
#pragma once

#include "_tessivo_base.h"
#include "devioctl.h"
#include "_ks_core.h"    // identifiers, property requests, descriptions, IOCTLs
#include "_ks_pin.h"     // pin connection, states, pin property set
#include "_ks_format.h"   // data formats and ranges, attributes, pin descriptors, topology
