// What the files of platform/bsd share among themselves.
#pragma once
#include <cstddef>

namespace bsd {

// sysctl's CTL_VFS branch (Mount.cpp); `name[0]` is CTL_VFS, `oldlenp` is not null.
int VfsSysctl(const int* name, unsigned namelen, void* oldp, size_t* oldlenp, const void* newp, size_t newlen);

}  // namespace bsd
