#pragma once
// Running a piece of a test in a forked child: for process-wide state that must start fresh (the
// error tables, a loaded module) and for steps that drop privileges.
#include <functional>
#include <string>

namespace varn::testing {

// Runs fn in a child process and returns what it returned: empty when all was well, else a
// description of what went wrong. A child that crashes or exits early is described too.
std::string in_child(const std::function<std::string()> &fn);

// In a child: gives up root for the nobody account, so that file permissions apply.
bool drop_privileges();

}  // namespace varn::testing
