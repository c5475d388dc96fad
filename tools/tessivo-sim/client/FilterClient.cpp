/*
 * Opens a kernel streaming filter by its device name and exchanges raw property requests with it.
 * The static builders lay out a request byte by byte, starting from the common header, and
 * Property sends the result and returns error, byte count and value together. The handle is opened
 * for synchronous use, so each request blocks until the driver completes it.
 */
#include "FilterClient.h"

#include <windows.h>
#include <ks.h>
#include <ksmedia.h>

#include <cstring>

namespace tessivo_client {

namespace {

void Append(std::vector<uint8_t>* out, const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    out->insert(out->end(), b, b + n);
}

void AppendU32(std::vector<uint8_t>* out, uint32_t v) { Append(out, &v, sizeof(v)); }

// Builds the 24 bytes of a KSPROPERTY: the 16-byte set GUID, then id and flags. Instance data must
// follow directly behind it.
std::vector<uint8_t> Header(const GUID& set, uint32_t id, uint32_t flags) {
    std::vector<uint8_t> out;
    Append(&out, &set, sizeof(set));
    AppendU32(&out, id);
    AppendU32(&out, flags);
    return out;
}

}  // namespace

FilterClient::FilterClient(const std::wstring& symbolicLink) {
    std::wstring path = symbolicLink;
    if (path.rfind(L"\\??\\", 0) == 0) path = L"\\\\?\\" + path.substr(4);
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
    if (h != INVALID_HANDLE_VALUE) {
        handle_ = reinterpret_cast<uintptr_t>(h);
    } else {
        // handle_ stays unset here, so the destructor has nothing to close.
        openError_ = GetLastError();
    }
}

FilterClient::~FilterClient() {
    if (handle_ != 0) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

FilterClient::Reply FilterClient::Property(const std::vector<uint8_t>& request, uint32_t valueBytes,
                                           const std::vector<uint8_t>& value) {
    Reply reply;
    // The 0xCD fill makes bytes the driver left alone stand out from zeros it wrote. A value
    // longer than valueBytes is cut, and a shorter one leaves the fill behind it.
    reply.value.assign(valueBytes, 0xCD);
    if (!value.empty()) memcpy(reply.value.data(), value.data(), value.size() < valueBytes ? value.size() : valueBytes);
    std::vector<uint8_t> in = request;
    DWORD returned = 0;
    BOOL ok = DeviceIoControl(reinterpret_cast<HANDLE>(handle_), IOCTL_KS_PROPERTY, in.data(), (DWORD)in.size(),
                              valueBytes != 0 ? reply.value.data() : NULL, valueBytes, &returned, NULL);
    // The byte count is kept on failure too, so a size query with valueBytes 0 can still show the
    // count that came back.
    reply.error = ok ? 0 : GetLastError();
    reply.returned = returned;
    return reply;
}

// Lays out 40 bytes: the header, the node with a reserved word, then the channel with another. The
// topology flag marks the request as addressed to a node rather than to the filter.
std::vector<uint8_t> FilterClient::NodeChannelRequest(uint32_t id, uint32_t verb, uint32_t node, int32_t channel,
                                                      bool mute) {
    (void)mute;
    std::vector<uint8_t> out = Header(KSPROPSETID_Audio, id, verb | KSPROPERTY_TYPE_TOPOLOGY);
    AppendU32(&out, node);
    AppendU32(&out, 0);
    Append(&out, &channel, sizeof(channel));
    AppendU32(&out, 0);
    return out;
}

std::vector<uint8_t> FilterClient::JackRequest(uint32_t id, uint32_t verb, const std::vector<uint8_t>& instance) {
    std::vector<uint8_t> out = Header(KSPROPSETID_Jack, id, verb);
    out.insert(out.end(), instance.begin(), instance.end());
    return out;
}

// The pin number and a reserved zero follow the header, 32 bytes in all.
std::vector<uint8_t> FilterClient::PinRequest(uint32_t id, uint32_t pin) {
    std::vector<uint8_t> out = Header(KSPROPSETID_Pin, id, KSPROPERTY_TYPE_GET);
    AppendU32(&out, pin);
    AppendU32(&out, 0);
    return out;
}

std::vector<uint8_t> FilterClient::TopologyNodesRequest() {
    return Header(KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_NODES, KSPROPERTY_TYPE_GET);
}

}  // namespace tessivo_client
