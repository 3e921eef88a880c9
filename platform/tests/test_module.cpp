// The module the loader tests open: one exported function, one hidden.
extern "C" __attribute__((visibility("default"))) int varn_test_answer() {
    return 42;
}

extern "C" int varn_test_hidden() {
    return 7;
}
