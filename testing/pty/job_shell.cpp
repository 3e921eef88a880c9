/*
 * Drives an interactive bash by typing into its terminal and matching what comes back. Each
 * wait_for moves the session's read mark past its match, so waits must follow the order in which
 * the terminal shows things.
 */
#include "pty/job_shell.h"

#include <unistd.h>

namespace varn::test {

bool JobShell::available() {
    return access("/bin/bash", X_OK) == 0;
}

JobShell::JobShell(const std::map<std::string, std::string> &env) {
    std::map<std::string, std::string> all = env;
    all["PS1"] = kPrompt;
    all["HISTFILE"] = "/dev/null";
    all["TERM"] = "dumb";
    // No escape sequences around the prompt.
    all["INPUTRC"] = "/dev/null";
    session_ = PtySession::spawn_program({"/bin/bash", "--norc", "--noprofile", "-i"}, all);
    ready_ = session_.ok() && wait_for(kPrompt);
}

void JobShell::run(const std::string &command_line) {
    session_.write(command_line + "\r");
}

bool JobShell::wait_for(const std::string &text, PtySession::Millis timeout) {
    return session_.read_past(text, timeout);
}

bool JobShell::suspend() {
    session_.write("\x1a");
    // The prompt is looked for only after the report, so an earlier prompt cannot match.
    return wait_for("Stopped") && wait_for(kPrompt);
}

bool JobShell::resume() {
    run("fg");
    return wait_for("fg");
}

std::optional<int> JobShell::last_status() {
    run("echo \"status=$?.\"");
    // The typed line is echoed too: the answer is the line the shell printed.
    if (!wait_for("status=$?.") || !wait_for("status=")) return std::nullopt;
    // read_until leaves the mark before the digits: unread() starts with "3." for status 3, and
    // atoi stops at the dot.
    if (!session_.read_until(".", std::chrono::seconds(5))) return std::nullopt;
    std::string text = session_.unread();
    return std::atoi(text.c_str());
}

// A quote inside the word closes the string, adds an escaped quote and reopens it: it's becomes
// 'it'\''s'.
std::string shell_quote(const std::string &word) {
    std::string out = "'";
    for (char c : word) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

}  // namespace varn::test
