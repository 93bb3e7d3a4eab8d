// The end-to-end tests' own process talks to the accessibility bus through libatspi and GLib,
// built without frame pointers: the fast unwinder stops at g_malloc, and a leak reported there
// named neither its library nor its caller. Full unwinding costs little in this process.
extern "C" const char* __lsan_default_options() {
    return "fast_unwind_on_malloc=0";
}
