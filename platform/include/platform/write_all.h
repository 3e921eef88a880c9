#pragma once
// Writing a whole buffer to a descriptor: a short write is continued, an interrupted one retried.
#include <cstddef>

#include "varn/export.h"

namespace varn::platform {

// True when all size bytes were written; false with errno set by the failed write.
VARN_API bool write_all(int fd, const void *data, std::size_t size);

}  // namespace varn::platform
