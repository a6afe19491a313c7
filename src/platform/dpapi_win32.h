// Windows data protection for the current user, and owner-only file access.
// Qt-free so that it can be type-checked with a MinGW cross-compiler.
#pragma once

#include <string>
#include <vector>

namespace dpapi {

using Bytes = std::vector<unsigned char>;

// Encrypts `plain` with the current user's data-protection key. False on
// failure, with the Windows error code in *error.
bool protect(const Bytes &plain, Bytes &protectedOut, unsigned long *error);
// Decrypts what protect() made for this user on this machine.
bool unprotect(const Bytes &protectedIn, Bytes &plainOut, unsigned long *error);

// Replaces the file's access list by one entry granting full access to the
// current user only (inherited entries removed).
bool restrictToCurrentUser(const std::wstring &path, unsigned long *error);

} // namespace dpapi
