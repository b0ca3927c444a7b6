// One record of the kernel's getdents64 answer, as the kernel lays it out (glibc exports no
// type for the raw call).
#pragma once

#include <cstdint>

namespace svl {

struct LinuxDirent64 {
    uint64_t d_ino;
    int64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
};

}  // namespace svl
