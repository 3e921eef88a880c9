#pragma once
// The earlier signing-policy parser, kept as the reference of the differential test.
#include "gaa_internal.h"

namespace reference_parser {

// Same contract as gaa_tolvex_parse_policy.
int parse_policy(gaa_policy_reader *reader, gaa_principals **policy);

}  // namespace reference_parser
