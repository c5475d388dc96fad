#include "KsNode.h"

namespace {

// "NONE" in memory order: no node of this library runs on the processor.
const ULONG kNoCpuResources = 0x454E4F4E;

}  // namespace

CKsNode::CKsNode(ULONG id, REFGUID type, HRESULT* result) : m_id(id), m_cpuResources(kNoCpuResources), m_type(type)
{
    if (result != NULL) *result = S_OK;
}

CKsNode::CKsNode(const CKsNode* source, HRESULT* result) : m_id(0), m_cpuResources(kNoCpuResources), m_type(GUID_NULL)
{
    if (source != NULL) {
        m_id = source->m_id;
        m_cpuResources = source->m_cpuResources;
        m_type = source->m_type;
    }
    if (result != NULL) *result = S_OK;
}
