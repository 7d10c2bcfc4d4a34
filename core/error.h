#pragma once
// The error base of the whole program. An Error keeps the exception that caused it (given
// explicitly, like `raise ... from cause`) and the one that was being handled when it was made
// (its context, found automatically), so that failure kinds can be read from the whole chain.

#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

namespace ky {

class Error : public std::runtime_error {
public:
    explicit Error(const std::string& message, std::exception_ptr cause = nullptr);

    // The exception this one was raised from, or null.
    const std::exception_ptr& cause() const noexcept { return cause_; }
    // The exception that was being handled when this one was made, or null.
    const std::exception_ptr& context() const noexcept { return context_; }

private:
    std::exception_ptr cause_;
    std::exception_ptr context_;
};

// An operating-system error: carries the errno value.
class OsError : public Error {
public:
    OsError(int error_number, const std::string& message, std::exception_ptr cause = nullptr);
    int error_number() const noexcept { return errno_; }

    // "<what>: <strerror(errno)>" built from the current errno.
    static OsError from_errno(const std::string& what);
    // The system's own message for the current errno alone, for callers that embed it in a
    // sentence of their own.
    static OsError from_errno();

private:
    int errno_;
};

// A request to end the process with a status. Deliberately not a std::exception, so that every
// guard that catches ordinary exceptions lets it pass on its way to main.
struct ExitRequest {
    int status = 0;
};

// "Type: message" for an exception, and one such line for each cause or context behind it.
std::string describe_exception(const std::exception_ptr& error);

// The same description line by line (a message may itself hold line breaks).
std::vector<std::string> describe_exception_lines(const std::exception_ptr& error);

// The demangled dynamic type name of an exception.
std::string exception_type_name(const std::exception_ptr& error);

}  // namespace ky
