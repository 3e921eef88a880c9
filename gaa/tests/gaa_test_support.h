#pragma once
// Fixtures of the AZPOL32 tests: a temporary folder for policy files, retrieval through the
// exported functions, a readable rendering of a policy's record graph, and a generator of
// large policies shaped like the ones CAs publish (all names made up).
#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "gaa.h"
#include "temp_dir.h"

namespace gaa_test {

using TempDir = varn::testing::TempDir;

struct PolicyDeleter {
    void operator()(gaa_principals *p) const {
        int32_t minor = 0;
        gaa_release_principals(&minor, &p);
    }
};
using PolicyPtr = std::unique_ptr<gaa_principals, PolicyDeleter>;

struct Retrieved {
    PolicyPtr policy;
    int32_t result = 0;  // of gaa_get_object_policy_info
    int32_t minor = 0;   // minor status it left
    int32_t code = 0;    // source's error_code
    std::string text;    // source's error_text, "(null)" when none
};

// Reads the policy file at path as the proxy library does: a source from
// gaa_tolvex_initialize, then gaa_get_object_policy_info with gaa_tolvex_policy_retrieve.
inline Retrieved retrieve_path(const char *path) {
    gaa_policy_source *source = nullptr;
    gaa_tolvex_initialize(nullptr, nullptr, nullptr, &source, nullptr, nullptr, path);
    Retrieved r;
    gaa_principals *policy = nullptr;
    r.minor = 12345;
    r.result =
        gaa_get_object_policy_info(&r.minor, nullptr, source, gaa_tolvex_policy_retrieve, &policy);
    r.policy.reset(policy);
    r.code = source->error_code;
    r.text = source->error_text ? source->error_text : "(null)";
    gaa_tolvex_cleanup(nullptr, nullptr, nullptr, nullptr, source, nullptr);
    return r;
}

inline Retrieved retrieve_text(const TempDir &dir, const std::string &content) {
    return retrieve_path(dir.write("ca-signing-policy.conf", content).c_str());
}

inline std::string shown(const char *s) {
    if (s == nullptr) return "(null)";
    std::string out;
    for (const char *p = s; *p; ++p) out += *p == '\n' ? std::string("\\n") : std::string(1, *p);
    return out;
}

// One line per principal ("type|authority|value -> R1"), then each rights list, binding list
// and condition once, named in order of first appearance, with reference counts. Sharing
// shows as the same name; a condition's next or status is shown only when set.
inline std::string render(const gaa_principals *policy) {
    std::map<const void *, std::string> names;
    std::ostringstream head, rights, bindings, conditions;
    int nr = 0, nb = 0, nc = 0;
    auto name_condition = [&](const gaa_conditions *c) {
        auto it = names.find(c);
        if (it != names.end()) return it->second;
        std::string n = "C" + std::to_string(++nc);
        names[c] = n;
        conditions << n << " refs=" << c->reference_count << ": " << shown(c->type) << "|"
                   << shown(c->authority) << "|" << shown(c->value);
        if (c->status != 0) conditions << " status=" << c->status;
        if (c->next != nullptr) conditions << " next-set";
        conditions << "\n";
        return n;
    };
    auto name_bindings = [&](const gaa_cond_bindings *b) {
        if (b == nullptr) return std::string();
        auto it = names.find(b);
        if (it != names.end()) return " " + it->second;
        std::string n = "B" + std::to_string(++nb);
        names[b] = n;
        std::string line = n + " refs=" + std::to_string(b->reference_count) + ":";
        for (const gaa_cond_bindings *e = b; e; e = e->next) {
            line += " " + name_condition(e->condition);
        }
        bindings << line << "\n";
        return " " + n;
    };
    auto name_rights = [&](const gaa_rights *r) {
        if (r == nullptr) return std::string("none");
        auto it = names.find(r);
        if (it != names.end()) return it->second;
        std::string n = "R" + std::to_string(++nr);
        names[r] = n;
        std::string line = n + " refs=" + std::to_string(r->reference_count) + ":";
        for (const gaa_rights *e = r; e; e = e->next) {
            line += (e == r ? " " : "; ") + shown(e->type) + "|" + shown(e->authority) + "|" +
                    shown(e->value) + name_bindings(e->cond_bindings);
        }
        rights << line << "\n";
        return n;
    };
    for (const gaa_principals *p = policy; p; p = p->next) {
        head << shown(p->type) << "|" << shown(p->authority) << "|" << shown(p->value) << " -> "
             << name_rights(p->rights) << "\n";
    }
    return head.str() + rights.str() + bindings.str() + conditions.str();
}

inline std::string ca_name(int i) {
    return "/C=XX/O=Example Org " + std::to_string(i) + "/CN=Example Org " + std::to_string(i) +
           " CA";
}

// A policy of `entries` CA entries shaped like published ones: comments at line starts and
// ends, CA names spanning words, several patterns per condition (both case forms of the
// country, "?", "*", "." and bracket patterns), a condition value continued over two lines
// with a backslash, a banned-subjects condition on every third CA, an entry naming two CAs on
// every fifth, and a closing access_id_ANYBODY entry that grants nothing.
inline std::string large_policy(int entries) {
    std::ostringstream f;
    f << "# Signing policy of the Example federation (test data)\n\n";
    for (int i = 0; i < entries; ++i) {
        std::string n = std::to_string(i);
        f << "# ---- Example Org " << n << "\n";
        f << "access_id_CA      X509         '" << ca_name(i) << "'   # the issuing CA\n";
        if (i % 5 == 4) f << "access_id_CA      X509         '" << ca_name(i) << " 2'\n";
        f << "pos_rights        tolvex       CA:sign\t# what the check asks for\n";
        f << "cond_subjects     tolvex       '\"/C=XX/O=Example Org " << n
          << "/*\"  \"/C=xx/O=Example Org " << n << "/*\" \\\n"
          << "        \"/C=XX/O=Example Org " << n << " Labs/OU=Unit ?/*\"  "
          << "\"/DC=org/DC=example" << n << "/CN=host[0-9].example" << n << ".org\"'\n";
        if (i % 3 == 0) {
            f << "cond_banned_subjects tolvex '\"/C=XX/O=Example Org " << n
              << "/CN=Banned*\"'  # revoked users\n";
        }
        f << "\n";
    }
    f << "access_id_ANYBODY\nneg_rights tolvex CA:sign\n";
    return f.str();
}

}  // namespace gaa_test
