// One node of a filter's topology: its index and its type.
#pragma once

#include <windows.h>
#include <ks.h>

class CKsNode {
public:
    CKsNode(ULONG id, REFGUID type, HRESULT* result);
    // A copy of `source`, or the empty record when it is NULL.
    CKsNode(const CKsNode* source, HRESULT* result);

    ULONG GetId() const { return m_id; }
    const GUID& GetType() const { return m_type; }
    ULONG GetCpuResources() const { return m_cpuResources; }

private:
    ULONG m_id;
    ULONG m_cpuResources;
    GUID m_type;
};
