// fontconfig keeps its configuration allocated for the life of the process once Qt has asked it
// for the system fonts; that is the library's cache, not a leak of ours, and it is the only
// suppression here.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}
