#pragma once
// What the forwarding entry points and the library choice share inside one shim.
#include "platform/dynload.h"

// Every name the shim promises carries VARN_API; exports.map lists them.
#include "varn/export.h"

namespace varn::gss {

// The caption of the resolution boxes, in both shims.
inline constexpr const char *kShimCaption = "VARNGSS32.DLL";

// The mechanism library, obtained by this shim's rules when none is held yet: loads the
// candidates, asks the user when the choosing shim has two, and shows the load-failure box when
// none can be had (the handle then stays empty and the next call tries again). Once held, the
// library is kept until the process ends. The caller holds the resolution lock.
dynload::Handle mechanism_library();

}  // namespace varn::gss
