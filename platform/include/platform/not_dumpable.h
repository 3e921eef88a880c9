#pragma once
// Keeping secrets out of core dumps: a process that is not dumpable writes no core file, and no
// other process of its user may trace it or read its memory.
#include "varn/export.h"

namespace varn::platform {

// Not dumpable from now on, for good: a tool that holds secrets from its start.
VARN_API void never_dumpable();

// Not dumpable while one of these lives. Guards may overlap (a Create and the key it leaves made
// ahead): the last one to go restores what the process was before the first, unless
// never_dumpable was called meanwhile.
class VARN_API NotDumpable {
  public:
    NotDumpable();
    ~NotDumpable();
    NotDumpable(const NotDumpable &) = delete;  // restores once
    NotDumpable &operator=(const NotDumpable &) = delete;
};

}  // namespace varn::platform
