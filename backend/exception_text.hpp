#pragma once
// The text of an exception caught with catch (...), for the messages the backend writes at its
// boundary. Any thread; waits on nothing.
#include <exception>
#include <string>

// Our own failures are thrown as std::string; LibTorch and the standard library throw
// std::exception. Anything else has no text to show.
inline std::string exception_text(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (const std::string& text) {
        return text;
    } catch (...) {
        return "unknown error";
    }
}
