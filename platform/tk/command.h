#pragma once
// A C++ function registered as a Tcl command under a generated name ("::ky::cb17"), so that Tk
// can call it from a binding, a timer or a widget's -command option: the script Tk runs is that
// name alone, or the name and fixed % codes, never text from data.

#include <functional>
#include <memory>
#include <span>
#include <string>

#include "platform/tk/tcl_obj.h"

namespace ky::tk {

class Interpreter;
struct CommandRecord;

// What a callback tells Tk after it ran: go on with the event's further bindings, or stop them
// (Tk's "break", which keeps a widget's class binding from running).
enum class Flow { proceed, stop };

// Called with the command's arguments (for a binding, the values of its % codes in order).
using CommandFunction = std::function<Flow(std::span<const Obj> args)>;

// Owns one command: releasing the handle deletes the command. Every exception the function throws
// stops at the Tcl boundary and goes to the interpreter's error hook; the command then returns
// normally, so Tk goes on. Create, use and release on the interpreter's thread.
class Command {
public:
    // Registers the function under a fresh name. Throws Error from another thread.
    static Command create(Interpreter& interp, CommandFunction function);

    Command(Command&& other) noexcept = default;
    Command& operator=(Command&& other) noexcept;
    ~Command() { release(); }

    // The generated, fully qualified name, to put where Tk expects a command.
    const std::string& name() const;
    // Deletes the command now; afterwards the handle is empty. Does nothing once the interpreter
    // has ended.
    void release() noexcept;

private:
    explicit Command(std::shared_ptr<CommandRecord> record) : record_(std::move(record)) {}
    std::shared_ptr<CommandRecord> record_;
};

}  // namespace ky::tk
