#pragma once

#include <exception>
#include <string>

namespace velto::rt {

// Base of every error the system throws. Subclasses carry a Kind enumeration and their
// associated values; description() is the user-readable text.
class Error : public std::exception {
public:
    virtual std::string description() const = 0;
    const char* what() const noexcept override;

private:
    mutable std::string what_;
};

// An error that carries only a message.
class GenericError : public Error {
public:
    explicit GenericError(std::string message) : message_(std::move(message)) {}
    std::string description() const override { return message_; }

private:
    std::string message_;
};

// Thrown by Task::checkCancellation() and by blocking waits of a cancelled task.
class CancellationError : public Error {
public:
    std::string description() const override { return "The operation was cancelled."; }
};

// The user-readable text of any exception: description() for rt::Error, what() otherwise.
std::string describe(const std::exception& e);
std::string describe(std::exception_ptr e);

}  // namespace velto::rt
