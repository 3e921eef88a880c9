#pragma once
// Standard output that scripts read: a program must not end with success when what it printed
// was lost (a full disk, /dev/full, an output that was closed).
#include "varn/export.h"

namespace varn::platform {

// At start-up: whether standard output is open. A closed one is taken by /dev/null, so that no
// file the program opens later gets its number and receives what is printed.
VARN_API bool claim_standard_output();

// Flushes standard output: 0, or the errno of the first write that failed (EIO when the reason
// is no longer known). A program may stop at a lost output before it does more.
VARN_API int flush_standard_output();

// Flushes standard output and closes it: 0, or the errno of the first write, or of the close,
// that failed.
VARN_API int close_standard_output();

}  // namespace varn::platform
