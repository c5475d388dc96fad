/*
 * Turns Win32 security descriptors into ObjectSecurity values and decides which rights a token
 * gets from them. FromDescriptor locates the owner and ACLs, validates their bytes, and lays what
 * it finds over the defaults for the creator. Check later maps generic rights to those of the
 * object type, walks the DACL in order and then applies the integrity label. SIDs are kept and
 * compared as text, so each binary SID passes through SidToString first. The ACE walk does no
 * bounds checks of its own and relies on the validation before it.
 */
#include "ObjectSecurity.h"

#include <cstring>
#include <cwchar>
#include <cwctype>

namespace um {

const GenericMapping kEventMapping{READ_CONTROL | EVENT_QUERY_STATE, READ_CONTROL | EVENT_MODIFY_STATE,
                                   READ_CONTROL | SYNCHRONIZE, EVENT_ALL_ACCESS};
// Write adds no mutex-specific right here, so a label that blocks writing up takes only the
// descriptor, owner and delete rights from a mutex.
const GenericMapping kMutantMapping{READ_CONTROL | MUTANT_QUERY_STATE, READ_CONTROL,
                                    READ_CONTROL | SYNCHRONIZE, MUTANT_ALL_ACCESS};
const GenericMapping kSemaphoreMapping{READ_CONTROL | SEMAPHORE_QUERY_STATE,
                                       READ_CONTROL | SEMAPHORE_MODIFY_STATE,
                                       READ_CONTROL | SYNCHRONIZE, SEMAPHORE_ALL_ACCESS};

// Clears the four generic bits and adds the mapped rights for each one that was set; other bits
// pass through. For an event, GENERIC_READ (0x80000000) becomes READ_CONTROL | EVENT_QUERY_STATE,
// 0x20001.
uint32_t MapGenericAccess(uint32_t access, const GenericMapping& m) {
    uint32_t out = access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
    if ((access & GENERIC_READ) != 0) out |= m.Read;
    if ((access & GENERIC_WRITE) != 0) out |= m.Write;
    if ((access & GENERIC_EXECUTE) != 0) out |= m.Execute;
    if ((access & GENERIC_ALL) != 0) out |= m.All;
    return out;
}

// ---- SIDs ----------------------------------------------------------------------------------------

bool IsValidSidBytes(const void* sid, size_t limit) {
    // The fixed part of a SID is 8 bytes, so the limit must cover that before the revision and
    // count are read.
    if (sid == nullptr || limit < 8) return false;
    auto* s = static_cast<const SID*>(sid);
    if (s->Revision != SID_REVISION || s->SubAuthorityCount > SID_MAX_SUB_AUTHORITIES) return false;
    return SidLengthBytes(sid) <= limit;
}

// Reads the count from the SID itself, so at least the 8-byte head must be readable. Two
// sub-authorities, as in S-1-5-32-544, give 8 + 4 * 2 = 16 bytes.
size_t SidLengthBytes(const void* sid) {
    auto* s = static_cast<const SID*>(sid);
    return 8 + 4 * static_cast<size_t>(s->SubAuthorityCount);
}

// Expects a SID that has already been validated. The result is the form in which owners and ACEs
// are compared, so it must match the literals in TokenHasSid exactly.
std::wstring SidToString(const void* sid) {
    auto* s = static_cast<const SID*>(sid);
    const BYTE* a = s->IdentifierAuthority.Value;
    std::wstring text = L"S-1-";
    // The authority is six bytes, highest first. It is written in decimal when it fits the low
    // four bytes, and otherwise as twelve hex digits.
    if (a[0] != 0 || a[1] != 0) {
        wchar_t buf[32];
        std::swprintf(buf, 32, L"0x%02X%02X%02X%02X%02X%02X", a[0], a[1], a[2], a[3], a[4], a[5]);
        text += buf;
    } else {
        uint32_t v = (uint32_t(a[2]) << 24) | (uint32_t(a[3]) << 16) | (uint32_t(a[4]) << 8) | a[5];
        text += std::to_wstring(v);
    }
    const auto* sub = reinterpret_cast<const BYTE*>(sid) + 8;
    for (BYTE i = 0; i < s->SubAuthorityCount; ++i) {
        DWORD v = 0;
        // Copied bytewise because a SID inside a caller's buffer need not be aligned for a DWORD.
        std::memcpy(&v, sub + 4 * i, sizeof(v));
        text += L"-" + std::to_wstring(v);
    }
    return text;
}

namespace {

struct SidAlias {
    const wchar_t* Alias;
    const wchar_t* Sid;
};

// SDDL abbreviations of the well-known SIDs this system's code meets.
const SidAlias kSidAliases[] = {
    {L"WD", L"S-1-1-0"},          {L"CO", L"S-1-3-0"},          {L"CG", L"S-1-3-1"},
    {L"IU", L"S-1-5-4"},          {L"AU", L"S-1-5-11"},         {L"SY", L"S-1-5-18"},
    {L"LS", L"S-1-5-19"},         {L"NS", L"S-1-5-20"},         {L"BA", L"S-1-5-32-544"},
    {L"BU", L"S-1-5-32-545"},     {L"BG", L"S-1-5-32-546"},
    {L"LW", L"S-1-16-4096"},      {L"ME", L"S-1-16-8192"},      {L"MP", L"S-1-16-8448"},
    {L"HI", L"S-1-16-12288"},     {L"SI", L"S-1-16-16384"},
};

// Reads decimal digits from *pos and moves it past them; on failure *pos and *value stay as they
// were. No digits at all is a failure.
bool ParseUnsigned(const std::wstring& text, size_t* pos, uint64_t limit, uint64_t* value) {
    size_t i = *pos;
    uint64_t v = 0;
    bool any = false;
    while (i < text.size() && text[i] >= L'0' && text[i] <= L'9') {
        v = v * 10 + static_cast<uint64_t>(text[i] - L'0');
        // Tested after every digit, so v stays small enough that the next multiplication cannot
        // overflow 64 bits with the limits used here, the largest being 48 bits wide.
        if (v > limit) return false;
        ++i;
        any = true;
    }
    if (!any) return false;
    *pos = i;
    *value = v;
    return true;
}

}  // namespace

// An abbreviation is replaced by its full text and then parsed like any other input. "BA" becomes
// S-1-5-32-544: authority 5, sub-authorities 32 and 544, 16 bytes in all. Abbreviations match in
// upper case only, and a SID without sub-authorities is accepted as 8 bytes.
std::vector<BYTE> SidFromString(const std::wstring& input) {
    std::wstring text = input;
    for (const auto& a : kSidAliases) {
        if (text == a.Alias) {
            text = a.Sid;
            break;
        }
    }
    if (text.size() < 4 || (text[0] != L'S' && text[0] != L's') || text[1] != L'-') return {};
    size_t pos = 2;
    uint64_t revision = 0;
    if (!ParseUnsigned(text, &pos, 255, &revision) || revision != SID_REVISION) return {};
    if (pos >= text.size() || text[pos] != L'-') return {};
    ++pos;
    uint64_t authority = 0;
    if (!ParseUnsigned(text, &pos, 0xFFFFFFFFFFFFull, &authority)) return {};
    std::vector<DWORD> subs;
    while (pos < text.size()) {
        if (text[pos] != L'-') return {};
        ++pos;
        uint64_t sub = 0;
        if (!ParseUnsigned(text, &pos, 0xFFFFFFFFull, &sub)) return {};
        // Checked before the push, so the count written to sid[1] never exceeds
        // SID_MAX_SUB_AUTHORITIES.
        if (subs.size() == SID_MAX_SUB_AUTHORITIES) return {};
        subs.push_back(static_cast<DWORD>(sub));
    }
    std::vector<BYTE> sid(8 + 4 * subs.size());
    sid[0] = SID_REVISION;
    sid[1] = static_cast<BYTE>(subs.size());
    // The authority is stored highest byte first, so authority 5 ends up in sid[7]; the
    // sub-authorities below are copied in native byte order.
    for (int i = 0; i < 6; ++i) sid[2 + i] = static_cast<BYTE>(authority >> (8 * (5 - i)));
    for (size_t i = 0; i < subs.size(); ++i) std::memcpy(&sid[8 + 4 * i], &subs[i], sizeof(DWORD));
    return sid;
}

// ---- ACLs ----------------------------------------------------------------------------------------

bool IsValidAclBytes(const ACL* acl) {
    if (acl == nullptr) return false;
    if (acl->AclRevision != ACL_REVISION && acl->AclRevision != ACL_REVISION_DS) return false;
    if (acl->AclSize < sizeof(ACL) || acl->AclSize % 4 != 0) return false;
    const auto* base = reinterpret_cast<const BYTE*>(acl);
    size_t offset = sizeof(ACL);
    for (WORD i = 0; i < acl->AceCount; ++i) {
        if (offset + sizeof(ACE_HEADER) > acl->AclSize) return false;
        ACE_HEADER h;
        std::memcpy(&h, base + offset, sizeof(h));
        // An ACE at least as large as its header also guarantees that the walk moves forward.
        if (h.AceSize < sizeof(ACE_HEADER) || offset + h.AceSize > acl->AclSize) return false;
        // These types share the layout of a mask followed by a SID, so the SID must fit within the
        // ACE. Other types are checked for size only.
        if (h.AceType == ACCESS_ALLOWED_ACE_TYPE || h.AceType == ACCESS_DENIED_ACE_TYPE ||
            h.AceType == SYSTEM_MANDATORY_LABEL_ACE_TYPE || h.AceType == SYSTEM_AUDIT_ACE_TYPE) {
            size_t sidOffset = offsetof(ACCESS_ALLOWED_ACE, SidStart);
            if (h.AceSize < sidOffset + 8) return false;
            if (!IsValidSidBytes(base + offset + sidOffset, h.AceSize - sidOffset)) return false;
        }
        offset += h.AceSize;
    }
    return true;
}

namespace {

// Sid points into the ACL and lives no longer than it. It is null when the ACE is too short for a
// mask and a minimal SID, and for types that IsValidAclBytes does not look into it may not be a
// SID at all, so callbacks test Type first.
struct AceView {
    BYTE Type;
    BYTE Flags;
    uint32_t Mask;
    const void* Sid;
};

// Call only after IsValidAclBytes has accepted the ACL, since each AceSize is followed without a
// check.
template <typename Fn>
void ForEachAce(const ACL* acl, Fn&& fn) {
    const auto* base = reinterpret_cast<const BYTE*>(acl);
    size_t offset = sizeof(ACL);
    for (WORD i = 0; i < acl->AceCount; ++i) {
        ACE_HEADER h;
        std::memcpy(&h, base + offset, sizeof(h));
        AceView v{h.AceType, h.AceFlags, 0, nullptr};
        if (h.AceSize >= offsetof(ACCESS_ALLOWED_ACE, SidStart) + 8) {
            std::memcpy(&v.Mask, base + offset + offsetof(ACCESS_ALLOWED_ACE, Mask), sizeof(v.Mask));
            v.Sid = base + offset + offsetof(ACCESS_ALLOWED_ACE, SidStart);
        }
        fn(v);
        offset += h.AceSize;
    }
}

// The pieces of a descriptor in either form.
struct DescriptorView {
    SECURITY_DESCRIPTOR_CONTROL Control = 0;
    const void* Owner = nullptr;
    const ACL* Sacl = nullptr;
    const ACL* Dacl = nullptr;
};

// Both forms start with the same revision and control fields, so those are read before the form is
// known. The view points into the caller's memory and copies nothing but the control bits.
bool ViewDescriptor(const void* descriptor, DescriptorView* view) {
    if (descriptor == nullptr) return false;
    auto* sd = static_cast<const SECURITY_DESCRIPTOR*>(descriptor);
    if (sd->Revision != SECURITY_DESCRIPTOR_REVISION) return false;
    view->Control = sd->Control;
    if ((sd->Control & SE_SELF_RELATIVE) != 0) {
        auto* rel = static_cast<const SECURITY_DESCRIPTOR_RELATIVE*>(descriptor);
        const auto* base = static_cast<const BYTE*>(descriptor);
        // Self-relative descriptors hold offsets from their own start, with 0 meaning that the
        // piece is absent.
        view->Owner = rel->Owner != 0 ? base + rel->Owner : nullptr;
        view->Sacl = rel->Sacl != 0 ? reinterpret_cast<const ACL*>(base + rel->Sacl) : nullptr;
        view->Dacl = rel->Dacl != 0 ? reinterpret_cast<const ACL*>(base + rel->Dacl) : nullptr;
    } else {
        view->Owner = sd->Owner;
        view->Sacl = sd->Sacl;
        view->Dacl = sd->Dacl;
    }
    // A pointer without its present bit is ignored. Control keeps the bit, which is how
    // FromDescriptor tells a NULL DACL from a missing one.
    if ((view->Control & SE_DACL_PRESENT) == 0) view->Dacl = nullptr;
    if ((view->Control & SE_SACL_PRESENT) == 0) view->Sacl = nullptr;
    return true;
}

}  // namespace

// Group membership is derived from the user SID and the elevation flag. Everyone (S-1-1-0) and
// Authenticated Users (S-1-5-11) match every token, Interactive and Users match all but
// LocalSystem, and Administrators needs elevation or LocalSystem. Other SIDs match only as the
// token's own user.
bool TokenHasSid(const sim::ProcessToken& token, const std::wstring& sid) {
    if (sid == token.UserSid || sid == L"S-1-1-0" || sid == L"S-1-5-11") return true;
    bool system = token.UserSid == L"S-1-5-18";
    if (!system && (sid == L"S-1-5-4" || sid == L"S-1-5-32-545")) return true;
    if ((token.Elevated || system) && sid == L"S-1-5-32-544") return true;
    return false;
}

bool ObjectSecurity::FromDescriptor(const void* descriptor, const sim::ProcessToken& creator,
                                    ObjectSecurity* out, DWORD* error) {
    DescriptorView v;
    if (!ViewDescriptor(descriptor, &v)) {
        *error = ERROR_INVALID_SECURITY_DESCR;
        return false;
    }
    if ((v.Dacl != nullptr && !IsValidAclBytes(v.Dacl)) || (v.Sacl != nullptr && !IsValidAclBytes(v.Sacl)) ||
        (v.Owner != nullptr && !IsValidSidBytes(v.Owner, 8 + 4 * SID_MAX_SUB_AUTHORITIES))) {
        *error = ERROR_INVALID_SECURITY_DESCR;
        return false;
    }
    // Starting from the defaults lets each piece the descriptor lacks keep the creator's value;
    // *out is not touched until everything has succeeded.
    ObjectSecurity s = Default(creator);
    if ((v.Control & SE_DACL_PRESENT) != 0) {
        s.DaclPresent = true;
        // A present but NULL DACL lets everybody in, while a present and empty one leaves Dacl
        // without entries, so that only the owner's implicit rights remain.
        s.NullDacl = v.Dacl == nullptr;
        s.Dacl.clear();
        if (v.Dacl != nullptr) {
            ForEachAce(v.Dacl, [&](const AceView& ace) {
                if ((ace.Type == ACCESS_ALLOWED_ACE_TYPE || ace.Type == ACCESS_DENIED_ACE_TYPE) && ace.Sid != nullptr)
                    s.Dacl.push_back(AccessEntry{ace.Type, ace.Flags, ace.Mask, SidToString(ace.Sid)});
            });
        }
    }
    if (v.Owner != nullptr) s.Owner = SidToString(v.Owner);
    if (v.Sacl != nullptr) {
        bool found = false;
        ForEachAce(v.Sacl, [&](const AceView& ace) {
            // The first usable label wins; later ones are passed over.
            if (found || ace.Type != SYSTEM_MANDATORY_LABEL_ACE_TYPE || ace.Sid == nullptr) return;
            auto* sid = static_cast<const SID*>(ace.Sid);
            static const BYTE kLabelAuthority[6] = {0, 0, 0, 0, 0, 16};
            // A label must be S-1-16-x with a single sub-authority, which is the integrity level.
            // Anything else leaves the default label in place.
            if (sid->SubAuthorityCount != 1 || std::memcmp(sid->IdentifierAuthority.Value, kLabelAuthority, 6) != 0)
                return;
            DWORD rid = 0;
            std::memcpy(&rid, static_cast<const BYTE*>(ace.Sid) + 8, sizeof(rid));
            s.LabelRid = rid;
            s.LabelPolicy = ace.Mask & SYSTEM_MANDATORY_LABEL_VALID_MASK;
            found = true;
        });
    }
    *out = std::move(s);
    return true;
}

ObjectSecurity ObjectSecurity::Default(const sim::ProcessToken& creator) {
    ObjectSecurity s;
    s.DaclPresent = true;
    s.Owner = creator.UserSid;
    // Stored as a generic right because the object type is not known here; Check maps it when the
    // object is opened.
    s.Dacl.push_back(AccessEntry{ACCESS_ALLOWED_ACE_TYPE, 0, GENERIC_ALL, creator.UserSid});
    s.Dacl.push_back(AccessEntry{ACCESS_ALLOWED_ACE_TYPE, 0, GENERIC_ALL, L"S-1-5-18"});
    if (creator.Elevated) s.Dacl.push_back(AccessEntry{ACCESS_ALLOWED_ACE_TYPE, 0, GENERIC_ALL, L"S-1-5-32-544"});
    // A process below medium integrity labels what it makes with its own level.
    if (creator.IntegrityRid < SECURITY_MANDATORY_MEDIUM_RID) s.LabelRid = creator.IntegrityRid;
    return s;
}

// A request without MAXIMUM_ALLOWED gets exactly the rights it named or fails as a whole; with it,
// the handle gets everything allowed, provided the rights named beside it are allowed too.
// *granted is written only on success.
bool ObjectSecurity::Check(const sim::ProcessToken& token, uint32_t desired, const GenericMapping& m,
                           uint32_t* granted) const {
    desired = MapGenericAccess(desired, m);
    bool maximum = (desired & MAXIMUM_ALLOWED) != 0;
    // Taken out so that the comparison at the end does not treat it as a missing right.
    desired &= ~MAXIMUM_ALLOWED;
    const uint32_t everything = m.All | STANDARD_RIGHTS_ALL;

    uint32_t allowed = 0;
    if (!DaclPresent || NullDacl) {
        allowed = everything;
    } else {
        uint32_t denied = 0;
        // The owner may always read and change the descriptor.
        if (!Owner.empty() && TokenHasSid(token, Owner)) allowed |= READ_CONTROL | WRITE_DAC;
        for (const auto& ace : Dacl) {
            if ((ace.Flags & INHERIT_ONLY_ACE) != 0 || !TokenHasSid(token, ace.Sid)) continue;
            uint32_t mask = MapGenericAccess(ace.Mask, m) & everything;
            // The first ACE to mention a right decides it. For an event, denying 0x2 before
            // allowing 0x1F0003 leaves 0x1F0001; in the reverse order the denial changes nothing,
            // because the right is already in allowed. The owner's rights are set before the loop,
            // so no entry can deny them.
            if (ace.Type == ACCESS_ALLOWED_ACE_TYPE) allowed |= mask & ~denied;
            else denied |= mask & ~allowed;
        }
    }
    // The integrity label: a process below the object's level loses the rights the policy names.
    if (token.IntegrityRid < LabelRid) {
        uint32_t strip = 0;
        // Only rights that writing does not share with reading or executing are removed, so
        // READ_CONTROL survives. For an event with full access 0x1F0003, a low process (4096)
        // facing a medium label (8192) loses 0xD0002 and keeps 0x120001: query, synchronize and
        // READ_CONTROL.
        if ((LabelPolicy & SYSTEM_MANDATORY_LABEL_NO_WRITE_UP) != 0)
            strip |= (m.Write & ~(m.Read | m.Execute)) | WRITE_DAC | WRITE_OWNER | DELETE;
        if ((LabelPolicy & SYSTEM_MANDATORY_LABEL_NO_READ_UP) != 0) strip |= m.Read & ~(m.Write | m.Execute);
        if ((LabelPolicy & SYSTEM_MANDATORY_LABEL_NO_EXECUTE_UP) != 0) strip |= m.Execute & ~(m.Read | m.Write);
        allowed &= ~strip;
    }
    if ((desired & ~allowed) != 0) return false;
    if (maximum) {
        // With nothing allowed, a request for the maximum fails instead of yielding a handle
        // without rights.
        if (allowed == 0) return false;
        *granted = allowed;
    } else {
        *granted = desired;
    }
    return true;
}

}  // namespace um
