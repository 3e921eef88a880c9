#pragma once
// The platform layer is one shared library, so that state such as the installed UI backend is
// seen by every library of the kit loaded into a process.
#define VARN_PLATFORM_API __attribute__((visibility("default")))
