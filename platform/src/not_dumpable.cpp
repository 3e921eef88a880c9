/*
 * Keeps the process non-dumpable while at least one guard object lives, or for good once asked;
 * one mutex covers the count and the saved state.
 */
#include "platform/not_dumpable.h"

#include <sys/prctl.h>

#include <mutex>

namespace varn::platform {
namespace {

std::mutex g_lock;
int g_holders = 0;
int g_previous = 0;
bool g_for_good = false;

}  // namespace

void never_dumpable() {
    std::lock_guard<std::mutex> hold(g_lock);
    g_for_good = true;
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

NotDumpable::NotDumpable() {
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_holders++ == 0) {
        g_previous = prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
        prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    }
}

NotDumpable::~NotDumpable() {
    std::lock_guard<std::mutex> hold(g_lock);
    // Only the last guard out restores the flag; a failed PR_GET_DUMPABLE saved -1, which restores
    // nothing.
    if (--g_holders == 0 && g_previous > 0 && !g_for_good)
        prctl(PR_SET_DUMPABLE, g_previous, 0, 0, 0);
}

}  // namespace varn::platform
