// The outcome of an operation on the registry tree, in the terms of both kinds of caller: the
// user routines (Reg*) return the Win32 error, the kernel routines (Zw*, Rtl*) the NTSTATUS.
// Keeping the pair together lets one injected failure be seen correctly from both sides.
#pragma once

#include <cstdint>

namespace sim {

struct RegStatus {
    uint32_t win32 = 0;  // ERROR_SUCCESS, ERROR_FILE_NOT_FOUND, ...
    int32_t nt = 0;      // STATUS_SUCCESS, STATUS_OBJECT_NAME_NOT_FOUND, ...

    constexpr bool Ok() const { return win32 == 0 && nt >= 0; }
    constexpr bool operator==(const RegStatus&) const = default;
};

// The statuses the tree itself produces (documented Windows values).
namespace regstatus {
inline constexpr RegStatus Success{0, 0};
// No such key or value.
inline constexpr RegStatus NotFound{2, static_cast<int32_t>(0xC0000034u)};       // STATUS_OBJECT_NAME_NOT_FOUND
inline constexpr RegStatus AccessDenied{5, static_cast<int32_t>(0xC0000022u)};   // STATUS_ACCESS_DENIED
// A key with subkeys, or one of the fixed keys of the machine, cannot be deleted.
inline constexpr RegStatus CannotDelete{5, static_cast<int32_t>(0xC0000121u)};   // STATUS_CANNOT_DELETE
inline constexpr RegStatus InvalidHandle{6, static_cast<int32_t>(0xC0000008u)};  // STATUS_INVALID_HANDLE
inline constexpr RegStatus InvalidParameter{87, static_cast<int32_t>(0xC000000Du)};
inline constexpr RegStatus BadPathName{161, static_cast<int32_t>(0xC000003Bu)};  // STATUS_OBJECT_PATH_SYNTAX_BAD
inline constexpr RegStatus MoreData{234, static_cast<int32_t>(0x80000005u)};     // STATUS_BUFFER_OVERFLOW
inline constexpr RegStatus NoMoreItems{259, static_cast<int32_t>(0x8000001Au)};  // STATUS_NO_MORE_ENTRIES
inline constexpr RegStatus KeyDeleted{1018, static_cast<int32_t>(0xC000017Cu)};  // STATUS_KEY_DELETED
inline constexpr RegStatus ChildMustBeVolatile{1021, static_cast<int32_t>(0xC0000181u)};
inline constexpr RegStatus NoResources{1450, static_cast<int32_t>(0xC000009Au)};  // STATUS_INSUFFICIENT_RESOURCES
}  // namespace regstatus

}  // namespace sim
