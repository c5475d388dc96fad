// PortCls definitions of the stand-in.
#pragma once

#include "wdm.h"
#include "../shared/ks.h"
#include "_portcls_property.h"   // PCPROPERTY_REQUEST and property items
