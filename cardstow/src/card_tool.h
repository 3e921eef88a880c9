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
