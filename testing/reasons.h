#pragma once
// The reason names the tests use: the libraries' own lists, PRXYERR_REASONS (sslutils.h) and
// SCERR_REASONS (scutils.h), where a reason is one line. The numbers themselves are pinned apart,
// by the error-table tests and the records written out in full, so a changed code still shows.
#include "scutils.h"
#include "sslutils.h"
