// Property request helpers shared by the adapter's and the miniport's PortCls property handlers:
// the exact-size check and the basic-support reply.
#pragma once

#include <wdm.h>
#include <portcls.h>

// propertyType: a VARTYPE of KSPROPTYPESETID_General, or PROPERTY_TYPE_NONE.
#define PROPERTY_TYPE_NONE 0xFFFF

// The basic-support reply: below 4 bytes STATUS_BUFFER_TOO_SMALL; 4 to 39 bytes the access
// flags only; 40 bytes or more a whole KSPROPERTY_DESCRIPTION.
NTSTATUS PropertyHandlerBasicSupport(PPCPROPERTY_REQUEST request, ULONG accessFlags, ULONG propertyType);

// The exact-size check of a property request: a size query (value size 0) gets the size and
// STATUS_BUFFER_OVERFLOW; a short value or instance STATUS_BUFFER_TOO_SMALL; a larger value
// STATUS_UNSUCCESSFUL; exactly valueSize bytes STATUS_SUCCESS. Failures other than the size
// query leave the value size 0.
NTSTATUS ValidatePropertyRequest(PPCPROPERTY_REQUEST request, ULONG valueSize, ULONG minInstanceSize);
