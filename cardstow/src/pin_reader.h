#pragma once
// PINs typed on the console and the buffers that hold them: 256 characters, wiped when cleared
// and when they go out of scope. The prompts are OpenSSL's console prompts (at the terminal, or on
// the error stream with the PIN read from standard input when there is none), read by the kit's
// own line reader: a signal at a prompt gives the terminal its echo back and then acts, and a
// program stopped at a prompt (Ctrl-Z) asks again when it is continued.
#include <cstddef>

namespace cardstow {

class PinBuffer {
  public:
    static constexpr std::size_t kSize = 256;
    PinBuffer() { clear(); }
    ~PinBuffer() { clear(); }
    PinBuffer(const PinBuffer &) = delete;  // a PIN is never copied into a second buffer
    PinBuffer &operator=(const PinBuffer &) = delete;

    char *data() { return buffer_; }
    const char *c_str() const { return buffer_; }
    void clear();

  private:
    char buffer_[kSize];
};

struct PinReading {
    // 0 when a PIN was read; otherwise negative (the console reader's result, or -1 for a
    // confirmation that did not match or a PIN that does not fit the buffer).
    int result = 0;
    // A mismatch or a PIN too long may be typed again; end of input or an interrupt may not.
    bool may_retry = false;
};

// Shows prompt and reads a PIN into pin; with confirm the PIN is asked a second time and must
// match. pin is empty after any failure.
PinReading read_pin(PinBuffer &pin, const char *prompt, bool confirm);

// The lengths a token takes for its PINs, in bytes.
struct PinLengths {
    std::size_t min = 0;
    std::size_t max = PinBuffer::kSize - 1;
    bool fit(std::size_t length) const { return length >= min && length <= max; }
};

// Writes why a PIN was refused for its length: "The new SO PIN must have 4 to 255 characters".
// what names the PIN ("new SO PIN").
void say_pin_length(const char *what, const PinLengths &lengths);

// Reads a new PIN with confirmation, writing "PIN read failed\n" to the error stream after each
// failed reading (a PIN of a length the token does not take included, said first) and asking
// again, until one succeeds (true) or the console cannot give one any more (false).
bool read_new_pin(PinBuffer &pin, const char *prompt, const char *what, const PinLengths &lengths);

}  // namespace cardstow
