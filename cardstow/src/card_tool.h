#pragma once
// What cardstow does to a card, step by step, after the start-up: the info step, the
// initialisation and the loading of data, certificate and key. Each returns the exit status.
//
// Everything that can be checked is checked before the first write to the token: the PINs are
// asked, confirmed and measured against the token's limits, the current SO PIN is proven by a
// login, the certificate and key are read and must match. From the first call that changes the
// token to the last, signals are held (signal_hold.h).
#include <cstdio>
#include <memory>

#include "options.h"
#include "pin_reader.h"
#include "platform/secret_source.h"
#include "scutils.h"
#include "tool_log.h"

namespace cardstow {

// The exit statuses.
enum Exit {
    kUsage = 1,       // unknown option, an option without its value, a -passin without -key
    kInitFailed = 2,  // after "Failed to initialize card rc = %d", rc an InitCode
    kLoadLoginFailed = 3,
    kDataObjectNotCreated = 4,
    kCertFileNotOpened = 5,
    kCertNotRead = 6,
    kCertObjectNotCreated = 7,
    kKeyFileNotOpened = 8,
    kKeyNotRead = 9,  // also a key that does not match the certificate, or no -passin secret
    kKeyObjectNotCreated = 10,  // also a key the card layer cannot write (not RSA)
    kLogFailed = 12,
    kInfoFailed = 13,
    kNoModule = 14,
};

// The step of the initialisation that failed, printed as its rc.
enum InitCode {
    kNoSlot = 1,
    kNoTokenInfo = 2,
    kPinReadFailed = 3,  // the current SO PIN, or a new PIN that could not be typed
    kOldSoLoginFailed = 4,
    kNewSoPinDoesNotFit = 5,    // a -sopin outside the token's PIN lengths
    kNewUserPinDoesNotFit = 6,  // a -userpin outside them
    kInitTokenFailed = 7,
    kNewSoLoginFailed = 8,  // the SO session with the new PIN: its login, or C_SetPIN
    kInitPinFailed = 9,
    kLogoutFailed = 10,
    kCloseSessionFailed = 11,
};

// What one run keeps between its steps.
struct ToolState {
    CK_FUNCTION_LIST_PTR functions = nullptr;
    CK_SLOT_ID slot = 0;
    ToolLog log;
    // The user PIN typed during the initialisation, used again to log in for the loading.
    PinBuffer typed_user_pin;
    bool user_pin_typed = false;
    bool just_initialized = false;
    // -passin: the pass phrase of -key's file, read before the card is touched.
    std::unique_ptr<varn::secrets::Secret> key_passphrase;
};

// The whole run after the start-up: options, log, module, then the steps asked for.
int run(int argc, char **argv);

// Reads -passin's pass phrase into the state; the exit status when it cannot be had, else 0.
int read_key_passphrase(const Options &options, ToolState &state);
int show_info(ToolState &state);
// The initialisation, and the loading after it when -cert or -key is given.
int initialize_card(const Options &options, ToolState &state);
// The loading on its own.
int load_objects(const Options &options, ToolState &state);

// The 32-byte token label: the text cut to 32 characters and padded with blanks, no NUL.
void make_token_label(const char *text, unsigned char label[32]);

// What the log shows in place of the SO PIN.
inline constexpr const char *kPinMask = "********";

}  // namespace cardstow
