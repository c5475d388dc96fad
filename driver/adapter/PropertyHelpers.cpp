#include "adapter/PropertyHelpers.h"

NTSTATUS PropertyHandlerBasicSupport(PPCPROPERTY_REQUEST request, ULONG accessFlags, ULONG propertyType) {
    if (request == NULL) return STATUS_INVALID_PARAMETER;
    if (request->ValueSize < sizeof(ULONG)) {
        request->ValueSize = 0;
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (request->Value == NULL) {
        request->ValueSize = 0;
        return STATUS_INVALID_PARAMETER;
    }
    if (request->ValueSize < sizeof(KSPROPERTY_DESCRIPTION)) {
        // The value buffer need not be aligned: copy rather than store through a ULONG pointer.
        RtlCopyMemory(request->Value, &accessFlags, sizeof(ULONG));
        request->ValueSize = sizeof(ULONG);
        return STATUS_SUCCESS;
    }
    KSPROPERTY_DESCRIPTION description;
    RtlZeroMemory(&description, sizeof(description));
    description.AccessFlags = accessFlags;
    description.DescriptionSize = sizeof(KSPROPERTY_DESCRIPTION);
    if (propertyType != PROPERTY_TYPE_NONE) {
        description.PropTypeSet.Set = KSPROPTYPESETID_General;
        description.PropTypeSet.Id = propertyType;
    }
    description.PropTypeSet.Flags = 0;
    description.MembersListCount = 0;
    description.Reserved = 0;
    RtlCopyMemory(request->Value, &description, sizeof(description));
    request->ValueSize = sizeof(KSPROPERTY_DESCRIPTION);
    return STATUS_SUCCESS;
}

NTSTATUS ValidatePropertyRequest(PPCPROPERTY_REQUEST request, ULONG valueSize, ULONG minInstanceSize) {
    if (request == NULL) return STATUS_INVALID_PARAMETER;
    if (valueSize == 0) {
        request->ValueSize = 0;
        return STATUS_INVALID_PARAMETER;
    }
    if (request->ValueSize == 0) {
        request->ValueSize = valueSize;
        return STATUS_BUFFER_OVERFLOW;
    }
    // An instance that is claimed but absent is as short as a missing one.
    bool instanceShort = request->InstanceSize < minInstanceSize || (minInstanceSize != 0 && request->Instance == NULL);
    if (request->ValueSize < valueSize || instanceShort) {
        request->ValueSize = 0;
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (request->ValueSize == valueSize && request->Value != NULL) return STATUS_SUCCESS;
    request->ValueSize = 0;
    return STATUS_UNSUCCESSFUL;
}
