#pragma once
// TENZ_NONBLOCKING marks a function the audio thread runs (a unit's constructor, calculation
// function or destructor, and what those reach of the engine and the setting slots): it must not
// allocate, lock, block in a system call or start a thread. Where the compiler knows the attribute
// (clang 20 and later) the promise is checked, at compile time with -Wfunction-effects and at run
// time with -fsanitize=realtime; elsewhere (g++, older clang) it is only a statement.
//
// It goes after the parameter list, on the declaration and, for destructors, on the definition
// too (clang gives a destructor so marked a type of its own).
//
// TENZ_RT_CALL_BEGIN ... TENZ_RT_CALL_END go around a call that the compiler cannot see into but
// that is bounded on the audio thread; the reason is written beside each use. Only the
// compile-time check is silenced: the run-time check still sees whatever the call does.
#if defined(__clang__) && defined(__has_cpp_attribute)
#if __has_cpp_attribute(clang::nonblocking)
#define TENZ_NONBLOCKING [[clang::nonblocking]]
#define TENZ_RT_CALL_BEGIN _Pragma("clang diagnostic push") _Pragma("clang diagnostic ignored \"-Wfunction-effects\"")
#define TENZ_RT_CALL_END _Pragma("clang diagnostic pop")
#endif
#endif
// TENZ_RT_SAFE(expression): TENZ_RT_CALL_BEGIN expression TENZ_RT_CALL_END, for one call inside
// an expression or a statement.
#define TENZ_RT_SAFE(...) TENZ_RT_CALL_BEGIN __VA_ARGS__ TENZ_RT_CALL_END

// Leaves a marked function out of the run-time check (the functions it calls are still checked
// when they are marked themselves).
#if defined(__clang__) && defined(__has_feature)
#if __has_feature(realtime_sanitizer)
#define TENZ_NOT_RT_CHECKED __attribute__((no_sanitize("realtime")))
#endif
#endif
#ifndef TENZ_NOT_RT_CHECKED
#define TENZ_NOT_RT_CHECKED
#endif
#ifndef TENZ_NONBLOCKING
#define TENZ_NONBLOCKING
#define TENZ_RT_CALL_BEGIN
#define TENZ_RT_CALL_END
#endif
