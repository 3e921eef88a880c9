// How each shim obtains its mechanism library. The two shims are built from the same sources and
// differ only here: VARNGSS32 loads one fixed library, mechpick32 loads both of its candidates and
// lets the user choose when both are there.
#include "platform/ui.h"
#include "shim.h"

#ifndef VARN_GSS_MECHPICK
#error "VARN_GSS_MECHPICK must be 0 (VARNGSS32) or 1 (mechpick32)"
#endif

namespace varn::gss {
namespace {

constexpr bool kChoosing = VARN_GSS_MECHPICK != 0;

dynload::Handle g_library = nullptr;  // guarded by the resolution lock; never closed

// A library once loaded stays for the life of the process: resolved entry points keep pointing
// into it, so every module taken here is released, never closed.
dynload::Handle load_fixed() {
    dynload::Module lib = dynload::Module::load("gssapi32.dll");
    if (!lib)
        ui::message_box(nullptr, "Could not load gssapi32.dll", kShimCaption, ui::MB_OKCANCEL);
    return lib.release();
}

dynload::Handle load_chosen() {
    // Both loads always run, in this order. The one not chosen stays loaded, unused.
    dynload::Handle own = dynload::Module::load("gssapi32varn.dll").release();
    dynload::Handle kerberos = dynload::Module::load("gssapi32k5.dll").release();
    if (own != nullptr && kerberos != nullptr) {
        int answer = ui::message_box(
            nullptr, "Select which GSSAPI to use:\n\n  YES - Tolvex Varn\n  NO  - Kerberos V5",
            "GSSAPI32.DLL", ui::MB_YESNO | ui::MB_ICONQUESTION | ui::MB_TASKMODAL);
        return answer == ui::IDYES ? own : kerberos;
    }
    if (own != nullptr) return own;
    if (kerberos != nullptr) return kerberos;
    ui::message_box(nullptr, "Could not load gssapi32varn.dll or gssapi32k5.dll", "GSSAPI32.DLL",
                    ui::MB_OKCANCEL);
    return nullptr;
}

}  // namespace

dynload::Handle mechanism_library() {
    if (g_library == nullptr) {
        dynload::Handle lib = kChoosing ? load_chosen() : load_fixed();
        // A call made from inside one of the boxes may have chosen first; its choice stands.
        if (g_library == nullptr) g_library = lib;
    }
    return g_library;
}

}  // namespace varn::gss
