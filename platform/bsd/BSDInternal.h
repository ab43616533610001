// What the files of platform/bsd share among themselves.
#pragma once
#include <cstddef>
#include <string>

namespace bsd {

// sysctl's CTL_VFS branch (Mount.cpp); `name[0]` is CTL_VFS, `oldlenp` is not null.
int VfsSysctl(const int* name, unsigned namelen, void* oldp, size_t* oldlenp, const void* newp, size_t newlen);

// A /proc file whole, read with plain calls: 0, or the errno of the failure (the text is then
// empty). A process that ends meanwhile fails the read with ESRCH; a stream would throw that.
int ReadProcFile(const std::string& path, std::string& o_text);

}  // namespace bsd
