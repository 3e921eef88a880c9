#pragma once
// The object identifiers the mechanism knows, compared by content (a caller's gss_OID may be the
// shim's object, MIT's, or one of its own), and the OID sets it hands out.
#include <gssapi/gssapi.h>

#include <initializer_list>

#include "status.h"

namespace varn::gss {

// The library's own descriptors; never freed.
extern gss_OID_desc g_mech_oid;
extern gss_OID_desc g_subject_name_type;
extern gss_OID_desc g_hostbased_name_type;  // 1.2.840.113554.1.2.1.4, "service@host"
extern gss_OID_desc g_export_name_type;     // 1.3.6.1.5.6.4
inline gss_OID mech_oid() {
    return &g_mech_oid;
}
inline gss_OID subject_name_type() {
    return &g_subject_name_type;
}
inline gss_OID hostbased_name_type() {
    return &g_hostbased_name_type;
}
inline gss_OID export_name_type() {
    return &g_export_name_type;
}

bool oid_equal(const gss_OID_desc *a, const gss_OID_desc *b);
// GSS_C_NO_OID or this mechanism.
bool is_this_mech_or_default(const gss_OID_desc *mech);
// GSS_C_NO_OID_SET, or a set that holds this mechanism.
bool set_includes_this_mech(const gss_OID_set_desc *set);

// The OID set calls of the binding. Sets and their members are malloc'd, so that
// release_oid_set frees exactly what these made.
Status create_empty_oid_set(gss_OID_set *set);
Status add_oid_set_member(const gss_OID_desc *member, gss_OID_set *set);
Status test_oid_set_member(const gss_OID_desc *member, const gss_OID_set_desc *set, int *present);
Status release_oid_set(gss_OID_set *set);
// A new set holding the given OIDs.
Status make_oid_set(std::initializer_list<gss_OID> members, gss_OID_set *set);

}  // namespace varn::gss
