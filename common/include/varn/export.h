#pragma once
// The one export marker of the kit. A library's definitions carry it; its version script then
// lists exactly the names the library promises, so nothing else leaves a shared object.
#define VARN_API __attribute__((visibility("default")))
