// Security identifiers, access control lists and security descriptors of the user-mode stand-in
// (reached through <windows.h>). Layouts follow Windows; a self-relative descriptor stores
// 32-bit offsets, an absolute one pointers.
#pragma once

#include "_win_base.h"

// Declares the binary layouts, constants and entry points for building and inspecting access
// control data. A SID names a principal, an ACE pairs a SID with an access mask, an ACL packs ACEs
// behind one header, and a security descriptor ties an owner, a group and two ACLs together. The
// usual order is to create the SIDs, initialize an ACL buffer, add ACEs to it, initialize an
// absolute descriptor and then attach the ACL. Several structures are only the fixed head of a
// variable-length record, so sizeof alone does not give their real size.
typedef PVOID PSID;
typedef PVOID PSECURITY_DESCRIPTOR;
typedef WORD SECURITY_DESCRIPTOR_CONTROL;
typedef SECURITY_DESCRIPTOR_CONTROL* PSECURITY_DESCRIPTOR_CONTROL;
typedef DWORD SECURITY_INFORMATION;

// The authority is a 48-bit number with the most significant byte first, so the small values used
// below sit in Value[5].
typedef struct _SID_IDENTIFIER_AUTHORITY {
    BYTE Value[6];
} SID_IDENTIFIER_AUTHORITY, *PSID_IDENTIFIER_AUTHORITY;

// Variable length: SubAuthorityCount DWORDs follow the 8-byte head, although the array is declared
// with ANYSIZE_ARRAY. S-1-5-32-544 has two of them and takes 8 + 2 * 4 = 16 bytes.
typedef struct _SID {
    BYTE Revision;
    BYTE SubAuthorityCount;
    SID_IDENTIFIER_AUTHORITY IdentifierAuthority;
    DWORD SubAuthority[ANYSIZE_ARRAY];
} SID;

#define SID_REVISION                    1
#define SID_MAX_SUB_AUTHORITIES         15
// The declared array element is taken off before the full set is added: 12 - 4 + 15 * 4 = 68
// bytes.
#define SECURITY_MAX_SID_SIZE           (sizeof(SID) - sizeof(DWORD) + SID_MAX_SUB_AUTHORITIES * sizeof(DWORD))

#define SECURITY_NULL_SID_AUTHORITY         {0, 0, 0, 0, 0, 0}
#define SECURITY_WORLD_SID_AUTHORITY        {0, 0, 0, 0, 0, 1}
#define SECURITY_LOCAL_SID_AUTHORITY        {0, 0, 0, 0, 0, 2}
#define SECURITY_CREATOR_SID_AUTHORITY      {0, 0, 0, 0, 0, 3}
#define SECURITY_NT_AUTHORITY               {0, 0, 0, 0, 0, 5}
#define SECURITY_MANDATORY_LABEL_AUTHORITY  {0, 0, 0, 0, 0, 16}

#define SECURITY_NULL_RID                   0x00000000u
#define SECURITY_WORLD_RID                  0x00000000u
#define SECURITY_LOCAL_SYSTEM_RID           0x00000012u
#define SECURITY_AUTHENTICATED_USER_RID     0x0000000Bu
#define SECURITY_BUILTIN_DOMAIN_RID         0x00000020u
// 0x220 is 544. It is a second sub-authority that follows SECURITY_BUILTIN_DOMAIN_RID (32), as in
// S-1-5-32-544.
#define DOMAIN_ALIAS_RID_ADMINS             0x00000220u
#define DOMAIN_ALIAS_RID_USERS              0x00000221u

// Integrity levels compare as numbers: a higher RID means a higher level.
#define SECURITY_MANDATORY_UNTRUSTED_RID    0x00000000u
#define SECURITY_MANDATORY_LOW_RID          0x00001000u
#define SECURITY_MANDATORY_MEDIUM_RID       0x00002000u
#define SECURITY_MANDATORY_HIGH_RID         0x00003000u
#define SECURITY_MANDATORY_SYSTEM_RID       0x00004000u

// Header of a packed list. AclSize counts the whole buffer in bytes, header and unused tail
// included, and as a WORD it limits an ACL to 65535 bytes.
typedef struct _ACL {
    BYTE AclRevision;
    BYTE Sbz1;
    WORD AclSize;
    WORD AceCount;
    WORD Sbz2;
} ACL, *PACL;

#define ACL_REVISION      2
#define ACL_REVISION_DS   4

// Common start of every ACE. AceSize is the distance in bytes to the next ACE, so a walk must step
// by it and not by a structure size.
typedef struct _ACE_HEADER {
    BYTE AceType;
    BYTE AceFlags;
    WORD AceSize;
} ACE_HEADER, *PACE_HEADER;

#define ACCESS_ALLOWED_ACE_TYPE          0x00
#define ACCESS_DENIED_ACE_TYPE           0x01
#define SYSTEM_AUDIT_ACE_TYPE            0x02
#define SYSTEM_MANDATORY_LABEL_ACE_TYPE  0x11

#define OBJECT_INHERIT_ACE               0x01
#define CONTAINER_INHERIT_ACE            0x02
#define NO_PROPAGATE_INHERIT_ACE         0x04
#define INHERIT_ONLY_ACE                 0x08
#define INHERITED_ACE                    0x10

typedef struct _ACCESS_ALLOWED_ACE {
    ACE_HEADER Header;
    ACCESS_MASK Mask;
    // First DWORD of the SID, which is stored inline and runs past the structure. The ACE's size
    // is therefore sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) plus the SID's length: 12 - 4 + 12 =
    // 20 bytes for a SID with one sub-authority.
    DWORD SidStart;
} ACCESS_ALLOWED_ACE, *PACCESS_ALLOWED_ACE;

typedef struct _ACCESS_DENIED_ACE {
    ACE_HEADER Header;
    ACCESS_MASK Mask;
    DWORD SidStart;
} ACCESS_DENIED_ACE, *PACCESS_DENIED_ACE;

typedef struct _SYSTEM_MANDATORY_LABEL_ACE {
    ACE_HEADER Header;
    // Holds SYSTEM_MANDATORY_LABEL_* policy bits here, not access rights; the inline SID gives the
    // integrity level.
    ACCESS_MASK Mask;
    DWORD SidStart;
} SYSTEM_MANDATORY_LABEL_ACE, *PSYSTEM_MANDATORY_LABEL_ACE;

#define SYSTEM_MANDATORY_LABEL_NO_WRITE_UP    0x1u
#define SYSTEM_MANDATORY_LABEL_NO_READ_UP     0x2u
#define SYSTEM_MANDATORY_LABEL_NO_EXECUTE_UP  0x4u
#define SYSTEM_MANDATORY_LABEL_VALID_MASK     0x7u

// Absolute form: the four members point to separately held data, so that data must outlive the
// descriptor.
typedef struct _SECURITY_DESCRIPTOR {
    BYTE Revision;
    BYTE Sbz1;
    SECURITY_DESCRIPTOR_CONTROL Control;
    PSID Owner;
    PSID Group;
    PACL Sacl;
    PACL Dacl;
} SECURITY_DESCRIPTOR, *PISECURITY_DESCRIPTOR;

// Self-relative form: the members are byte offsets from the start of this structure, and 0 means
// the part is absent. The block can be copied as a whole because it holds no pointers.
typedef struct _SECURITY_DESCRIPTOR_RELATIVE {
    BYTE Revision;
    BYTE Sbz1;
    SECURITY_DESCRIPTOR_CONTROL Control;
    DWORD Owner;
    DWORD Group;
    DWORD Sacl;
    DWORD Dacl;
} SECURITY_DESCRIPTOR_RELATIVE, *PISECURITY_DESCRIPTOR_RELATIVE;

#define SECURITY_DESCRIPTOR_REVISION     1
#define SECURITY_DESCRIPTOR_MIN_LENGTH   (sizeof(SECURITY_DESCRIPTOR))

#define SE_OWNER_DEFAULTED     0x0001
#define SE_GROUP_DEFAULTED     0x0002
// Tells a missing DACL from one that is present but NULL. A NULL DACL grants everyone full access,
// while a DACL with no ACEs grants nobody access.
#define SE_DACL_PRESENT        0x0004
#define SE_DACL_DEFAULTED      0x0008
#define SE_SACL_PRESENT        0x0010
#define SE_SACL_DEFAULTED      0x0020
#define SE_DACL_PROTECTED      0x1000
#define SE_SACL_PROTECTED      0x2000
// Selects the layout: check this bit before reading Owner, Group, Sacl or Dacl through either
// structure.
#define SE_SELF_RELATIVE       0x8000

#define OWNER_SECURITY_INFORMATION  0x00000001u
#define GROUP_SECURITY_INFORMATION  0x00000002u
#define DACL_SECURITY_INFORMATION   0x00000004u
#define SACL_SECURITY_INFORMATION   0x00000008u
#define LABEL_SECURITY_INFORMATION  0x00000010u

typedef enum _WELL_KNOWN_SID_TYPE {
    WinNullSid = 0,
    WinWorldSid = 1,
    WinLocalSid = 2,
    WinCreatorOwnerSid = 3,
    WinAuthenticatedUserSid = 17,
    WinLocalSystemSid = 22,
    WinBuiltinAdministratorsSid = 26,
    WinBuiltinUsersSid = 27,
    WinUntrustedLabelSid = 65,
    WinLowLabelSid = 66,
    WinMediumLabelSid = 67,
    WinHighLabelSid = 68,
    WinSystemLabelSid = 69,
} WELL_KNOWN_SID_TYPE;

#ifdef __cplusplus
extern "C" {
#endif

BOOL WINAPI AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY pIdentifierAuthority,
                                     BYTE nSubAuthorityCount, DWORD nSubAuthority0,
                                     DWORD nSubAuthority1, DWORD nSubAuthority2,
                                     DWORD nSubAuthority3, DWORD nSubAuthority4,
                                     DWORD nSubAuthority5, DWORD nSubAuthority6,
                                     DWORD nSubAuthority7, PSID* pSid);
PVOID WINAPI FreeSid(PSID pSid);
// Fills in the head only; the caller then writes each sub-authority through GetSidSubAuthority.
BOOL WINAPI InitializeSid(PSID Sid, PSID_IDENTIFIER_AUTHORITY pIdentifierAuthority,
                          BYTE nSubAuthorityCount);
PDWORD WINAPI GetSidSubAuthority(PSID pSid, DWORD nSubAuthority);
BOOL WINAPI IsValidSid(PSID pSid);
DWORD WINAPI GetLengthSid(PSID pSid);
BOOL WINAPI EqualSid(PSID pSid1, PSID pSid2);
BOOL WINAPI CopySid(DWORD nDestinationSidLength, PSID pDestinationSid, PSID pSourceSid);
// cbSid carries the buffer size in and the SID's length out.
BOOL WINAPI CreateWellKnownSid(WELL_KNOWN_SID_TYPE WellKnownSidType, PSID DomainSid, PSID pSid,
                               DWORD* cbSid);

// nAclLength must cover the header and every ACE to be added: 8 + 20 = 28 bytes for one allow ACE
// with a single sub-authority SID.
BOOL WINAPI InitializeAcl(PACL pAcl, DWORD nAclLength, DWORD dwAclRevision);
BOOL WINAPI IsValidAcl(PACL pAcl);
BOOL WINAPI AddAccessAllowedAce(PACL pAcl, DWORD dwAceRevision, DWORD AccessMask, PSID pSid);
BOOL WINAPI AddAccessAllowedAceEx(PACL pAcl, DWORD dwAceRevision, DWORD AceFlags,
                                  DWORD AccessMask, PSID pSid);
BOOL WINAPI AddAccessDeniedAce(PACL pAcl, DWORD dwAceRevision, DWORD AccessMask, PSID pSid);
BOOL WINAPI AddMandatoryAce(PACL pAcl, DWORD dwAceRevision, DWORD AceFlags,
                            DWORD MandatoryPolicy, PSID pLabelSid);
BOOL WINAPI GetAce(PACL pAcl, DWORD dwAceIndex, LPVOID* pAce);

BOOL WINAPI InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR pSecurityDescriptor, DWORD dwRevision);
BOOL WINAPI IsValidSecurityDescriptor(PSECURITY_DESCRIPTOR pSecurityDescriptor);
DWORD WINAPI GetSecurityDescriptorLength(PSECURITY_DESCRIPTOR pSecurityDescriptor);
// Stores the pDacl pointer in the absolute descriptor without copying the ACL.
BOOL WINAPI SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR pSecurityDescriptor, BOOL bDaclPresent,
                                      PACL pDacl, BOOL bDaclDefaulted);
BOOL WINAPI GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR pSecurityDescriptor,
                                      LPBOOL lpbDaclPresent, PACL* pDacl, LPBOOL lpbDaclDefaulted);
BOOL WINAPI SetSecurityDescriptorSacl(PSECURITY_DESCRIPTOR pSecurityDescriptor, BOOL bSaclPresent,
                                      PACL pSacl, BOOL bSaclDefaulted);
BOOL WINAPI GetSecurityDescriptorSacl(PSECURITY_DESCRIPTOR pSecurityDescriptor,
                                      LPBOOL lpbSaclPresent, PACL* pSacl, LPBOOL lpbSaclDefaulted);
BOOL WINAPI SetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR pSecurityDescriptor, PSID pOwner,
                                       BOOL bOwnerDefaulted);
BOOL WINAPI SetSecurityDescriptorGroup(PSECURITY_DESCRIPTOR pSecurityDescriptor, PSID pGroup,
                                       BOOL bGroupDefaulted);
BOOL WINAPI GetSecurityDescriptorControl(PSECURITY_DESCRIPTOR pSecurityDescriptor,
                                         PSECURITY_DESCRIPTOR_CONTROL pControl, LPDWORD lpdwRevision);

#ifdef __cplusplus
}
#endif
