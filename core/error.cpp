/*
 * Builds exceptions that remember what led to them and turns such a chain into text. The Error
 * constructor stores the links, describe_exception_lines follows them from the given exception
 * back, and describe_exception joins the lines. Types and messages are found by rethrowing the
 * stored pointer and seeing which handler catches it.
 */
#include "core/error.h"

#include <cxxabi.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <typeinfo>

namespace ky {

// current_exception() is null outside a handler, so an Error made there has no context.
Error::Error(const std::string& message, std::exception_ptr cause)
    : std::runtime_error(message), cause_(std::move(cause)), context_(std::current_exception()) {}

OsError::OsError(int error_number, const std::string& message, std::exception_ptr cause)
    : Error(message, std::move(cause)), errno_(error_number) {}

OsError OsError::from_errno(const std::string& what) {
    // Saved first, because building the strings may change errno.
    const int saved = errno;
    return OsError(saved, what + ": " + std::strerror(saved));
}

OsError OsError::from_errno() {
    const int saved = errno;
    return OsError(saved, std::strerror(saved));
}

namespace {

std::string demangle(const char* mangled) {
    int status = 0;
    // __cxa_demangle allocates with malloc, so the buffer must go back through free; on failure
    // the mangled name is returned.
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(mangled);
}

}  // namespace

std::string exception_type_name(const std::exception_ptr& error) {
    if (!error) return "None";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return demangle(typeid(e).name());
    } catch (const ExitRequest&) {
        return "ky::ExitRequest";
    } catch (...) {
        // Reached by thrown values outside std::exception; a thrown int, for example, gives "int".
        const std::type_info* type = abi::__cxa_current_exception_type();
        return type ? demangle(type->name()) : "unknown exception";
    }
}

std::string describe_exception(const std::exception_ptr& error) {
    std::string text;
    for (const std::string& line : describe_exception_lines(error)) {
        if (!text.empty()) text += '\n';
        text += line;
    }
    return text;
}

std::vector<std::string> describe_exception_lines(const std::exception_ptr& error) {
    std::vector<std::string> lines;
    std::exception_ptr current = error;
    const char* prefix = "";
    // The chain is short in practice; the limit guards against a cycle of contexts.
    for (int depth = 0; current && depth < 16; ++depth) {
        std::exception_ptr next;
        const char* next_prefix = "";
        std::string message;
        try {
            std::rethrow_exception(current);
        } catch (const Error& e) {
            message = e.what();
            // An explicit cause hides the context, so one link is followed per exception; types
            // other than Error end the chain.
            if (e.cause()) {
                next = e.cause();
                next_prefix = "Caused by ";
            } else if (e.context()) {
                next = e.context();
                next_prefix = "While handling ";
            }
        } catch (const std::exception& e) {
            message = e.what();
        } catch (const ExitRequest& e) {
            message = "exit status " + std::to_string(e.status);
        } catch (...) {
            message = "";
        }
        // The prefix was chosen in the previous round: an Error "copy failed" caused by an OsError
        // gives "ky::Error: copy failed", then "Caused by ky::OsError: ...".
        lines.push_back(prefix + exception_type_name(current) + ": " + message);
        prefix = next_prefix;
        current = next;
    }
    return lines;
}

}  // namespace ky
