/*
 * Encrypts and decrypts bytes with the Windows data protection calls and narrows a file's access
 * list to the current user. Each function returns false at the first failing call and passes its
 * error code out; on success the code is left untouched. Buffers and handles given by the system
 * are put into a unique_ptr with the matching deleter, so that each later return releases them.
 */
#include "platform/dpapi_win32.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <wincrypt.h>
#include <dpapi.h>
#include <aclapi.h>

#include <cstring>
#include <memory>

namespace {

// Ties protected values to this application: another program running as the
// same user cannot decrypt them by accident without knowing it.
constexpr char kEntropy[] = "Velinor.AuthSecretStore.v1";

// Borrows the vector's memory, so the vector must outlive the call that uses the blob. The
// const_cast is there because DATA_BLOB has no const pointer. An empty vector gives a null pointer
// with size 0.
DATA_BLOB blobOf(const dpapi::Bytes &bytes)
{
    DATA_BLOB blob;
    blob.cbData = static_cast<DWORD>(bytes.size());
    blob.pbData = const_cast<BYTE *>(bytes.empty() ? nullptr : bytes.data());
    return blob;
}

DATA_BLOB entropyBlob()
{
    DATA_BLOB blob;
    // Leaves out the terminating zero. protect() and unprotect() must pass identical bytes: after
    // a change here, values protected earlier can no longer be decrypted.
    blob.cbData = static_cast<DWORD>(sizeof(kEntropy) - 1);
    blob.pbData = reinterpret_cast<BYTE *>(const_cast<char *>(kEntropy));
    return blob;
}

void setError(unsigned long *error, DWORD code)
{
    if (error)
        *error = code;
}

struct LocalFreeDeleter {
    void operator()(void *p) const { LocalFree(p); }
};

struct HandleCloser {
    void operator()(HANDLE h) const { CloseHandle(h); }
};

} // namespace

namespace dpapi {

bool protect(const Bytes &plain, Bytes &protectedOut, unsigned long *error)
{
    DATA_BLOB in = blobOf(plain);
    DATA_BLOB entropy = entropyBlob();
    DATA_BLOB out{};
    // With UI_FORBIDDEN the call fails where it would otherwise show a prompt.
    if (!CryptProtectData(&in, L"Velinor", &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
        // Read straight away, before another system call can overwrite it.
        setError(error, GetLastError());
        return false;
    }
    // The output buffer was allocated by the system and must go back through LocalFree, even if
    // the copy below throws.
    std::unique_ptr<void, LocalFreeDeleter> owned(out.pbData);
    protectedOut.assign(out.pbData, out.pbData + out.cbData);
    return true;
}

bool unprotect(const Bytes &protectedIn, Bytes &plainOut, unsigned long *error)
{
    DATA_BLOB in = blobOf(protectedIn);
    DATA_BLOB entropy = entropyBlob();
    DATA_BLOB out{};
    if (!CryptUnprotectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
        setError(error, GetLastError());
        return false;
    }
    std::unique_ptr<void, LocalFreeDeleter> owned(out.pbData);
    // Plain text copies are wiped before the buffer goes back to the system.
    plainOut.assign(out.pbData, out.pbData + out.cbData);
    // SecureZeroMemory is not optimised away, as a plain memset just before the release could be.
    // It must run while owned still holds the buffer.
    SecureZeroMemory(out.pbData, out.cbData);
    return true;
}

bool restrictToCurrentUser(const std::wstring &path, unsigned long *error)
{
    HANDLE rawToken = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &rawToken)) {
        setError(error, GetLastError());
        return false;
    }
    std::unique_ptr<void, HandleCloser> token(rawToken);

    DWORD size = 0;
    // This first call is expected to fail and only asks for the size needed; a size still at 0 is
    // the real error.
    GetTokenInformation(rawToken, TokenUser, nullptr, 0, &size);
    if (size == 0) {
        setError(error, GetLastError());
        return false;
    }
    std::vector<unsigned char> buffer(size);
    if (!GetTokenInformation(rawToken, TokenUser, buffer.data(), size, &size)) {
        setError(error, GetLastError());
        return false;
    }
    // Copied out because a byte buffer promises no alignment for TOKEN_USER. The Sid inside still
    // points into buffer, which must therefore live until the access list is built.
    TOKEN_USER user;
    std::memcpy(&user, buffer.data(), sizeof(user));

    EXPLICIT_ACCESSW access{};
    access.grfAccessPermissions = GENERIC_ALL;
    access.grfAccessMode = SET_ACCESS;
    access.grfInheritance = NO_INHERITANCE;
    access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    access.Trustee.TrusteeType = TRUSTEE_IS_USER;
    // With TRUSTEE_IS_SID this field carries the SID pointer, not a name, hence the cast.
    access.Trustee.ptstrName = static_cast<LPWSTR>(user.User.Sid);

    PACL rawAcl = nullptr;
    // No old list is passed in, so the new one holds this entry alone. The error comes as the
    // return value, not through GetLastError().
    const DWORD aclResult = SetEntriesInAclW(1, &access, nullptr, &rawAcl);
    if (aclResult != ERROR_SUCCESS) {
        setError(error, aclResult);
        return false;
    }
    std::unique_ptr<void, LocalFreeDeleter> acl(rawAcl);

    // The call below takes a non-const string, so it gets a copy.
    std::wstring mutablePath = path;
    // The PROTECTED flag cuts off inheritance from the folder; without it inherited entries would
    // still apply. Owner and group are passed as null and stay as they are.
    const DWORD result = SetNamedSecurityInfoW(mutablePath.data(), SE_FILE_OBJECT,
                                               DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                               nullptr, nullptr, rawAcl, nullptr);
    if (result != ERROR_SUCCESS) {
        setError(error, result);
        return false;
    }
    return true;
}

} // namespace dpapi
