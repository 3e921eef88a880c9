/*
 * Compares OIDs by content and builds, grows, searches and frees malloc'd OID sets. The mechanism
 * checks and the membership test both rest on oid_equal, and adding a member runs that test first,
 * so a duplicate is not stored. A stored member owns a copy of its bytes, which release_oid_set
 * frees before the array and the set. Bad arguments come back as a failed Status, while running
 * out of memory throws std::bad_alloc, so a caller must be ready for both.
 */
#include "oids.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace varn::gss {

// The cast is there because gss_OID_desc holds a non-const pointer; the bytes are constants and
// must not be written through it.
gss_OID_desc g_mech_oid{GSS_VARN_MECH_OID_LENGTH, const_cast<char *>(GSS_VARN_MECH_OID_BYTES)};
gss_OID_desc g_subject_name_type{GSS_VARN_NT_X509_SUBJECT_LENGTH,
                                 const_cast<char *>(GSS_VARN_NT_X509_SUBJECT_BYTES)};
gss_OID_desc g_hostbased_name_type{10,
                                   const_cast<char *>("\x2a\x86\x48\x86\xf7\x12\x01\x02\x01\x04")};
gss_OID_desc g_export_name_type{6, const_cast<char *>("\x2b\x06\x01\x05\x06\x04")};

bool oid_equal(const gss_OID_desc *a, const gss_OID_desc *b) {
    // Also makes two null pointers equal; a null on one side only is unequal.
    if (a == b) return true;
    if (a == GSS_C_NO_OID || b == GSS_C_NO_OID) return false;
    return a->length == b->length &&
           (a->length == 0 || (a->elements != nullptr && b->elements != nullptr &&
                               std::memcmp(a->elements, b->elements, a->length) == 0));
}

bool is_this_mech_or_default(const gss_OID_desc *mech) {
    return mech == GSS_C_NO_OID || oid_equal(mech, &g_mech_oid);
}

bool set_includes_this_mech(const gss_OID_set_desc *set) {
    if (set == GSS_C_NO_OID_SET) return true;
    int present = 0;
    // A set with a count but no elements fails the test and so reads as not holding the mechanism.
    return !test_oid_set_member(&g_mech_oid, set, &present).failed() && present;
}

Status create_empty_oid_set(gss_OID_set *set) {
    if (set == nullptr) return fail(GSS_S_CALL_INACCESSIBLE_WRITE, VARN_GSS_MINOR_BAD_ARGUMENT);
    auto *s = static_cast<gss_OID_set>(std::calloc(1, sizeof(gss_OID_set_desc)));
    if (s == nullptr) throw std::bad_alloc();
    *set = s;
    return ok();
}

Status test_oid_set_member(const gss_OID_desc *member, const gss_OID_set_desc *set, int *present) {
    if (member == GSS_C_NO_OID || set == GSS_C_NO_OID_SET)
        return fail(GSS_S_CALL_INACCESSIBLE_READ, VARN_GSS_MINOR_BAD_ARGUMENT);
    if (present == nullptr) return fail(GSS_S_CALL_INACCESSIBLE_WRITE, VARN_GSS_MINOR_BAD_ARGUMENT);
    *present = 0;
    if (set->count > 0 && set->elements == nullptr)
        return fail(GSS_S_CALL_BAD_STRUCTURE, VARN_GSS_MINOR_BAD_ARGUMENT);
    for (std::size_t i = 0; i < set->count; ++i)
        if (oid_equal(member, &set->elements[i])) {
            *present = 1;
            break;
        }
    return ok();
}

Status add_oid_set_member(const gss_OID_desc *member, gss_OID_set *set) {
    if (member == GSS_C_NO_OID || (member->length > 0 && member->elements == nullptr))
        return fail(GSS_S_CALL_INACCESSIBLE_READ, VARN_GSS_MINOR_BAD_ARGUMENT);
    if (set == nullptr || *set == GSS_C_NO_OID_SET)
        return fail(GSS_S_CALL_INACCESSIBLE_WRITE, VARN_GSS_MINOR_BAD_ARGUMENT);
    int present = 0;
    Status s = test_oid_set_member(member, *set, &present);
    if (s.failed() || present) return s;
    gss_OID_set target = *set;
    // An empty OID still gets one byte, so that a null result can only mean that memory ran out.
    void *bytes = std::malloc(member->length > 0 ? member->length : 1);
    if (bytes == nullptr) throw std::bad_alloc();
    if (member->length > 0) std::memcpy(bytes, member->elements, member->length);
    auto *grown = static_cast<gss_OID>(
        std::realloc(target->elements, (target->count + 1) * sizeof(gss_OID_desc)));
    // A failed realloc leaves the old array in place, so the set stays as it was and only the new
    // copy has to be freed.
    if (grown == nullptr) {
        std::free(bytes);
        throw std::bad_alloc();
    }
    target->elements = grown;
    target->elements[target->count] = {member->length, bytes};
    ++target->count;
    return ok();
}

// The caller's pointer is reset, so a second release finds the empty set and succeeds.
Status release_oid_set(gss_OID_set *set) {
    if (set == nullptr) return fail(GSS_S_CALL_INACCESSIBLE_WRITE, VARN_GSS_MINOR_BAD_ARGUMENT);
    if (*set == GSS_C_NO_OID_SET) return ok();
    for (std::size_t i = 0; i < (*set)->count; ++i) std::free((*set)->elements[i].elements);
    std::free((*set)->elements);
    std::free(*set);
    *set = GSS_C_NO_OID_SET;
    return ok();
}

// The caller's pointer is written only once the set is built; an exception on the way frees the
// partial set and leaves that pointer alone.
Status make_oid_set(std::initializer_list<gss_OID> members, gss_OID_set *set) {
    gss_OID_set made = GSS_C_NO_OID_SET;
    create_empty_oid_set(&made);
    try {
        for (gss_OID m : members) add_oid_set_member(m, &made);
    } catch (...) {
        release_oid_set(&made);
        throw;
    }
    *set = made;
    return ok();
}

}  // namespace varn::gss
