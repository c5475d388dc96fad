// The security of a named object, as the access checks of the user-mode stand-in read it: the
// DACL (in order), the owner and the mandatory integrity label, taken from the descriptor a
// program passed in SECURITY_ATTRIBUTES or made by default from the creator's token.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sim/process/UserProcessState.h"

namespace um {

struct GenericMapping {
    uint32_t Read;
    uint32_t Write;
    uint32_t Execute;
    uint32_t All;
};

extern const GenericMapping kEventMapping;
extern const GenericMapping kMutantMapping;
extern const GenericMapping kSemaphoreMapping;

// Replaces generic rights by the object type's specific ones (MAXIMUM_ALLOWED is kept).
uint32_t MapGenericAccess(uint32_t access, const GenericMapping& mapping);

// Binary SIDs. `limit` bounds what may be read.
bool IsValidSidBytes(const void* sid, size_t limit);
size_t SidLengthBytes(const void* sid);
std::wstring SidToString(const void* sid);
// "S-1-5-32-544" or an SDDL abbreviation ("WD", "LW"...); empty on failure.
std::vector<BYTE> SidFromString(const std::wstring& text);

// Walks an ACL's ACEs within its AclSize; false when the ACL is malformed.
bool IsValidAclBytes(const ACL* acl);

struct AccessEntry {
    BYTE Type;      // ACCESS_ALLOWED_ACE_TYPE / ACCESS_DENIED_ACE_TYPE
    BYTE Flags;
    uint32_t Mask;
    std::wstring Sid;
};

class ObjectSecurity {
public:
    // From a program's descriptor (absolute or self-relative). Pieces it lacks come from the
    // creator as Windows fills them: owner the creator's user, a low creator's own label.
    static bool FromDescriptor(const void* descriptor, const sim::ProcessToken& creator,
                               ObjectSecurity* out, DWORD* error);
    // What an object made without a descriptor gets: full access for the creator's user,
    // LocalSystem and (for an elevated creator) the administrators.
    static ObjectSecurity Default(const sim::ProcessToken& creator);

    // The access check of an open: `desired` (generic rights allowed, MAXIMUM_ALLOWED too)
    // against the DACL and the integrity label. On success *granted gets the rights the handle
    // carries; on failure ERROR_ACCESS_DENIED.
    bool Check(const sim::ProcessToken& token, uint32_t desired, const GenericMapping& mapping,
               uint32_t* granted) const;

    bool DaclPresent = false;   // false or a NULL DACL: everybody gets everything
    bool NullDacl = false;
    std::vector<AccessEntry> Dacl;
    std::wstring Owner;
    uint32_t LabelRid = SECURITY_MANDATORY_MEDIUM_RID;  // no label reads as medium
    uint32_t LabelPolicy = SYSTEM_MANDATORY_LABEL_NO_WRITE_UP;
};

// Whether `token` holds `sid` (its user, the groups every user has, administrators when elevated).
bool TokenHasSid(const sim::ProcessToken& token, const std::wstring& sid);

}  // namespace um
