// Starts RealtimeSanitizer's runtime in a process that was not linked with it (a server with our
// plug-in preloaded with this library). An executable linked with the sanitizer starts it from
// .preinit_array, which a shared library may not have; this constructor runs before every other
// one of the process's libraries, so that the runtime's interceptors are ready before anything
// calls them. Without it the servers crash at start.
extern "C" void __rtsan_ensure_initialized();

__attribute__((constructor(101))) static void start_realtime_sanitizer() { __rtsan_ensure_initialized(); }
