// PortCls definitions of the stand-in.
#pragma once

#include "wdm.h"
#include "../shared/ks.h"
#include "_portcls_property.h"   // PCPROPERTY_REQUEST and property items
#include "_portcls_filter.h"   // automation tables, pin, node and filter descriptors
