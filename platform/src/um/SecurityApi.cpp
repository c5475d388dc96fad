// SIDs, ACLs and security descriptors in their Windows layouts.
#include <windows.h>

#include <cstring>

#include "ObjectSecurity.h"
#include "UmHandles.h"

using um::FailBool;

namespace {

// Builds, checks and reads SIDs, ACLs and security descriptors in place, working on raw memory;
// AllocateAndInitializeSid is the one routine here that allocates. The exported ACE adders end in
// AddAce, which walks the existing entries to find where the next one goes. Descriptor setters
// pass through Absolute, which admits the pointer form alone, while Piece lets readers of owners,
// groups and ACLs handle the offset form too. InitializeAcl has to run before ACEs are added, and
// InitializeSecurityDescriptor before a setter, because the later steps check the headers those
// calls write.
constexpr size_t kMaxSidBytes = 8 + 4 * SID_MAX_SUB_AUTHORITIES;

size_t SidBytes(PSID sid) { return um::SidLengthBytes(sid); }

// The limit is 8 + 4 * 15 = 68 bytes: the fixed SID header plus the largest number of
// sub-authorities Windows allows.
bool ValidSid(PSID sid) { return um::IsValidSidBytes(sid, kMaxSidBytes); }

// The first free byte after the ACL's ACEs, or 0 when the ACL is malformed.
size_t UsedBytes(const ACL* acl) {
    // Validation comes first because the loop relies on each AceSize to reach the next header.
    // Zero is free to mean failure, since a good ACL uses at least its own 8-byte header.
    if (!um::IsValidAclBytes(acl)) return 0;
    const auto* base = reinterpret_cast<const BYTE*>(acl);
    size_t offset = sizeof(ACL);
    for (WORD i = 0; i < acl->AceCount; ++i) {
        ACE_HEADER h;
        // Copied out rather than read through a cast pointer, so the ACE's address need not be
        // aligned.
        std::memcpy(&h, base + offset, sizeof(h));
        offset += h.AceSize;
    }
    // An empty ACL gives 8; one holding a single 20-byte ACE gives 28.
    return offset;
}

// Appends an ACE of the allowed / denied / label layout.
BOOL AddAce(PACL acl, DWORD revision, BYTE type, BYTE flags, DWORD mask, PSID sid) {
    // All checks come before the first write, so a refused call leaves the ACL unchanged.
    if (acl == nullptr || sid == nullptr || !ValidSid(sid)) return FailBool(ERROR_INVALID_SID);
    if (revision != ACL_REVISION && revision != ACL_REVISION_DS) return FailBool(ERROR_REVISION_MISMATCH);
    size_t used = UsedBytes(acl);
    if (used == 0) return FailBool(ERROR_INVALID_ACL);
    // AceCount is 16 bits wide; one more increment would wrap it to 0 and hide every entry.
    if (acl->AceCount == 0xFFFF) return FailBool(ERROR_ALLOTTED_SPACE_EXCEEDED);
    // SidStart is a placeholder for the SID's first DWORD, so the size is taken up to it, not from
    // sizeof. A 12-byte SID (one sub-authority) gives 8 + 12 = 20.
    size_t aceSize = offsetof(ACCESS_ALLOWED_ACE, SidStart) + SidBytes(sid);
    // An exact fit is accepted: with 8 bytes used and a 20-byte ACE, an AclSize of 28 passes and
    // 24 fails.
    if (used + aceSize > acl->AclSize) return FailBool(ERROR_ALLOTTED_SPACE_EXCEEDED);
    BYTE* at = reinterpret_cast<BYTE*>(acl) + used;
    ACE_HEADER h{type, flags, static_cast<WORD>(aceSize)};
    std::memcpy(at, &h, sizeof(h));
    std::memcpy(at + offsetof(ACCESS_ALLOWED_ACE, Mask), &mask, sizeof(mask));
    std::memcpy(at + offsetof(ACCESS_ALLOWED_ACE, SidStart), sid, SidBytes(sid));
    // The revision is only ever raised: adding an ACL_REVISION entry to an ACL_REVISION_DS list
    // keeps the higher value.
    if (revision > acl->AclRevision) acl->AclRevision = static_cast<BYTE>(revision);
    // The count makes the new entry visible to UsedBytes and GetAce, so it goes up after the bytes
    // are in place.
    acl->AceCount++;
    return TRUE;
}

// Entry check for the descriptor setters. On refusal it returns null and puts the reason in
// *error; on success *error is not touched. A null descriptor is reported as an unknown revision.
SECURITY_DESCRIPTOR* Absolute(PSECURITY_DESCRIPTOR sd, DWORD* error) {
    auto* d = static_cast<SECURITY_DESCRIPTOR*>(sd);
    if (d == nullptr || d->Revision != SECURITY_DESCRIPTOR_REVISION) {
        *error = ERROR_UNKNOWN_REVISION;
        return nullptr;
    }
    // In the self-relative form the four fields are 32-bit offsets, so there is no place to store
    // a caller's pointer.
    if ((d->Control & SE_SELF_RELATIVE) != 0) {
        *error = ERROR_INVALID_SECURITY_DESCR;
        return nullptr;
    }
    return d;
}

// Reads one piece of a descriptor in either form.
void* Piece(PSECURITY_DESCRIPTOR sd, size_t which) {
    // Revision and Control sit at the same position in both layouts, so Control can be read before
    // the form is known. The descriptor must not be null, and the index must be 0 to 3.
    auto* d = static_cast<SECURITY_DESCRIPTOR*>(sd);
    if ((d->Control & SE_SELF_RELATIVE) != 0) {
        auto* r = static_cast<SECURITY_DESCRIPTOR_RELATIVE*>(sd);
        // This array and the pointer array below must both follow the order of the enum, with the
        // SACL before the DACL.
        DWORD offsets[4] = {r->Owner, r->Group, r->Sacl, r->Dacl};
        // Offset 0 stands for a missing piece and becomes null. An owner offset of 20 gives the
        // address just past the 20-byte relative header.
        return offsets[which] != 0 ? static_cast<BYTE*>(sd) + offsets[which] : nullptr;
    }
    void* pointers[4] = {d->Owner, d->Group, d->Sacl, d->Dacl};
    return pointers[which];
}

// Indexes for Piece. GetSecurityDescriptorLength also depends on the two SIDs coming before the
// two ACLs.
enum { kOwner = 0, kGroup = 1, kSacl = 2, kDacl = 3 };

// Shared body of the DACL and SACL getters. When the present bit is clear the call still succeeds,
// but *acl and *defaulted keep whatever the caller had in them, so *present has to be checked
// first.
BOOL GetAcl(PSECURITY_DESCRIPTOR sd, size_t which, WORD presentBit, WORD defaultedBit, LPBOOL present, PACL* acl,
            LPBOOL defaulted) {
    auto* d = static_cast<SECURITY_DESCRIPTOR*>(sd);
    if (d == nullptr || present == nullptr || acl == nullptr || defaulted == nullptr)
        return FailBool(ERROR_INVALID_PARAMETER);
    if (d->Revision != SECURITY_DESCRIPTOR_REVISION) return FailBool(ERROR_UNKNOWN_REVISION);
    *present = (d->Control & presentBit) != 0;
    // A present ACL may still be null; the caller then gets *present TRUE with a null *acl, which
    // differs from an absent one.
    if (*present) {
        *acl = static_cast<PACL>(Piece(sd, which));
        *defaulted = (d->Control & defaultedBit) != 0;
    }
    return TRUE;
}

// One row of the SID table. Authority is the last of the six authority bytes, the other five being
// zero, and Count says how many entries of Sub are used.
struct WellKnown {
    WELL_KNOWN_SID_TYPE Type;
    BYTE Authority;
    BYTE Count;
    // Two slots are enough for the rows below; a SID with more sub-authorities needs a larger
    // array.
    DWORD Sub[2];
};

// Searched from top to bottom by type. A type without a row makes CreateWellKnownSid fail with
// ERROR_INVALID_PARAMETER.
const WellKnown kWellKnownSids[] = {
    {WinNullSid, 0, 1, {0, 0}},
    {WinWorldSid, 1, 1, {SECURITY_WORLD_RID, 0}},
    {WinLocalSid, 2, 1, {0, 0}},
    {WinCreatorOwnerSid, 3, 1, {0, 0}},
    {WinAuthenticatedUserSid, 5, 1, {SECURITY_AUTHENTICATED_USER_RID, 0}},
    {WinLocalSystemSid, 5, 1, {SECURITY_LOCAL_SYSTEM_RID, 0}},
    {WinBuiltinAdministratorsSid, 5, 2, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS}},
    {WinBuiltinUsersSid, 5, 2, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_USERS}},
    {WinUntrustedLabelSid, 16, 1, {SECURITY_MANDATORY_UNTRUSTED_RID, 0}},
    {WinLowLabelSid, 16, 1, {SECURITY_MANDATORY_LOW_RID, 0}},
    {WinMediumLabelSid, 16, 1, {SECURITY_MANDATORY_MEDIUM_RID, 0}},
    {WinHighLabelSid, 16, 1, {SECURITY_MANDATORY_HIGH_RID, 0}},
    {WinSystemLabelSid, 16, 1, {SECURITY_MANDATORY_SYSTEM_RID, 0}},
};

}  // namespace

extern "C" {

// The SID comes from the process heap and belongs to the caller, who releases it with FreeSid.
// *pSid is written on success only.
BOOL WINAPI AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY pIdentifierAuthority, BYTE nSubAuthorityCount,
                                     DWORD nSubAuthority0, DWORD nSubAuthority1, DWORD nSubAuthority2,
                                     DWORD nSubAuthority3, DWORD nSubAuthority4, DWORD nSubAuthority5,
                                     DWORD nSubAuthority6, DWORD nSubAuthority7, PSID* pSid) {
    // The limit is 8 rather than SID_MAX_SUB_AUTHORITIES because the signature carries just eight
    // values.
    if (pIdentifierAuthority == nullptr || pSid == nullptr || nSubAuthorityCount > 8)
        return FailBool(ERROR_INVALID_PARAMETER);
    size_t bytes = 8 + 4 * static_cast<size_t>(nSubAuthorityCount);
    auto* sid = static_cast<SID*>(HeapAlloc(GetProcessHeap(), 0, bytes));
    if (sid == nullptr) return FailBool(ERROR_NOT_ENOUGH_MEMORY);
    sid->Revision = SID_REVISION;
    sid->SubAuthorityCount = nSubAuthorityCount;
    sid->IdentifierAuthority = *pIdentifierAuthority;
    const DWORD subs[8] = {nSubAuthority0, nSubAuthority1, nSubAuthority2, nSubAuthority3,
                           nSubAuthority4, nSubAuthority5, nSubAuthority6, nSubAuthority7};
    // Values beyond the count are ignored: a count of 2 copies 8 bytes and makes a 16-byte SID.
    std::memcpy(reinterpret_cast<BYTE*>(sid) + 8, subs, 4 * static_cast<size_t>(nSubAuthorityCount));
    *pSid = sid;
    return TRUE;
}

// The result is reversed from the usual: null means success, and the original pointer comes back
// when HeapFree fails. The SID must come from the same process heap that AllocateAndInitializeSid
// uses.
PVOID WINAPI FreeSid(PSID pSid) {
    if (pSid == nullptr) return nullptr;
    return HeapFree(GetProcessHeap(), 0, pSid) ? nullptr : pSid;
}

// The buffer size is not passed in, so the caller must supply at least 8 + 4 * nSubAuthorityCount
// bytes.
BOOL WINAPI InitializeSid(PSID Sid, PSID_IDENTIFIER_AUTHORITY pIdentifierAuthority, BYTE nSubAuthorityCount) {
    if (Sid == nullptr || pIdentifierAuthority == nullptr || nSubAuthorityCount > SID_MAX_SUB_AUTHORITIES)
        return FailBool(ERROR_INVALID_PARAMETER);
    auto* sid = static_cast<SID*>(Sid);
    sid->Revision = SID_REVISION;
    sid->SubAuthorityCount = nSubAuthorityCount;
    sid->IdentifierAuthority = *pIdentifierAuthority;
    // Sub-authorities start at zero and are filled in afterwards through GetSidSubAuthority, as
    // CreateWellKnownSid does.
    std::memset(static_cast<BYTE*>(Sid) + 8, 0, 4 * static_cast<size_t>(nSubAuthorityCount));
    return TRUE;
}

// Returns a writable pointer into the SID itself; index 1 is at byte 12. The SID's count is not
// consulted, so the caller must keep the index below it.
PDWORD WINAPI GetSidSubAuthority(PSID pSid, DWORD nSubAuthority) {
    return reinterpret_cast<PDWORD>(static_cast<BYTE*>(pSid) + 8 + 4 * static_cast<size_t>(nSubAuthority));
}

BOOL WINAPI IsValidSid(PSID pSid) { return ValidSid(pSid) ? TRUE : FALSE; }

DWORD WINAPI GetLengthSid(PSID pSid) { return pSid != nullptr ? static_cast<DWORD>(SidBytes(pSid)) : 0; }

BOOL WINAPI EqualSid(PSID pSid1, PSID pSid2) {
    if (!ValidSid(pSid1) || !ValidSid(pSid2)) return FailBool(ERROR_INVALID_SID);
    // FALSE can mean either different or invalid SIDs. Clearing the last error lets the caller
    // tell the two apart.
    SetLastError(ERROR_SUCCESS);
    // Lengths are compared first so that memcmp does not read past the shorter SID.
    return SidBytes(pSid1) == SidBytes(pSid2) && std::memcmp(pSid1, pSid2, SidBytes(pSid1)) == 0;
}

BOOL WINAPI CopySid(DWORD nDestinationSidLength, PSID pDestinationSid, PSID pSourceSid) {
    if (!ValidSid(pSourceSid)) return FailBool(ERROR_INVALID_SID);
    // A null destination is reported the same way as one that is too small.
    if (pDestinationSid == nullptr || nDestinationSidLength < SidBytes(pSourceSid))
        return FailBool(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(pDestinationSid, pSourceSid, SidBytes(pSourceSid));
    return TRUE;
}

BOOL WINAPI CreateWellKnownSid(WELL_KNOWN_SID_TYPE WellKnownSidType, PSID DomainSid, PSID pSid, DWORD* cbSid) {
    if (cbSid == nullptr) return FailBool(ERROR_INVALID_PARAMETER);
    for (const auto& w : kWellKnownSids) {
        if (w.Type != WellKnownSidType) continue;
        DWORD needed = 8 + 4 * static_cast<DWORD>(w.Count);
        // Also serves as a size query: a null buffer fails but stores the size needed, such as 8 +
        // 4 * 2 = 16 for the administrators SID.
        if (pSid == nullptr || *cbSid < needed) {
            *cbSid = needed;
            return FailBool(ERROR_INSUFFICIENT_BUFFER);
        }
        SID_IDENTIFIER_AUTHORITY authority{{0, 0, 0, 0, 0, w.Authority}};
        // Must come before the loop, since it zeroes the sub-authorities that the loop fills.
        InitializeSid(pSid, &authority, w.Count);
        for (BYTE i = 0; i < w.Count; ++i) *GetSidSubAuthority(pSid, i) = w.Sub[i];
        *cbSid = needed;
        return TRUE;
    }
    return FailBool(ERROR_INVALID_PARAMETER);
}

BOOL WINAPI InitializeAcl(PACL pAcl, DWORD nAclLength, DWORD dwAclRevision) {
    if (pAcl == nullptr) return FailBool(ERROR_INVALID_PARAMETER);
    if (nAclLength < sizeof(ACL)) return FailBool(ERROR_INSUFFICIENT_BUFFER);
    // AclSize is a 16-bit field, so longer buffers cannot be described.
    if (nAclLength > 0xFFFF || (dwAclRevision != ACL_REVISION && dwAclRevision != ACL_REVISION_DS))
        return FailBool(ERROR_INVALID_PARAMETER);
    pAcl->AclRevision = static_cast<BYTE>(dwAclRevision);
    pAcl->Sbz1 = 0;
    // Rounded down to a multiple of 4: a 30-byte buffer gives an ACL of 28, leaving the last two
    // bytes unused.
    pAcl->AclSize = static_cast<WORD>(nAclLength & ~3u);
    pAcl->AceCount = 0;
    pAcl->Sbz2 = 0;
    return TRUE;
}

BOOL WINAPI IsValidAcl(PACL pAcl) { return um::IsValidAclBytes(pAcl) ? TRUE : FALSE; }

BOOL WINAPI AddAccessAllowedAce(PACL pAcl, DWORD dwAceRevision, DWORD AccessMask, PSID pSid) {
    return AddAce(pAcl, dwAceRevision, ACCESS_ALLOWED_ACE_TYPE, 0, AccessMask, pSid);
}

BOOL WINAPI AddAccessAllowedAceEx(PACL pAcl, DWORD dwAceRevision, DWORD AceFlags, DWORD AccessMask, PSID pSid) {
    // Only the low five bits may be set, so the narrowing to BYTE below loses nothing.
    if ((AceFlags & ~0x1Fu) != 0) return FailBool(ERROR_INVALID_FLAGS);
    return AddAce(pAcl, dwAceRevision, ACCESS_ALLOWED_ACE_TYPE, static_cast<BYTE>(AceFlags), AccessMask, pSid);
}

BOOL WINAPI AddAccessDeniedAce(PACL pAcl, DWORD dwAceRevision, DWORD AccessMask, PSID pSid) {
    return AddAce(pAcl, dwAceRevision, ACCESS_DENIED_ACE_TYPE, 0, AccessMask, pSid);
}

BOOL WINAPI AddMandatoryAce(PACL pAcl, DWORD dwAceRevision, DWORD AceFlags, DWORD MandatoryPolicy, PSID pLabelSid) {
    if ((MandatoryPolicy & ~SYSTEM_MANDATORY_LABEL_VALID_MASK) != 0 || (AceFlags & ~0x1Fu) != 0)
        return FailBool(ERROR_INVALID_PARAMETER);
    static const BYTE kLabelAuthority[6] = {0, 0, 0, 0, 0, 16};
    // A label must have exactly one sub-authority under authority 16, which is the shape of the
    // label rows in kWellKnownSids.
    if (!ValidSid(pLabelSid) || static_cast<SID*>(pLabelSid)->SubAuthorityCount != 1 ||
        std::memcmp(static_cast<SID*>(pLabelSid)->IdentifierAuthority.Value, kLabelAuthority, 6) != 0)
        return FailBool(ERROR_INVALID_PARAMETER);
    return AddAce(pAcl, dwAceRevision, SYSTEM_MANDATORY_LABEL_ACE_TYPE, static_cast<BYTE>(AceFlags), MandatoryPolicy,
                  pLabelSid);
}

// Finds the entry by stepping over the ones before it, as sizes may differ. The result points into
// the ACL, so it is usable only as long as the ACL's memory is.
BOOL WINAPI GetAce(PACL pAcl, DWORD dwAceIndex, LPVOID* pAce) {
    if (pAce == nullptr || !um::IsValidAclBytes(pAcl)) return FailBool(ERROR_INVALID_PARAMETER);
    if (dwAceIndex >= pAcl->AceCount) return FailBool(ERROR_INVALID_PARAMETER);
    BYTE* base = reinterpret_cast<BYTE*>(pAcl);
    size_t offset = sizeof(ACL);
    for (DWORD i = 0; i < dwAceIndex; ++i) {
        ACE_HEADER h;
        std::memcpy(&h, base + offset, sizeof(h));
        offset += h.AceSize;
    }
    *pAce = base + offset;
    return TRUE;
}

BOOL WINAPI InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR pSecurityDescriptor, DWORD dwRevision) {
    if (pSecurityDescriptor == nullptr) return FailBool(ERROR_INVALID_PARAMETER);
    if (dwRevision != SECURITY_DESCRIPTOR_REVISION) return FailBool(ERROR_UNKNOWN_REVISION);
    // Zeroing leaves SE_SELF_RELATIVE clear, so the result is in absolute form and the setters
    // accept it. It starts with no owner, group or ACLs.
    std::memset(pSecurityDescriptor, 0, sizeof(SECURITY_DESCRIPTOR));
    static_cast<SECURITY_DESCRIPTOR*>(pSecurityDescriptor)->Revision = SECURITY_DESCRIPTOR_REVISION;
    return TRUE;
}

BOOL WINAPI IsValidSecurityDescriptor(PSECURITY_DESCRIPTOR pSecurityDescriptor) {
    auto* d = static_cast<SECURITY_DESCRIPTOR*>(pSecurityDescriptor);
    if (d == nullptr || d->Revision != SECURITY_DESCRIPTOR_REVISION) return FailBool(ERROR_INVALID_SECURITY_DESCR);
    for (size_t which : {static_cast<size_t>(kOwner), static_cast<size_t>(kGroup)}) {
        void* sid = Piece(pSecurityDescriptor, which);
        // A missing owner or group is acceptable; one that exists must be a valid SID.
        if (sid != nullptr && !ValidSid(sid)) return FailBool(ERROR_INVALID_SECURITY_DESCR);
    }
    // An ACL is examined only when its present bit is set, and a present but null ACL passes.
    if ((d->Control & SE_DACL_PRESENT) != 0) {
        auto* acl = static_cast<PACL>(Piece(pSecurityDescriptor, kDacl));
        if (acl != nullptr && !um::IsValidAclBytes(acl)) return FailBool(ERROR_INVALID_SECURITY_DESCR);
    }
    if ((d->Control & SE_SACL_PRESENT) != 0) {
        auto* acl = static_cast<PACL>(Piece(pSecurityDescriptor, kSacl));
        if (acl != nullptr && !um::IsValidAclBytes(acl)) return FailBool(ERROR_INVALID_SECURITY_DESCR);
    }
    return TRUE;
}

DWORD WINAPI GetSecurityDescriptorLength(PSECURITY_DESCRIPTOR pSecurityDescriptor) {
    auto* d = static_cast<SECURITY_DESCRIPTOR*>(pSecurityDescriptor);
    if (d == nullptr) return 0;
    bool relative = (d->Control & SE_SELF_RELATIVE) != 0;
    size_t total = relative ? sizeof(SECURITY_DESCRIPTOR_RELATIVE) : sizeof(SECURITY_DESCRIPTOR);
    for (size_t which = 0; which < 4; ++which) {
        void* p = Piece(pSecurityDescriptor, which);
        if (p == nullptr) continue;
        // The first two pieces are SIDs and the others ACLs. An ACL counts with its full AclSize,
        // including space no ACE uses yet.
        size_t size = which <= kGroup ? SidBytes(p) : static_cast<PACL>(p)->AclSize;
        if (relative) {
            // Relative pieces lie inside the same block, so the length is the furthest end, not a
            // sum: a 12-byte owner at offset 20 gives 32. Absolute pieces lie elsewhere and are
            // added up.
            size_t end = static_cast<size_t>(static_cast<BYTE*>(p) - static_cast<BYTE*>(pSecurityDescriptor)) + size;
            if (end > total) total = end;
        } else {
            total += size;
        }
    }
    return static_cast<DWORD>(total);
}

BOOL WINAPI SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR pSecurityDescriptor, BOOL bDaclPresent, PACL pDacl,
                                      BOOL bDaclDefaulted) {
    DWORD error = ERROR_SUCCESS;
    SECURITY_DESCRIPTOR* d = Absolute(pSecurityDescriptor, &error);
    if (d == nullptr) return FailBool(error);
    // Both bits and the pointer are cleared first, so passing bDaclPresent FALSE removes an
    // earlier DACL and ignores the other arguments.
    d->Control &= static_cast<WORD>(~(SE_DACL_PRESENT | SE_DACL_DEFAULTED));
    d->Dacl = nullptr;
    if (bDaclPresent) {
        d->Control |= SE_DACL_PRESENT;
        // The pointer is stored, not the contents, so the caller's ACL must outlive its use
        // through the descriptor. Null is kept as present but null.
        d->Dacl = pDacl;
        if (bDaclDefaulted) d->Control |= SE_DACL_DEFAULTED;
    }
    return TRUE;
}

BOOL WINAPI GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR pSecurityDescriptor, LPBOOL lpbDaclPresent, PACL* pDacl,
                                      LPBOOL lpbDaclDefaulted) {
    return GetAcl(pSecurityDescriptor, kDacl, SE_DACL_PRESENT, SE_DACL_DEFAULTED, lpbDaclPresent, pDacl,
                  lpbDaclDefaulted);
}

BOOL WINAPI SetSecurityDescriptorSacl(PSECURITY_DESCRIPTOR pSecurityDescriptor, BOOL bSaclPresent, PACL pSacl,
                                      BOOL bSaclDefaulted) {
    DWORD error = ERROR_SUCCESS;
    SECURITY_DESCRIPTOR* d = Absolute(pSecurityDescriptor, &error);
    if (d == nullptr) return FailBool(error);
    // Same replacement steps as for the DACL: old state goes first, then the new pointer and bits
    // are set if a SACL is given.
    d->Control &= static_cast<WORD>(~(SE_SACL_PRESENT | SE_SACL_DEFAULTED));
    d->Sacl = nullptr;
    if (bSaclPresent) {
        d->Control |= SE_SACL_PRESENT;
        d->Sacl = pSacl;
        if (bSaclDefaulted) d->Control |= SE_SACL_DEFAULTED;
    }
    return TRUE;
}

BOOL WINAPI GetSecurityDescriptorSacl(PSECURITY_DESCRIPTOR pSecurityDescriptor, LPBOOL lpbSaclPresent, PACL* pSacl,
                                      LPBOOL lpbSaclDefaulted) {
    return GetAcl(pSecurityDescriptor, kSacl, SE_SACL_PRESENT, SE_SACL_DEFAULTED, lpbSaclPresent, pSacl,
                  lpbSaclDefaulted);
}

BOOL WINAPI SetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR pSecurityDescriptor, PSID pOwner, BOOL bOwnerDefaulted) {
    DWORD error = ERROR_SUCCESS;
    SECURITY_DESCRIPTOR* d = Absolute(pSecurityDescriptor, &error);
    if (d == nullptr) return FailBool(error);
    // Owners have no present bit; a null pointer alone means there is none. The SID is not copied
    // or checked here.
    d->Owner = pOwner;
    d->Control &= static_cast<WORD>(~SE_OWNER_DEFAULTED);
    if (bOwnerDefaulted) d->Control |= SE_OWNER_DEFAULTED;
    return TRUE;
}

BOOL WINAPI SetSecurityDescriptorGroup(PSECURITY_DESCRIPTOR pSecurityDescriptor, PSID pGroup, BOOL bGroupDefaulted) {
    DWORD error = ERROR_SUCCESS;
    SECURITY_DESCRIPTOR* d = Absolute(pSecurityDescriptor, &error);
    if (d == nullptr) return FailBool(error);
    // Follows the owner rules: null removes the group, and the caller keeps the SID alive.
    d->Group = pGroup;
    d->Control &= static_cast<WORD>(~SE_GROUP_DEFAULTED);
    if (bGroupDefaulted) d->Control |= SE_GROUP_DEFAULTED;
    return TRUE;
}

BOOL WINAPI GetSecurityDescriptorControl(PSECURITY_DESCRIPTOR pSecurityDescriptor,
                                         PSECURITY_DESCRIPTOR_CONTROL pControl, LPDWORD lpdwRevision) {
    auto* d = static_cast<SECURITY_DESCRIPTOR*>(pSecurityDescriptor);
    if (d == nullptr || pControl == nullptr || lpdwRevision == nullptr) return FailBool(ERROR_INVALID_PARAMETER);
    *pControl = d->Control;
    *lpdwRevision = d->Revision;
    // Both outputs are already filled in at this point, so a caller can read the revision even
    // when the call fails because of it.
    return d->Revision == SECURITY_DESCRIPTOR_REVISION ? TRUE : FailBool(ERROR_UNKNOWN_REVISION);
}

}  // extern "C"
