// The GSS-API entry points of both shims. Each one forwards its call, arguments unchanged, to the
// function of the same name in the mechanism library, which is looked up at the entry point's
// first call and kept in the entry point's own cached target. After that first call an entry
// point costs one load and test of its target and one indirect (tail) call.
#include <gssapi/gssapi.h>
#include <gssapi/gssapi_generic.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <mutex>

#include "platform/ui.h"
#include "shim.h"

namespace varn::gss {
namespace {

// Serialises first resolutions, so that the library is obtained (and the user asked) at most
// once however many threads make their first calls together. Never taken after an entry point's
// first call. Recursive because a message box may dispatch events whose handlers call into the
// shim on the same thread.
std::recursive_mutex g_resolve_lock;

// What a failed resolution leaves in the cache: it takes the entry point's arguments, writes
// none of them (not even the minor status) and fails the call.
template <typename... Args>
OM_uint32 KRB5_CALLCONV missing_entry(Args...) noexcept {
    try {
        ui::message_box(nullptr, "Entry not in the gssapi", kShimCaption, ui::MB_OKCANCEL);
    } catch (...) {
        // The failure is reported through the result all the same.
    }
    return GSS_S_FAILURE;
}

// Looks the entry point up in the mechanism library, obtaining the library first when none is
// held. Null after showing why it failed.
void *look_up(const char *name) {
    void *found = nullptr;
    if (dynload::Handle lib = mechanism_library()) found = dynload::get_proc(lib, name);
    if (found == nullptr) {
        char text[256];
        std::snprintf(text, sizeof text, "Error trying to resolve %s rc=%ld", name,
                      static_cast<long>(dynload::last_error()));
        // Whatever the user presses, the entry point fails.
        ui::message_box(nullptr, text, kShimCaption, ui::MB_OKCANCEL);
    }
    return found;
}

// Fills an entry point's cached target at its first call: the library's function, or
// missing_entry for good.
template <typename... Args>
__attribute__((noinline, cold)) auto resolve_entry(
    const char *name, std::atomic<OM_uint32(KRB5_CALLCONV *)(Args...)> &target) noexcept
    -> OM_uint32(KRB5_CALLCONV *)(Args...) {
    using Fn = OM_uint32(KRB5_CALLCONV *)(Args...);
    try {
        std::lock_guard<std::recursive_mutex> hold(g_resolve_lock);
        Fn fn = target.load(std::memory_order_relaxed);
        if (fn == nullptr) {
            void *found = look_up(name);
            Fn missing = &missing_entry<Args...>;
            fn = found != nullptr ? reinterpret_cast<Fn>(found) : missing;
            // A call made from inside a box above may have resolved it first; that one stays.
            Fn none = nullptr;
            if (!target.compare_exchange_strong(none, fn, std::memory_order_acq_rel)) fn = none;
        }
        return fn;
    } catch (...) {
        // Nothing was cached: the next call tries again.
        return &missing_entry<Args...>;
    }
}

// An entry point's first call: resolves it, then makes the call. Kept out of line and called
// with the caller's own arguments, so that both ways out of an entry point are tail calls that
// leave the arguments where they are.
template <const char *Name, auto *Target, typename... Args>
__attribute__((noinline, cold)) OM_uint32 KRB5_CALLCONV first_call(Args... args) noexcept {
    return resolve_entry(Name, *Target)(args...);
}

}  // namespace
}  // namespace varn::gss

// One entry point: its name, its cached target and the exported function. Cannot throw: the
// mechanism's C function, or first_call, which is noexcept. The acquire load is a
// plain load on this target; it pairs with the store in resolve_entry for other threads.
#define VARN_GSS_FORWARD(name, params, args)                                                  \
    namespace varn::gss {                                                                     \
    namespace {                                                                               \
    constexpr char name##_name[] = #name;                                                     \
    std::atomic<decltype(&::name)> name##_target{nullptr};                                    \
    }                                                                                         \
    }                                                                                         \
    extern "C" VARN_API OM_uint32 KRB5_CALLCONV name params {                                 \
        auto fn = varn::gss::name##_target.load(std::memory_order_acquire);                   \
        if (__builtin_expect(fn != nullptr, 1)) return fn args;                               \
        return varn::gss::first_call<varn::gss::name##_name, &varn::gss::name##_target> args; \
    }

VARN_GSS_FORWARD(gss_acquire_cred,
                 (OM_uint32 * minor_status, gss_name_t desired_name, OM_uint32 time_req,
                  gss_OID_set desired_mechs, gss_cred_usage_t cred_usage,
                  gss_cred_id_t *output_cred_handle, gss_OID_set *actual_mechs,
                  OM_uint32 *time_rec),
                 (minor_status, desired_name, time_req, desired_mechs, cred_usage,
                  output_cred_handle, actual_mechs, time_rec))

VARN_GSS_FORWARD(gss_release_cred, (OM_uint32 * minor_status, gss_cred_id_t *cred_handle),
                 (minor_status, cred_handle))

VARN_GSS_FORWARD(gss_init_sec_context,
                 (OM_uint32 * minor_status, gss_cred_id_t claimant_cred_handle,
                  gss_ctx_id_t *context_handle, gss_name_t target_name, gss_OID mech_type,
                  OM_uint32 req_flags, OM_uint32 time_req,
                  gss_channel_bindings_t input_chan_bindings, gss_buffer_t input_token,
                  gss_OID *actual_mech_type, gss_buffer_t output_token, OM_uint32 *ret_flags,
                  OM_uint32 *time_rec),
                 (minor_status, claimant_cred_handle, context_handle, target_name, mech_type,
                  req_flags, time_req, input_chan_bindings, input_token, actual_mech_type,
                  output_token, ret_flags, time_rec))

VARN_GSS_FORWARD(gss_accept_sec_context,
                 (OM_uint32 * minor_status, gss_ctx_id_t *context_handle,
                  gss_cred_id_t acceptor_cred_handle, gss_buffer_t input_token_buffer,
                  gss_channel_bindings_t input_chan_bindings, gss_name_t *src_name,
                  gss_OID *mech_type, gss_buffer_t output_token, OM_uint32 *ret_flags,
                  OM_uint32 *time_rec, gss_cred_id_t *delegated_cred_handle),
                 (minor_status, context_handle, acceptor_cred_handle, input_token_buffer,
                  input_chan_bindings, src_name, mech_type, output_token, ret_flags, time_rec,
                  delegated_cred_handle))

VARN_GSS_FORWARD(gss_process_context_token,
                 (OM_uint32 * minor_status, gss_ctx_id_t context_handle, gss_buffer_t token_buffer),
                 (minor_status, context_handle, token_buffer))

VARN_GSS_FORWARD(gss_delete_sec_context,
                 (OM_uint32 * minor_status, gss_ctx_id_t *context_handle,
                  gss_buffer_t output_token),
                 (minor_status, context_handle, output_token))

VARN_GSS_FORWARD(gss_context_time,
                 (OM_uint32 * minor_status, gss_ctx_id_t context_handle, OM_uint32 *time_rec),
                 (minor_status, context_handle, time_rec))

VARN_GSS_FORWARD(gss_get_mic,
                 (OM_uint32 * minor_status, gss_ctx_id_t context_handle, gss_qop_t qop_req,
                  gss_buffer_t message_buffer, gss_buffer_t message_token),
                 (minor_status, context_handle, qop_req, message_buffer, message_token))

VARN_GSS_FORWARD(gss_verify_mic,
                 (OM_uint32 * minor_status, gss_ctx_id_t context_handle,
                  gss_buffer_t message_buffer, gss_buffer_t message_token, gss_qop_t *qop_state),
                 (minor_status, context_handle, message_buffer, message_token, qop_state))

VARN_GSS_FORWARD(gss_wrap,
                 (OM_uint32 * minor_status, gss_ctx_id_t context_handle, int conf_req_flag,
                  gss_qop_t qop_req, gss_buffer_t input_message_buffer, int *conf_state,
                  gss_buffer_t output_message_buffer),
                 (minor_status, context_handle, conf_req_flag, qop_req, input_message_buffer,
                  conf_state, output_message_buffer))

VARN_GSS_FORWARD(gss_unwrap,
                 (OM_uint32 * minor_status, gss_ctx_id_t context_handle,
                  gss_buffer_t input_message_buffer, gss_buffer_t output_message_buffer,
                  int *conf_state, gss_qop_t *qop_state),
                 (minor_status, context_handle, input_message_buffer, output_message_buffer,
                  conf_state, qop_state))

VARN_GSS_FORWARD(gss_display_status,
                 (OM_uint32 * minor_status, OM_uint32 status_value, int status_type,
                  gss_OID mech_type, OM_uint32 *message_context, gss_buffer_t status_string),
                 (minor_status, status_value, status_type, mech_type, message_context,
                  status_string))

VARN_GSS_FORWARD(gss_indicate_mechs, (OM_uint32 * minor_status, gss_OID_set *mech_set),
                 (minor_status, mech_set))

VARN_GSS_FORWARD(gss_compare_name,
                 (OM_uint32 * minor_status, gss_name_t name1, gss_name_t name2, int *name_equal),
                 (minor_status, name1, name2, name_equal))

VARN_GSS_FORWARD(gss_display_name,
                 (OM_uint32 * minor_status, gss_name_t input_name, gss_buffer_t output_name_buffer,
                  gss_OID *output_name_type),
                 (minor_status, input_name, output_name_buffer, output_name_type))

VARN_GSS_FORWARD(gss_import_name,
                 (OM_uint32 * minor_status, gss_buffer_t input_name_buffer, gss_OID input_name_type,
                  gss_name_t *output_name),
                 (minor_status, input_name_buffer, input_name_type, output_name))

VARN_GSS_FORWARD(gss_export_name,
                 (OM_uint32 * minor_status, const gss_name_t input_name,
                  gss_buffer_t exported_name),
                 (minor_status, input_name, exported_name))

VARN_GSS_FORWARD(gss_release_name, (OM_uint32 * minor_status, gss_name_t *input_name),
                 (minor_status, input_name))

VARN_GSS_FORWARD(gss_release_buffer, (OM_uint32 * minor_status, gss_buffer_t buffer),
                 (minor_status, buffer))

VARN_GSS_FORWARD(gss_release_oid_set, (OM_uint32 * minor_status, gss_OID_set *set),
                 (minor_status, set))

VARN_GSS_FORWARD(gss_inquire_cred,
                 (OM_uint32 * minor_status, gss_cred_id_t cred_handle, gss_name_t *name,
                  OM_uint32 *lifetime, gss_cred_usage_t *cred_usage, gss_OID_set *mechanisms),
                 (minor_status, cred_handle, name, lifetime, cred_usage, mechanisms))

VARN_GSS_FORWARD(gss_inquire_context,
                 (OM_uint32 * minor_status, gss_ctx_id_t context_handle, gss_name_t *src_name,
                  gss_name_t *targ_name, OM_uint32 *lifetime_rec, gss_OID *mech_type,
                  OM_uint32 *ctx_flags, int *locally_initiated, int *open),
                 (minor_status, context_handle, src_name, targ_name, lifetime_rec, mech_type,
                  ctx_flags, locally_initiated, open))

VARN_GSS_FORWARD(gss_wrap_size_limit,
                 (OM_uint32 * minor_status, gss_ctx_id_t context_handle, int conf_req_flag,
                  gss_qop_t qop_req, OM_uint32 req_output_size, OM_uint32 *max_input_size),
                 (minor_status, context_handle, conf_req_flag, qop_req, req_output_size,
                  max_input_size))

VARN_GSS_FORWARD(gss_add_cred,
                 (OM_uint32 * minor_status, gss_cred_id_t input_cred_handle,
                  gss_name_t desired_name, gss_OID desired_mech, gss_cred_usage_t cred_usage,
                  OM_uint32 initiator_time_req, OM_uint32 acceptor_time_req,
                  gss_cred_id_t *output_cred_handle, gss_OID_set *actual_mechs,
                  OM_uint32 *initiator_time_rec, OM_uint32 *acceptor_time_rec),
                 (minor_status, input_cred_handle, desired_name, desired_mech, cred_usage,
                  initiator_time_req, acceptor_time_req, output_cred_handle, actual_mechs,
                  initiator_time_rec, acceptor_time_rec))

VARN_GSS_FORWARD(gss_inquire_cred_by_mech,
                 (OM_uint32 * minor_status, gss_cred_id_t cred_handle, gss_OID mech_type,
                  gss_name_t *name, OM_uint32 *initiator_lifetime, OM_uint32 *acceptor_lifetime,
                  gss_cred_usage_t *cred_usage),
                 (minor_status, cred_handle, mech_type, name, initiator_lifetime, acceptor_lifetime,
                  cred_usage))

VARN_GSS_FORWARD(gss_export_sec_context,
                 (OM_uint32 * minor_status, gss_ctx_id_t *context_handle,
                  gss_buffer_t interprocess_token),
                 (minor_status, context_handle, interprocess_token))

VARN_GSS_FORWARD(gss_import_sec_context,
                 (OM_uint32 * minor_status, gss_buffer_t interprocess_token,
                  gss_ctx_id_t *context_handle),
                 (minor_status, interprocess_token, context_handle))

VARN_GSS_FORWARD(gss_create_empty_oid_set, (OM_uint32 * minor_status, gss_OID_set *oid_set),
                 (minor_status, oid_set))

VARN_GSS_FORWARD(gss_add_oid_set_member,
                 (OM_uint32 * minor_status, gss_OID member_oid, gss_OID_set *oid_set),
                 (minor_status, member_oid, oid_set))

VARN_GSS_FORWARD(gss_test_oid_set_member,
                 (OM_uint32 * minor_status, gss_OID member, gss_OID_set set, int *present),
                 (minor_status, member, set, present))

VARN_GSS_FORWARD(gss_inquire_names_for_mech,
                 (OM_uint32 * minor_status, gss_OID mechanism, gss_OID_set *name_types),
                 (minor_status, mechanism, name_types))

VARN_GSS_FORWARD(gss_inquire_mechs_for_name,
                 (OM_uint32 * minor_status, const gss_name_t input_name, gss_OID_set *mech_types),
                 (minor_status, input_name, mech_types))

VARN_GSS_FORWARD(gss_canonicalize_name,
                 (OM_uint32 * minor_status, const gss_name_t input_name, const gss_OID mech_type,
                  gss_name_t *output_name),
                 (minor_status, input_name, mech_type, output_name))

VARN_GSS_FORWARD(gss_duplicate_name,
                 (OM_uint32 * minor_status, const gss_name_t input_name, gss_name_t *dest_name),
                 (minor_status, input_name, dest_name))

VARN_GSS_FORWARD(gss_sign,
                 (OM_uint32 * minor_status, gss_ctx_id_t context_handle, int qop_req,
                  gss_buffer_t message_buffer, gss_buffer_t message_token),
                 (minor_status, context_handle, qop_req, message_buffer, message_token))

VARN_GSS_FORWARD(gss_verify,
                 (OM_uint32 * minor_status, gss_ctx_id_t context_handle,
                  gss_buffer_t message_buffer, gss_buffer_t token_buffer, int *qop_state),
                 (minor_status, context_handle, message_buffer, token_buffer, qop_state))

VARN_GSS_FORWARD(gss_seal,
                 (OM_uint32 * minor_status, gss_ctx_id_t context_handle, int conf_req_flag,
                  int qop_req, gss_buffer_t input_message_buffer, int *conf_state,
                  gss_buffer_t output_message_buffer),
                 (minor_status, context_handle, conf_req_flag, qop_req, input_message_buffer,
                  conf_state, output_message_buffer))

VARN_GSS_FORWARD(gss_unseal,
                 (OM_uint32 * minor_status, gss_ctx_id_t context_handle,
                  gss_buffer_t input_message_buffer, gss_buffer_t output_message_buffer,
                  int *conf_state, int *qop_state),
                 (minor_status, context_handle, input_message_buffer, output_message_buffer,
                  conf_state, qop_state))

// The name types of RFC 2744, in the shim's own data. A caller that passes one of these to a
// forwarded function passes the shim's pointer through unchanged; the library compares the
// bytes. Each alias is a second variable holding the same pointer to the same descriptor.
namespace varn::gss {
namespace {

const unsigned char kUserName[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x12, 0x01, 0x02, 0x01, 0x01};
const unsigned char kMachineUidName[] = {0x2a, 0x86, 0x48, 0x86, 0xf7,
                                         0x12, 0x01, 0x02, 0x01, 0x02};
const unsigned char kStringUidName[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x12, 0x01, 0x02, 0x01, 0x03};
const unsigned char kHostbasedService[] = {0x2a, 0x86, 0x48, 0x86, 0xf7,
                                           0x12, 0x01, 0x02, 0x01, 0x04};
const unsigned char kAnonymous[] = {0x2b, 0x06, 0x01, 0x05, 0x06, 0x03};
const unsigned char kExportName[] = {0x2b, 0x06, 0x01, 0x05, 0x06, 0x04};

// The descriptor's element pointer is not const in the standard's type; the bytes are read-only
// all the same, so a caller that writes through it faults instead of changing a name type.
template <std::size_t N>
constexpr gss_OID_desc descriptor(const unsigned char (&bytes)[N]) {
    return {static_cast<OM_uint32>(N), const_cast<unsigned char *>(bytes)};
}

gss_OID_desc user_name_desc = descriptor(kUserName);
gss_OID_desc machine_uid_name_desc = descriptor(kMachineUidName);
gss_OID_desc string_uid_name_desc = descriptor(kStringUidName);
gss_OID_desc hostbased_service_desc = descriptor(kHostbasedService);
gss_OID_desc anonymous_desc = descriptor(kAnonymous);
gss_OID_desc export_name_desc = descriptor(kExportName);

}  // namespace
}  // namespace varn::gss

extern "C" {
VARN_API gss_OID GSS_C_NT_USER_NAME = &varn::gss::user_name_desc;
VARN_API gss_OID gss_nt_user_name = &varn::gss::user_name_desc;
VARN_API gss_OID GSS_C_NT_MACHINE_UID_NAME = &varn::gss::machine_uid_name_desc;
VARN_API gss_OID gss_nt_machine_uid_name = &varn::gss::machine_uid_name_desc;
VARN_API gss_OID GSS_C_NT_STRING_UID_NAME = &varn::gss::string_uid_name_desc;
VARN_API gss_OID gss_nt_string_uid_name = &varn::gss::string_uid_name_desc;
VARN_API gss_OID GSS_C_NT_HOSTBASED_SERVICE = &varn::gss::hostbased_service_desc;
VARN_API gss_OID gss_nt_service_name = &varn::gss::hostbased_service_desc;
VARN_API gss_OID GSS_C_NT_ANONYMOUS = &varn::gss::anonymous_desc;
VARN_API gss_OID GSS_C_NT_EXPORT_NAME = &varn::gss::export_name_desc;
}
