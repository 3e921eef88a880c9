// The exported GSS-API calls. Each one runs through guarded(): it checks the minor status
// pointer, sets the caller's OpenSSL records aside, turns an exception into GSS_S_FAILURE, and
// keeps its own records for gss_display_status when it fails. Handles are looked up in their
// tables, so that one that is unknown or released is refused rather than followed.
#include <gssapi/gssapi.h>

#include <cstdlib>
#include <new>

#include "context.h"
#include "credential.h"
#include "gssapi_varn.h"
#include "handles.h"
#include "names.h"
#include "oids.h"
#include "status.h"

using namespace varn::gss;

namespace {

// Never destroyed: a handle may be released, or a call be under way on another thread, while
// the process exits.
HandleTable<Context> &contexts() {
    // The static is a reference to an object on the heap, so no destructor runs for it at exit.
    // C++ builds it once even when several threads make the first call together. The table holds
    // shared pointers, and so do the credential and name tables below.
    static auto &t = *new HandleTable<Context>(1);
    return t;
}
HandleTable<Credential> &credentials() {
    static auto &t = *new HandleTable<Credential>(2);
    return t;
}
HandleTable<Name> &names() {
    static auto &t = *new HandleTable<Name>(3);
    return t;
}

// Runs the body of an exported call and turns its Status into the major code returned and the
// minor code stored through minor_status. It is noexcept because C callers cannot receive an
// exception: whatever escaped both handlers would end the process.
template <typename Fn>
OM_uint32 guarded(OM_uint32 *minor_status, Fn &&fn) noexcept {
    // Without a place for the minor code the call ends before fn runs, so none of the caller's
    // output parameters are touched on this path.
    if (minor_status == nullptr) return GSS_S_CALL_INACCESSIBLE_WRITE;
    *minor_status = 0;
    Status s;
    try {
        // The scope encloses the inner try block, so an exception from fn has already become a
        // Status while the scope is alive, and finish() sees that failure just as it sees one that
        // fn returned.
        CallScope scope;
        try {
            s = fn();
        } catch (const std::bad_alloc &) {
            s = fail(GSS_S_FAILURE, VARN_GSS_MINOR_NO_MEMORY);
        } catch (...) {
            // Nothing is known about such an exception, so the minor code stays 0 and only the
            // major code tells of the failure.
            s = fail(GSS_S_FAILURE, 0);
        }
        scope.finish(s);
    } catch (...) {
        // Reached when the scope cannot be set up, when finish() throws, or when a handler above
        // throws in its turn. Whatever fn returned is then replaced by this failure.
        s = fail(GSS_S_FAILURE, VARN_GSS_MINOR_NO_MEMORY);
    }
    *minor_status = s.minor;
    return s.major;
}

// Pairs a major code with the bad-argument minor code. Besides unknown handles it serves null
// pointers and usage values outside the permitted three.
Status bad_handle(OM_uint32 major) {
    return fail(major, VARN_GSS_MINOR_BAD_ARGUMENT);
}

// Tells whether a buffer's bytes may be read. A length of 0 with a null value is a valid empty
// message, while a length of 5 with a null value is refused, as is a missing descriptor. Calls
// that need a token with content test for length 0 themselves.
bool readable(const gss_buffer_desc *b) {
    return b != GSS_C_NO_BUFFER && (b->length == 0 || b->value != nullptr);
}

// Returns null both for GSS_C_NO_CONTEXT and for a number the table does not hold. The shared
// pointer returned keeps the context alive for the rest of the call, even if another thread
// deletes the handle meanwhile.
std::shared_ptr<Context> find_context(gss_ctx_id_t h) {
    return h == GSS_C_NO_CONTEXT ? nullptr : contexts().find(handle_number(h));
}
// Gives null for GSS_C_NO_CREDENTIAL as well, so a caller that wants the default proxy in that
// case must go through credential_for instead.
std::shared_ptr<Credential> find_credential(gss_cred_id_t h) {
    return h == GSS_C_NO_CREDENTIAL ? nullptr : credentials().find(handle_number(h));
}
std::shared_ptr<Name> find_name(gss_name_t h) {
    return h == GSS_C_NO_NAME ? nullptr : names().find(handle_number(h));
}

// Puts a name in the table and returns the handle for the caller. The entry stays until
// gss_release_name removes it, so a handle made here has to reach the caller.
gss_name_t add_name(std::shared_ptr<Name> n) {
    return to_handle<gss_name_t>(names().add(std::move(n)));
}
// Wraps a certificate subject as a new name. Two calls with the same subject make two entries with
// two handles, and each has to be released.
gss_name_t add_subject(const std::string &subject) {
    return add_name(std::make_shared<Name>(Name{Name::Kind::Subject, subject, {}, {}}));
}
gss_cred_id_t add_credential(std::shared_ptr<Credential> c) {
    return to_handle<gss_cred_id_t>(credentials().add(std::move(c)));
}

// Credential tests its usage by inequality: can_initiate() is "not accept" and can_accept() is
// "not initiate". A value outside these three would therefore pass both tests, so it has to be
// stopped here.
bool valid_usage(gss_cred_usage_t usage) {
    return usage == GSS_C_BOTH || usage == GSS_C_INITIATE || usage == GSS_C_ACCEPT;
}

// The credential for a call: the caller's, or the default one of the proxy locations.
Status credential_for(gss_cred_id_t handle, gss_cred_usage_t usage,
                      std::shared_ptr<Credential> &cred) {
    // A default credential is acquired for this call alone and gets no handle: it lives as long as
    // the shared pointers to it, such as the one a new context takes. For a handle the usage
    // argument plays no part, so callers check can_initiate() or can_accept() themselves.
    if (handle == GSS_C_NO_CREDENTIAL) return Credential::acquire(usage, cred);
    cred = find_credential(handle);
    if (!cred) return bad_handle(GSS_S_NO_CRED);
    return ok();
}

// Acquires the default proxy and, when a name is given, insists that the proxy belongs to it. The
// name only verifies the result: it is not passed to the search and does not choose among proxies.
Status acquire_named(gss_name_t desired_name, gss_cred_usage_t usage,
                     std::shared_ptr<Credential> &cred) {
    std::shared_ptr<Name> wanted;
    // The name is looked up before the proxy is acquired, so a bad name handle is reported as such
    // even when there is no usable proxy.
    if (desired_name != GSS_C_NO_NAME && !(wanted = find_name(desired_name)))
        return bad_handle(GSS_S_BAD_NAME);
    if (Status s = Credential::acquire(usage, cred); s.failed()) return s;
    // By now cred holds a valid proxy of somebody else. The note keeps both names for the error
    // text, and the reset ensures that the caller is not left holding a credential it did not ask
    // for.
    if (wanted && !name_matches_subject(*wanted, cred->subject())) {
        CallRecords::note("the proxy is " + cred->subject() + "'s, not " + wanted->text);
        cred.reset();
        return fail(GSS_S_NO_CRED, VARN_GSS_MINOR_NAME_NOT_CRED);
    }
    return ok();
}

// The context of a per-message call, locked for it and checked to be open and in time.
template <typename Fn>
Status with_open_context(gss_ctx_id_t handle, Fn &&fn) {
    // Declared before the lock guard, and so destroyed after it. If another thread has deleted the
    // handle, this may be the last share of the context, and its mutex must be unlocked before it
    // is destroyed along with the context.
    std::shared_ptr<Context> ctx = find_context(handle);
    if (!ctx) return bad_handle(GSS_S_NO_CONTEXT);
    std::lock_guard<std::mutex> hold(ctx->lock());
    // Checked under the lock, so that no other call which takes this lock can change the context
    // between the check and the work in fn.
    if (Status s = ctx->usable(); s.failed()) return s;
    return fn(*ctx);
}

OM_uint32 lifetime_of(const Credential &c) {
    return c.seconds_left();
}

}  // namespace

extern "C" {

// These exported pointers refer to objects inside the library. Callers can pass them as mechanism
// or name type arguments, and must not free what they point to.
VARN_API gss_OID gss_mech_varn = &varn::gss::g_mech_oid;
VARN_API gss_OID GSS_VARN_NT_X509_SUBJECT = &varn::gss::g_subject_name_type;

// Acquires the default proxy, checks it against desired_name, and gives the caller a handle to it.
// The lifetime reported is what remains of the certificate chain, whatever time was requested.
VARN_API OM_uint32 gss_acquire_cred(OM_uint32 *minor_status, gss_name_t desired_name,
                                    OM_uint32 /*time_req: the chain's end is the lifetime*/,
                                    gss_OID_set desired_mechs, gss_cred_usage_t cred_usage,
                                    gss_cred_id_t *output_cred_handle, gss_OID_set *actual_mechs,
                                    OM_uint32 *time_rec) {
    return guarded(minor_status, [&]() -> Status {
        // Outputs are reset before the first check that can fail, so a caller that goes on after
        // an error finds an empty handle rather than an old value. The calls below follow the same
        // order.
        if (output_cred_handle != nullptr) *output_cred_handle = GSS_C_NO_CREDENTIAL;
        if (actual_mechs != nullptr) *actual_mechs = GSS_C_NO_OID_SET;
        if (time_rec != nullptr) *time_rec = 0;
        if (output_cred_handle == nullptr) return bad_handle(GSS_S_CALL_INACCESSIBLE_WRITE);
        if (!valid_usage(cred_usage)) return bad_handle(GSS_S_FAILURE);
        if (!set_includes_this_mech(desired_mechs))
            return fail(GSS_S_BAD_MECH, VARN_GSS_MINOR_UNSUPPORTED);
        std::shared_ptr<Credential> cred;
        if (Status s = acquire_named(desired_name, cred_usage, cred); s.failed()) return s;
        // Read before the credential is moved into the table: after the move cred is empty and
        // could no longer be asked.
        OM_uint32 left = lifetime_of(*cred);
        if (actual_mechs != nullptr) make_oid_set({mech_oid()}, actual_mechs);
        *output_cred_handle = add_credential(std::move(cred));
        if (time_rec != nullptr) *time_rec = left;
        return ok();
    });
}

// Drops the table's share of a credential. A context started with it has a share of its own, so
// releasing the handle does not take the credential away from a handshake under way.
VARN_API OM_uint32 gss_release_cred(OM_uint32 *minor_status, gss_cred_id_t *cred_handle) {
    return guarded(minor_status, [&]() -> Status {
        if (cred_handle == nullptr) return bad_handle(GSS_S_CALL_INACCESSIBLE_WRITE);
        // Releasing nothing succeeds. As a successful release also sets the caller's variable to
        // GSS_C_NO_CREDENTIAL, a second release through the same variable does no harm.
        if (*cred_handle == GSS_C_NO_CREDENTIAL) return ok();
        // A handle that was copied to another variable and already released there ends here with
        // GSS_S_NO_CRED, and the caller's variable keeps its value.
        if (!credentials().remove(handle_number(*cred_handle))) return bad_handle(GSS_S_NO_CRED);
        *cred_handle = GSS_C_NO_CREDENTIAL;
        return ok();
    });
}

// Called repeatedly by the initiating side. The first call, with GSS_C_NO_CONTEXT, picks the
// credential, creates the context and produces the first token; later calls feed the peer's tokens
// to step(). Credential, target, requested flags and requested time count only in the first call.
VARN_API OM_uint32 gss_init_sec_context(OM_uint32 *minor_status, gss_cred_id_t claimant_cred_handle,
                                        gss_ctx_id_t *context_handle, gss_name_t target_name,
                                        gss_OID mech_type, OM_uint32 req_flags, OM_uint32 time_req,
                                        gss_channel_bindings_t input_chan_bindings,
                                        gss_buffer_t input_token, gss_OID *actual_mech_type,
                                        gss_buffer_t output_token, OM_uint32 *ret_flags,
                                        OM_uint32 *time_rec) {
    return guarded(minor_status, [&]() -> Status {
        clear_buffer(output_token);
        if (actual_mech_type != nullptr) *actual_mech_type = mech_oid();
        if (ret_flags != nullptr) *ret_flags = 0;
        if (time_rec != nullptr) *time_rec = 0;
        if (context_handle == nullptr) return bad_handle(GSS_S_CALL_INACCESSIBLE_READ);
        if (output_token == GSS_C_NO_BUFFER) return bad_handle(GSS_S_CALL_INACCESSIBLE_WRITE);
        if (!is_this_mech_or_default(mech_type))
            return fail(GSS_S_BAD_MECH, VARN_GSS_MINOR_UNSUPPORTED);
        std::shared_ptr<Context> ctx;
        // Declared after ctx so that it unlocks before ctx lets go of the context that owns the
        // mutex. It starts empty because the mutex to lock is known only once one of the branches
        // has a context.
        std::unique_lock<std::mutex> hold;
        Status s;
        if (*context_handle == GSS_C_NO_CONTEXT) {
            InitArgs args;
            // The target is optional, but a handle that is given must be known: a stale one fails
            // the call instead of silently starting a context without a target.
            if (target_name != GSS_C_NO_NAME && !(args.target = find_name(target_name)))
                return bad_handle(GSS_S_BAD_NAME);
            std::shared_ptr<Credential> cred;
            if (Status c = credential_for(claimant_cred_handle, GSS_C_INITIATE, cred); c.failed())
                return c;
            // Needed for a caller's own handle, which credential_for does not check for usage. A
            // credential acquired with GSS_C_ACCEPT stops here.
            if (!cred->can_initiate()) return fail(GSS_S_NO_CRED, VARN_GSS_MINOR_CRED_USAGE);
            // Checked before a context exists, so an expired proxy gets its own major code and no
            // token is produced.
            if (cred->seconds_left() == 0)
                return fail(GSS_S_CREDENTIALS_EXPIRED, VARN_GSS_MINOR_CRED_EXPIRED);
            args.req_flags = req_flags;
            args.time_req = time_req;
            args.bindings = input_chan_bindings;
            // The second argument marks the side. Later calls test initiator(), so a context made
            // here cannot be continued by gss_accept_sec_context.
            ctx = std::make_shared<Context>(std::move(cred), true);
            // No other thread can reach the context yet, but the add() below publishes it. Holding
            // the lock from here makes calls that arrive through the new handle wait until flags
            // and lifetime have been read.
            hold = std::unique_lock<std::mutex>(ctx->lock());
            s = ctx->initiate(args, output_token);
            // The context is put in the table only after a successful first step. On failure it
            // goes away with ctx, and the caller's handle is still GSS_C_NO_CONTEXT, with nothing
            // to delete.
            if (s.failed()) return s;
            *context_handle = to_handle<gss_ctx_id_t>(contexts().add(ctx));
        } else {
            ctx = find_context(*context_handle);
            // A context of the accepting side is reported in the same way as an unknown handle.
            if (!ctx || !ctx->initiator()) return bad_handle(GSS_S_NO_CONTEXT);
            hold = std::unique_lock<std::mutex>(ctx->lock());
            // Only later calls need a token from the peer. In the first call the initiator speaks
            // first, and input_token is not looked at.
            if (!readable(input_token) || input_token->length == 0)
                return fail(GSS_S_DEFECTIVE_TOKEN, VARN_GSS_MINOR_BAD_TOKEN);
            // A failure here does not remove the context: the handle stays valid and the caller
            // still has to pass it to gss_delete_sec_context. Flags and lifetime are reported in
            // that case too.
            s = ctx->step(*input_token, input_chan_bindings, output_token);
        }
        if (ret_flags != nullptr) *ret_flags = ctx->flags();
        if (time_rec != nullptr) *time_rec = ctx->seconds_left();
        return s;
    });
}

// The accepting counterpart of gss_init_sec_context, with the same split between a first call that
// creates the context and later calls that step it. The peer's name and any delegated credential
// are handed over in the call that leaves the context open.
VARN_API OM_uint32 gss_accept_sec_context(
    OM_uint32 *minor_status, gss_ctx_id_t *context_handle, gss_cred_id_t acceptor_cred_handle,
    gss_buffer_t input_token_buffer, gss_channel_bindings_t input_chan_bindings,
    gss_name_t *src_name, gss_OID *mech_type, gss_buffer_t output_token, OM_uint32 *ret_flags,
    OM_uint32 *time_rec, gss_cred_id_t *delegated_cred_handle) {
    return guarded(minor_status, [&]() -> Status {
        clear_buffer(output_token);
        if (src_name != nullptr) *src_name = GSS_C_NO_NAME;
        if (mech_type != nullptr) *mech_type = mech_oid();
        if (ret_flags != nullptr) *ret_flags = 0;
        if (time_rec != nullptr) *time_rec = 0;
        if (delegated_cred_handle != nullptr) *delegated_cred_handle = GSS_C_NO_CREDENTIAL;
        if (context_handle == nullptr) return bad_handle(GSS_S_CALL_INACCESSIBLE_READ);
        if (output_token == GSS_C_NO_BUFFER) return bad_handle(GSS_S_CALL_INACCESSIBLE_WRITE);
        // Tested before the branches, unlike in gss_init_sec_context, because the accepting side
        // answers the peer and needs a token even in its first call.
        if (!readable(input_token_buffer) || input_token_buffer->length == 0)
            return fail(GSS_S_DEFECTIVE_TOKEN, VARN_GSS_MINOR_BAD_TOKEN);
        std::shared_ptr<Context> ctx;
        std::unique_lock<std::mutex> hold;
        Status s;
        if (*context_handle == GSS_C_NO_CONTEXT) {
            std::shared_ptr<Credential> cred;
            if (Status c = credential_for(acceptor_cred_handle, GSS_C_ACCEPT, cred); c.failed())
                return c;
            // The mirror of the initiator's check: a handle acquired with GSS_C_INITIATE passes
            // credential_for and is refused here.
            if (!cred->can_accept()) return fail(GSS_S_NO_CRED, VARN_GSS_MINOR_CRED_USAGE);
            if (cred->seconds_left() == 0)
                return fail(GSS_S_CREDENTIALS_EXPIRED, VARN_GSS_MINOR_CRED_EXPIRED);
            ctx = std::make_shared<Context>(std::move(cred), false);
            // Taken before the context enters the table, for the same reason as on the initiating
            // side.
            hold = std::unique_lock<std::mutex>(ctx->lock());
            s = ctx->accept_first(*input_token_buffer, input_chan_bindings, output_token);
            // Leaving here discards the new context before it has a handle, so a first token that
            // is refused leaves no entry behind in the table.
            if (s.failed()) return s;
            *context_handle = to_handle<gss_ctx_id_t>(contexts().add(ctx));
        } else {
            ctx = find_context(*context_handle);
            if (!ctx || ctx->initiator()) return bad_handle(GSS_S_NO_CONTEXT);
            hold = std::unique_lock<std::mutex>(ctx->lock());
            s = ctx->step(*input_token_buffer, input_chan_bindings, output_token);
        }
        if (ret_flags != nullptr) *ret_flags = ctx->flags();
        if (time_rec != nullptr) *time_rec = ctx->seconds_left();
        // While the handshake still needs tokens, src_name and delegated_cred_handle keep the
        // empty values set at the start, so the caller cannot take a name for the peer's before
        // the context is open.
        if (!s.failed() && ctx->open()) {
            if (src_name != nullptr) *src_name = add_subject(ctx->peer_subject());
            // Taken whether or not the caller asked for it. Without a delegated_cred_handle this
            // share is dropped at the end of the block and no handle is made, as nobody would know
            // to release it.
            std::shared_ptr<Credential> delegated = ctx->take_delegated();
            if (delegated && delegated_cred_handle != nullptr)
                *delegated_cred_handle = add_credential(std::move(delegated));
        }
        return s;
    });
}

// Hands a token to an existing context. It does not go through with_open_context, so the context
// is locked but not first checked to be open and in time; an empty token is passed on as well.
VARN_API OM_uint32 gss_process_context_token(OM_uint32 *minor_status, gss_ctx_id_t context_handle,
                                             gss_buffer_t token_buffer) {
    return guarded(minor_status, [&]() -> Status {
        std::shared_ptr<Context> ctx = find_context(context_handle);
        if (!ctx) return bad_handle(GSS_S_NO_CONTEXT);
        if (!readable(token_buffer)) return bad_handle(GSS_S_CALL_INACCESSIBLE_READ);
        std::lock_guard<std::mutex> hold(ctx->lock());
        return ctx->process_token(*token_buffer);
    });
}

// Removes the context from the table. No closing token is produced: output_token is only cleared.
VARN_API OM_uint32 gss_delete_sec_context(OM_uint32 *minor_status, gss_ctx_id_t *context_handle,
                                          gss_buffer_t output_token) {
    return guarded(minor_status, [&]() -> Status {
        clear_buffer(output_token);
        if (context_handle == nullptr) return bad_handle(GSS_S_CALL_INACCESSIBLE_WRITE);
        // GSS_C_NO_CONTEXT is refused, unlike the empty handles in the release calls, so deleting
        // twice through the same variable gives GSS_S_NO_CONTEXT. The context's lock is not
        // needed: a call under way on another thread has its own share and finishes before the
        // context is destroyed.
        if (*context_handle == GSS_C_NO_CONTEXT ||
            !contexts().remove(handle_number(*context_handle)))
            return bad_handle(GSS_S_NO_CONTEXT);
        *context_handle = GSS_C_NO_CONTEXT;
        return ok();
    });
}

VARN_API OM_uint32 gss_context_time(OM_uint32 *minor_status, gss_ctx_id_t context_handle,
                                    OM_uint32 *time_rec) {
    return guarded(minor_status, [&]() -> Status {
        if (time_rec != nullptr) *time_rec = 0;
        std::shared_ptr<Context> ctx = find_context(context_handle);
        if (!ctx) return bad_handle(GSS_S_NO_CONTEXT);
        std::lock_guard<std::mutex> hold(ctx->lock());
        // The minor code tells this case from an unknown handle: both return GSS_S_NO_CONTEXT, but
        // here the context exists and its handshake has not left it open.
        if (!ctx->open()) return fail(GSS_S_NO_CONTEXT, VARN_GSS_MINOR_CONTEXT_STATE);
        OM_uint32 left = ctx->seconds_left();
        if (time_rec != nullptr) *time_rec = left;
        // time_rec has already been set to 0 at this point, so the lifetime and the major code
        // agree about an expired context.
        if (left == 0) return fail(GSS_S_CONTEXT_EXPIRED, VARN_GSS_MINOR_CONTEXT_EXPIRED);
        return ok();
    });
}

// Produces a separate token that protects the message without containing it; the peer passes both
// to gss_verify_mic.
VARN_API OM_uint32 gss_get_mic(OM_uint32 *minor_status, gss_ctx_id_t context_handle,
                               gss_qop_t qop_req, gss_buffer_t message_buffer,
                               gss_buffer_t message_token) {
    return guarded(minor_status, [&]() -> Status {
        clear_buffer(message_token);
        if (message_token == GSS_C_NO_BUFFER) return bad_handle(GSS_S_CALL_INACCESSIBLE_WRITE);
        if (!readable(message_buffer)) return bad_handle(GSS_S_CALL_INACCESSIBLE_READ);
        if (qop_req != GSS_C_QOP_DEFAULT) return fail(GSS_S_BAD_QOP, VARN_GSS_MINOR_UNSUPPORTED);
        return with_open_context(context_handle, [&](Context &ctx) {
            // Runs with the context's lock held, so two threads that use the same context take
            // turns, while calls on different contexts do not wait for each other.
            return ctx.protection().get_mic(*message_buffer, message_token);
        });
    });
}

VARN_API OM_uint32 gss_verify_mic(OM_uint32 *minor_status, gss_ctx_id_t context_handle,
                                  gss_buffer_t message_buffer, gss_buffer_t message_token,
                                  gss_qop_t *qop_state) {
    return guarded(minor_status, [&]() -> Status {
        // Reports the default quality of protection, the only one that gss_get_mic accepts. It is
        // set before verification, so it says nothing about the outcome: only the major code does.
        if (qop_state != nullptr) *qop_state = GSS_C_QOP_DEFAULT;
        if (!readable(message_buffer) || !readable(message_token))
            return bad_handle(GSS_S_CALL_INACCESSIBLE_READ);
        return with_open_context(context_handle, [&](Context &ctx) {
            return ctx.protection().verify_mic(*message_buffer, *message_token);
        });
    });
}

// Puts a message into a token, encrypted if conf_req_flag asks for it. The token is the input for
// gss_unwrap on the other side.
VARN_API OM_uint32 gss_wrap(OM_uint32 *minor_status, gss_ctx_id_t context_handle, int conf_req_flag,
                            gss_qop_t qop_req, gss_buffer_t input_message_buffer, int *conf_state,
                            gss_buffer_t output_message_buffer) {
    return guarded(minor_status, [&]() -> Status {
        clear_buffer(output_message_buffer);
        if (conf_state != nullptr) *conf_state = 0;
        if (output_message_buffer == GSS_C_NO_BUFFER)
            return bad_handle(GSS_S_CALL_INACCESSIBLE_WRITE);
        if (!readable(input_message_buffer)) return bad_handle(GSS_S_CALL_INACCESSIBLE_READ);
        if (qop_req != GSS_C_QOP_DEFAULT) return fail(GSS_S_BAD_QOP, VARN_GSS_MINOR_UNSUPPORTED);
        return with_open_context(context_handle, [&](Context &ctx) {
            Status s = ctx.protection().wrap(conf_req_flag != 0, *input_message_buffer,
                                             output_message_buffer);
            // conf_state stays 0 unless wrapping succeeded, so a failure is never reported as
            // encrypted. Any nonzero request counts as yes: a conf_req_flag of 5 gives a
            // conf_state of 1.
            if (!s.failed() && conf_state != nullptr) *conf_state = conf_req_flag != 0;
            return s;
        });
    });
}

VARN_API OM_uint32 gss_unwrap(OM_uint32 *minor_status, gss_ctx_id_t context_handle,
                              gss_buffer_t input_message_buffer, gss_buffer_t output_message_buffer,
                              int *conf_state, gss_qop_t *qop_state) {
    return guarded(minor_status, [&]() -> Status {
        clear_buffer(output_message_buffer);
        if (conf_state != nullptr) *conf_state = 0;
        if (qop_state != nullptr) *qop_state = GSS_C_QOP_DEFAULT;
        if (output_message_buffer == GSS_C_NO_BUFFER)
            return bad_handle(GSS_S_CALL_INACCESSIBLE_WRITE);
        if (!readable(input_message_buffer)) return bad_handle(GSS_S_CALL_INACCESSIBLE_READ);
        // Here conf_state depends on the token received and not on a request, so the pointer goes
        // on to unwrap() just as the caller gave it, null included.
        return with_open_context(context_handle, [&](Context &ctx) {
            return ctx.protection().unwrap(*input_message_buffer, output_message_buffer,
                                           conf_state);
        });
    });
}

// Gives the text of a status code one message at a time. message_context is the caller's position
// in the list: it starts at 0 and comes back as 0 after the last message.
VARN_API OM_uint32 gss_display_status(OM_uint32 *minor_status, OM_uint32 status_value,
                                      int status_type, gss_OID mech_type,
                                      OM_uint32 *message_context, gss_buffer_t status_string) {
    return guarded(minor_status, [&]() -> Status {
        clear_buffer(status_string);
        if (status_string == GSS_C_NO_BUFFER || message_context == nullptr)
            return bad_handle(GSS_S_CALL_INACCESSIBLE_WRITE);
        // The mechanism matters only for minor codes, whose meaning belongs to one mechanism. For
        // a major code mech_type is ignored.
        if (status_type == GSS_C_MECH_CODE && !is_this_mech_or_default(mech_type))
            return fail(GSS_S_BAD_MECH, VARN_GSS_MINOR_UNSUPPORTED);
        // Splits a major code into its two error fields and checks the range of each.
        // GSS_S_FAILURE is 13 shifted left by 16, so its routine field of 13 passes, while 19 in
        // that field is refused. A calling error of 4 is refused likewise. The supplementary bits
        // are not checked.
        if (status_type == GSS_C_GSS_CODE &&
            ((GSS_ROUTINE_ERROR(status_value) >> GSS_C_ROUTINE_ERROR_OFFSET) > 18 ||
             (GSS_CALLING_ERROR(status_value) >> GSS_C_CALLING_ERROR_OFFSET) > 3))
            return fail(GSS_S_BAD_STATUS, VARN_GSS_MINOR_BAD_ARGUMENT);
        if (status_type != GSS_C_GSS_CODE && status_type != GSS_C_MECH_CODE)
            return fail(GSS_S_BAD_STATUS, VARN_GSS_MINOR_BAD_ARGUMENT);
        std::vector<std::string> messages = status_messages(status_value, status_type);
        OM_uint32 index = *message_context;
        // The list is built anew in each call and the index comes from the caller, so it has to be
        // checked; an empty list also ends here. With three messages the caller sends 0, 1 and 2
        // and gets back 1, 2 and 0.
        if (index >= messages.size()) return fail(GSS_S_BAD_STATUS, VARN_GSS_MINOR_BAD_ARGUMENT);
        set_buffer(status_string, messages[index]);
        *message_context = index + 1 < messages.size() ? index + 1 : 0;
        return ok();
    });
}

VARN_API OM_uint32 gss_indicate_mechs(OM_uint32 *minor_status, gss_OID_set *mech_set) {
    return guarded(minor_status, [&]() -> Status {
        if (mech_set == nullptr) return bad_handle(GSS_S_CALL_INACCESSIBLE_WRITE);
        *mech_set = GSS_C_NO_OID_SET;
        // The set now belongs to the caller, who gives it back with gss_release_oid_set.
        return make_oid_set({mech_oid()}, mech_set);
    });
}

// Compares what two handles stand for and not the handles themselves, so a name and its duplicate
// are compared by their contents.
VARN_API OM_uint32 gss_compare_name(OM_uint32 *minor_status, gss_name_t name1, gss_name_t name2,
                                    int *name_equal) {
    return guarded(minor_status, [&]() -> Status {
        if (name_equal == nullptr) return bad_handle(GSS_S_CALL_INACCESSIBLE_WRITE);
        *name_equal = 0;
        std::shared_ptr<Name> a = find_name(name1), b = find_name(name2);
        // A missing or unknown name is an error and not merely unequal. name_equal is 0 then too,
        // so the major code must be looked at first.
        if (!a || !b) return bad_handle(GSS_S_BAD_NAME);
        *name_equal = names_equal(*a, *b) ? 1 : 0;
        return ok();
    });
}

VARN_API OM_uint32 gss_display_name(OM_uint32 *minor_status, gss_name_t input_name,
                                    gss_buffer_t output_name_buffer, gss_OID *output_name_type) {
    return guarded(minor_status, [&]() -> Status {
        clear_buffer(output_name_buffer);
        if (output_name_type != nullptr) *output_name_type = GSS_C_NO_OID;
        if (output_name_buffer == GSS_C_NO_BUFFER) return bad_handle(GSS_S_CALL_INACCESSIBLE_WRITE);
        std::shared_ptr<Name> n = find_name(input_name);
        if (!n) return bad_handle(GSS_S_BAD_NAME);
        set_buffer(output_name_buffer, n->text);
        // Name kinds other than Subject are reported as host-based, so a new kind would need a
        // case of its own here.
        if (output_name_type != nullptr)
            *output_name_type =
                n->kind == Name::Kind::Subject ? subject_name_type() : hostbased_name_type();
        return ok();
    });
}

VARN_API OM_uint32 gss_import_name(OM_uint32 *minor_status, gss_buffer_t input_name_buffer,
                                   gss_OID input_name_type, gss_name_t *output_name) {
    return guarded(minor_status, [&]() -> Status {
        if (output_name == nullptr) return bad_handle(GSS_S_CALL_INACCESSIBLE_WRITE);
        *output_name = GSS_C_NO_NAME;
        std::shared_ptr<Name> n;
        // A name gets a table entry only once it has been parsed, so a failed import leaves no
        // handle to release.
        if (Status s = import_name(input_name_buffer, input_name_type, n); s.failed()) return s;
        *output_name = add_name(std::move(n));
        return ok();
    });
}

// Turns a name into a byte string for use outside its handle. The caller owns the buffer and gives
// it back with gss_release_buffer.
VARN_API OM_uint32 gss_export_name(OM_uint32 *minor_status, const gss_name_t input_name,
                                   gss_buffer_t exported_name) {
    return guarded(minor_status, [&]() -> Status {
        clear_buffer(exported_name);
        if (exported_name == GSS_C_NO_BUFFER) return bad_handle(GSS_S_CALL_INACCESSIBLE_WRITE);
        std::shared_ptr<Name> n = find_name(input_name);
        if (!n) return bad_handle(GSS_S_BAD_NAME);
        return export_name(*n, exported_name);
    });
}

VARN_API OM_uint32 gss_release_name(OM_uint32 *minor_status, gss_name_t *input_name) {
    return guarded(minor_status, [&]() -> Status {
        if (input_name == nullptr) return bad_handle(GSS_S_CALL_INACCESSIBLE_WRITE);
        // Works like gss_release_cred: an empty handle is fine, and a successful release empties
        // the caller's variable so that it can be released again.
        if (*input_name == GSS_C_NO_NAME) return ok();
        if (!names().remove(handle_number(*input_name))) return bad_handle(GSS_S_BAD_NAME);
        *input_name = GSS_C_NO_NAME;
        return ok();
    });
}

VARN_API OM_uint32 gss_release_buffer(OM_uint32 *minor_status, gss_buffer_t buffer) {
    return guarded(minor_status, [&]() -> Status {
        if (buffer == GSS_C_NO_BUFFER) return ok();
        // The value is given to free(), so it must come from malloc, as a buffer filled by this
        // library does; a caller's own memory must not be passed in. A null value is fine. The
        // free comes first because the pointer is lost once the buffer is cleared.
        std::free(buffer->value);
        clear_buffer(buffer);
        return ok();
    });
}

VARN_API OM_uint32 gss_release_oid_set(OM_uint32 *minor_status, gss_OID_set *set) {
    return guarded(minor_status, [&] { return release_oid_set(set); });
}

// Describes a credential, or the default proxy if no handle is given. In that case the proxy is
// acquired for this call only and gets no handle.
VARN_API OM_uint32 gss_inquire_cred(OM_uint32 *minor_status, gss_cred_id_t cred_handle,
                                    gss_name_t *name, OM_uint32 *lifetime,
                                    gss_cred_usage_t *cred_usage, gss_OID_set *mechanisms) {
    return guarded(minor_status, [&]() -> Status {
        if (name != nullptr) *name = GSS_C_NO_NAME;
        if (lifetime != nullptr) *lifetime = 0;
        if (cred_usage != nullptr) *cred_usage = GSS_C_BOTH;
        if (mechanisms != nullptr) *mechanisms = GSS_C_NO_OID_SET;
        std::shared_ptr<Credential> cred;
        if (Status s = credential_for(cred_handle, GSS_C_INITIATE, cred); s.failed()) return s;
        if (mechanisms != nullptr) make_oid_set({mech_oid()}, mechanisms);
        if (name != nullptr) *name = add_subject(cred->subject());
        if (lifetime != nullptr) *lifetime = lifetime_of(*cred);
        if (cred_usage != nullptr) *cred_usage = cred->usage();
        // The expiry check comes last on purpose of the outputs: an expired credential still has
        // its name, usage and mechanisms reported. The name handle and the set then have to be
        // released although the call did not succeed.
        if (cred->seconds_left() == 0)
            return fail(GSS_S_CREDENTIALS_EXPIRED, VARN_GSS_MINOR_CRED_EXPIRED);
        return ok();
    });
}

// Describes a context in whatever state it is, open or not, which is why it takes the lock itself
// instead of using with_open_context.
VARN_API OM_uint32 gss_inquire_context(OM_uint32 *minor_status, gss_ctx_id_t context_handle,
                                       gss_name_t *src_name, gss_name_t *targ_name,
                                       OM_uint32 *lifetime_rec, gss_OID *mech_type,
                                       OM_uint32 *ctx_flags, int *locally_initiated, int *open) {
    return guarded(minor_status, [&]() -> Status {
        if (src_name != nullptr) *src_name = GSS_C_NO_NAME;
        if (targ_name != nullptr) *targ_name = GSS_C_NO_NAME;
        if (lifetime_rec != nullptr) *lifetime_rec = 0;
        if (mech_type != nullptr) *mech_type = mech_oid();
        if (ctx_flags != nullptr) *ctx_flags = 0;
        if (locally_initiated != nullptr) *locally_initiated = 0;
        if (open != nullptr) *open = 0;
        std::shared_ptr<Context> ctx = find_context(context_handle);
        if (!ctx) return bad_handle(GSS_S_NO_CONTEXT);
        std::lock_guard<std::mutex> hold(ctx->lock());
        // These are references into the context and its credential, not copies. They hold because
        // ctx keeps the context alive and the lock is held to the end of the call.
        const std::string &own = ctx->credential()->subject();
        const std::string &peer = ctx->peer_subject();
        // The source is the initiating side and the target the accepting one, whichever end asks.
        // On the accepting side the source is therefore the peer and the target is this process's
        // own subject.
        const std::string &source = ctx->initiator() ? own : peer;
        const std::string &target = ctx->initiator() ? peer : own;
        // An empty subject, such as that of a peer not yet known, leaves GSS_C_NO_NAME in place
        // instead of a handle to an empty name.
        if (src_name != nullptr && !source.empty()) *src_name = add_subject(source);
        if (targ_name != nullptr && !target.empty()) *targ_name = add_subject(target);
        // An unfinished context reports 0, since its lifetime means nothing to the caller until it
        // is open.
        if (lifetime_rec != nullptr) *lifetime_rec = ctx->open() ? ctx->seconds_left() : 0;
        if (ctx_flags != nullptr) *ctx_flags = ctx->flags();
        if (locally_initiated != nullptr) *locally_initiated = ctx->initiator() ? 1 : 0;
        if (open != nullptr) *open = ctx->open() ? 1 : 0;
        return ok();
    });
}

VARN_API OM_uint32 gss_wrap_size_limit(OM_uint32 *minor_status, gss_ctx_id_t context_handle,
                                       int /*conf_req_flag: the same overhead either way*/,
                                       gss_qop_t qop_req, OM_uint32 req_output_size,
                                       OM_uint32 *max_input_size) {
    return guarded(minor_status, [&]() -> Status {
        if (max_input_size == nullptr) return bad_handle(GSS_S_CALL_INACCESSIBLE_WRITE);
        *max_input_size = 0;
        if (qop_req != GSS_C_QOP_DEFAULT) return fail(GSS_S_BAD_QOP, VARN_GSS_MINOR_UNSUPPORTED);
        // The sizes are unsigned, so the comparison must come before the subtraction. If the
        // overhead were 40 bytes, a limit of 100 would leave 60 for the message and a limit of 30
        // would give 0, where a plain 30 - 40 would wrap to 4294967286. The context itself is
        // needed only for the open check.
        return with_open_context(context_handle, [&](Context &) {
            *max_input_size =
                req_output_size > kMessageOverhead ? req_output_size - kMessageOverhead : 0;
            return ok();
        });
    });
}

// In effect gss_acquire_cred for one explicitly named mechanism, with a lifetime for each role.
// The two unnamed parameters are the requested lifetimes, which are ignored because the proxy's
// own end decides.
VARN_API OM_uint32 gss_add_cred(OM_uint32 *minor_status, gss_cred_id_t input_cred_handle,
                                gss_name_t desired_name, gss_OID desired_mech,
                                gss_cred_usage_t cred_usage, OM_uint32, OM_uint32,
                                gss_cred_id_t *output_cred_handle, gss_OID_set *actual_mechs,
                                OM_uint32 *initiator_time_rec, OM_uint32 *acceptor_time_rec) {
    return guarded(minor_status, [&]() -> Status {
        if (output_cred_handle != nullptr) *output_cred_handle = GSS_C_NO_CREDENTIAL;
        if (actual_mechs != nullptr) *actual_mechs = GSS_C_NO_OID_SET;
        if (initiator_time_rec != nullptr) *initiator_time_rec = 0;
        if (acceptor_time_rec != nullptr) *acceptor_time_rec = 0;
        // The mechanism has to be spelled out: GSS_C_NO_OID is refused here, while the context
        // calls take it as the default.
        if (desired_mech == GSS_C_NO_OID || !oid_equal(desired_mech, mech_oid()))
            return fail(GSS_S_BAD_MECH, VARN_GSS_MINOR_UNSUPPORTED);
        if (!valid_usage(cred_usage)) return bad_handle(GSS_S_FAILURE);
        // A credential of this library already holds its one mechanism.
        if (input_cred_handle != GSS_C_NO_CREDENTIAL)
            return find_credential(input_cred_handle) ? fail(GSS_S_DUPLICATE_ELEMENT, 0)
                                                      : bad_handle(GSS_S_NO_CRED);
        // Checked only now because the output handle matters only for a new credential. A call
        // with an input handle has already returned above.
        if (output_cred_handle == nullptr) return bad_handle(GSS_S_CALL_INACCESSIBLE_WRITE);
        std::shared_ptr<Credential> cred;
        if (Status s = acquire_named(desired_name, cred_usage, cred); s.failed()) return s;
        OM_uint32 left = lifetime_of(*cred);
        if (actual_mechs != nullptr) make_oid_set({mech_oid()}, actual_mechs);
        // One chain serves both roles, so a credential for both reports the same time twice. One
        // acquired with GSS_C_INITIATE leaves the acceptor's time at 0, and the other way round.
        if (initiator_time_rec != nullptr && cred->can_initiate()) *initiator_time_rec = left;
        if (acceptor_time_rec != nullptr && cred->can_accept()) *acceptor_time_rec = left;
        *output_cred_handle = add_credential(std::move(cred));
        return ok();
    });
}

// Like gss_inquire_cred, but with the lifetime split by role, and with success even for an expired
// credential: the caller learns of the expiry only from lifetimes of 0.
VARN_API OM_uint32 gss_inquire_cred_by_mech(OM_uint32 *minor_status, gss_cred_id_t cred_handle,
                                            gss_OID mech_type, gss_name_t *name,
                                            OM_uint32 *initiator_lifetime,
                                            OM_uint32 *acceptor_lifetime,
                                            gss_cred_usage_t *cred_usage) {
    return guarded(minor_status, [&]() -> Status {
        if (name != nullptr) *name = GSS_C_NO_NAME;
        if (initiator_lifetime != nullptr) *initiator_lifetime = 0;
        if (acceptor_lifetime != nullptr) *acceptor_lifetime = 0;
        if (cred_usage != nullptr) *cred_usage = GSS_C_BOTH;
        if (!is_this_mech_or_default(mech_type))
            return fail(GSS_S_BAD_MECH, VARN_GSS_MINOR_UNSUPPORTED);
        std::shared_ptr<Credential> cred;
        if (Status s = credential_for(cred_handle, GSS_C_INITIATE, cred); s.failed()) return s;
        OM_uint32 left = lifetime_of(*cred);
        if (name != nullptr) *name = add_subject(cred->subject());
        // A role the credential does not have keeps its 0, which by itself looks the same as an
        // expired one; cred_usage tells the two apart.
        if (initiator_lifetime != nullptr && cred->can_initiate()) *initiator_lifetime = left;
        if (acceptor_lifetime != nullptr && cred->can_accept()) *acceptor_lifetime = left;
        if (cred_usage != nullptr) *cred_usage = cred->usage();
        return ok();
    });
}

VARN_API OM_uint32 gss_export_sec_context(OM_uint32 *minor_status, gss_ctx_id_t *,
                                          gss_buffer_t interprocess_token) {
    return guarded(minor_status, [&]() -> Status {
        // A TLS session cannot leave its process here.
        clear_buffer(interprocess_token);
        // The context handle is not even read, so the context stays in the table and can be used
        // as before.
        return fail(GSS_S_UNAVAILABLE, VARN_GSS_MINOR_UNSUPPORTED);
    });
}

VARN_API OM_uint32 gss_import_sec_context(OM_uint32 *minor_status, gss_buffer_t,
                                          gss_ctx_id_t *context_handle) {
    return guarded(minor_status, [&]() -> Status {
        // The handle is emptied although the call cannot succeed, so that the caller does not go
        // on with an old one.
        if (context_handle != nullptr) *context_handle = GSS_C_NO_CONTEXT;
        return fail(GSS_S_UNAVAILABLE, VARN_GSS_MINOR_UNSUPPORTED);
    });
}

// OID sets have no handle table. The caller owns the set made here, extends it with
// gss_add_oid_set_member and ends it with gss_release_oid_set. The checks on its pointers are left
// to the helper functions.
VARN_API OM_uint32 gss_create_empty_oid_set(OM_uint32 *minor_status, gss_OID_set *oid_set) {
    return guarded(minor_status, [&] { return create_empty_oid_set(oid_set); });
}

VARN_API OM_uint32 gss_add_oid_set_member(OM_uint32 *minor_status, gss_OID member_oid,
                                          gss_OID_set *oid_set) {
    return guarded(minor_status, [&] { return add_oid_set_member(member_oid, oid_set); });
}

VARN_API OM_uint32 gss_test_oid_set_member(OM_uint32 *minor_status, gss_OID member, gss_OID_set set,
                                           int *present) {
    return guarded(minor_status, [&] { return test_oid_set_member(member, set, present); });
}

VARN_API OM_uint32 gss_inquire_names_for_mech(OM_uint32 *minor_status, gss_OID mechanism,
                                              gss_OID_set *name_types) {
    return guarded(minor_status, [&]() -> Status {
        if (name_types == nullptr) return bad_handle(GSS_S_CALL_INACCESSIBLE_WRITE);
        *name_types = GSS_C_NO_OID_SET;
        if (!is_this_mech_or_default(mechanism))
            return fail(GSS_S_BAD_MECH, VARN_GSS_MINOR_UNSUPPORTED);
        // Lists the form used for exported names besides the two types that gss_display_name can
        // report.
        return make_oid_set({subject_name_type(), hostbased_name_type(), export_name_type()},
                            name_types);
    });
}

VARN_API OM_uint32 gss_inquire_mechs_for_name(OM_uint32 *minor_status, const gss_name_t input_name,
                                              gss_OID_set *mech_types) {
    return guarded(minor_status, [&]() -> Status {
        if (mech_types == nullptr) return bad_handle(GSS_S_CALL_INACCESSIBLE_WRITE);
        *mech_types = GSS_C_NO_OID_SET;
        // The lookup only validates the handle: with a single mechanism the answer is the same for
        // any known name.
        if (!find_name(input_name)) return bad_handle(GSS_S_BAD_NAME);
        return make_oid_set({mech_oid()}, mech_types);
    });
}

VARN_API OM_uint32 gss_canonicalize_name(OM_uint32 *minor_status, const gss_name_t input_name,
                                         const gss_OID mech_type, gss_name_t *output_name) {
    return guarded(minor_status, [&]() -> Status {
        if (output_name == nullptr) return bad_handle(GSS_S_CALL_INACCESSIBLE_WRITE);
        *output_name = GSS_C_NO_NAME;
        // Refuses GSS_C_NO_OID, since the caller must say which mechanism's form of the name is
        // wanted.
        if (mech_type == GSS_C_NO_OID || !oid_equal(mech_type, mech_oid()))
            return fail(GSS_S_BAD_MECH, VARN_GSS_MINOR_UNSUPPORTED);
        // The result is a copy with the same kind and text, under a handle of its own. Input and
        // output are released separately.
        std::shared_ptr<Name> n = find_name(input_name);
        if (!n) return bad_handle(GSS_S_BAD_NAME);
        *output_name = add_name(std::make_shared<Name>(*n));
        return ok();
    });
}

VARN_API OM_uint32 gss_duplicate_name(OM_uint32 *minor_status, const gss_name_t input_name,
                                      gss_name_t *dest_name) {
    return guarded(minor_status, [&]() -> Status {
        if (dest_name == nullptr) return bad_handle(GSS_S_CALL_INACCESSIBLE_WRITE);
        *dest_name = GSS_C_NO_NAME;
        // The Name object is copied, not shared, so releasing one of the two handles leaves the
        // other valid.
        std::shared_ptr<Name> n = find_name(input_name);
        if (!n) return bad_handle(GSS_S_BAD_NAME);
        *dest_name = add_name(std::make_shared<Name>(*n));
        return ok();
    });
}

// The version 1 names of the per-message calls. Cannot throw: gss_get_mic's barrier.
VARN_API OM_uint32 gss_sign(OM_uint32 *minor_status, gss_ctx_id_t context_handle, int qop_req,
                            gss_buffer_t message_buffer, gss_buffer_t message_token) {
    // The cast makes a negative qop_req a large unsigned number: -1 becomes 4294967295, which is
    // not the default and is refused with GSS_S_BAD_QOP.
    return gss_get_mic(minor_status, context_handle, static_cast<gss_qop_t>(qop_req),
                       message_buffer, message_token);
}

// Cannot throw: the barrier of gss_verify_mic.
VARN_API OM_uint32 gss_verify(OM_uint32 *minor_status, gss_ctx_id_t context_handle,
                              gss_buffer_t message_buffer, gss_buffer_t token_buffer,
                              int *qop_state) {
    // A variable of the newer type is needed because the caller's pointer is to int. The initial
    // value matters when minor_status is null: gss_verify_mic then returns before it sets qop, and
    // the copy below still reads a defined value.
    gss_qop_t qop = GSS_C_QOP_DEFAULT;
    OM_uint32 major =
        gss_verify_mic(minor_status, context_handle, message_buffer, token_buffer, &qop);
    if (qop_state != nullptr) *qop_state = static_cast<int>(qop);
    return major;
}

// Cannot throw: the barrier of gss_wrap.
VARN_API OM_uint32 gss_seal(OM_uint32 *minor_status, gss_ctx_id_t context_handle, int conf_req_flag,
                            int qop_req, gss_buffer_t input_message_buffer, int *conf_state,
                            gss_buffer_t output_message_buffer) {
    return gss_wrap(minor_status, context_handle, conf_req_flag, static_cast<gss_qop_t>(qop_req),
                    input_message_buffer, conf_state, output_message_buffer);
}

// Cannot throw: the barrier of gss_unwrap.
VARN_API OM_uint32 gss_unseal(OM_uint32 *minor_status, gss_ctx_id_t context_handle,
                              gss_buffer_t input_message_buffer, gss_buffer_t output_message_buffer,
                              int *conf_state, int *qop_state) {
    // As in gss_verify, the initial value covers the early return for a null minor_status.
    gss_qop_t qop = GSS_C_QOP_DEFAULT;
    OM_uint32 major = gss_unwrap(minor_status, context_handle, input_message_buffer,
                                 output_message_buffer, conf_state, &qop);
    if (qop_state != nullptr) *qop_state = static_cast<int>(qop);
    return major;
}

VARN_API OM_uint32 gss_varn_marshal_tmp(OM_uint32 *minor_status, gss_cred_id_t cred_handle,
                                        gss_buffer_t env_text) {
    return guarded(minor_status, [&]() -> Status {
        clear_buffer(env_text);
        // Looks only in the table and not at the default proxy: GSS_C_NO_CREDENTIAL gives
        // GSS_S_NO_CRED here, so a file is written only for a credential the caller holds.
        std::shared_ptr<Credential> cred = find_credential(cred_handle);
        if (!cred) return bad_handle(GSS_S_NO_CRED);
        return cred->marshal_tmp(env_text);
    });
}

}  // extern "C"
