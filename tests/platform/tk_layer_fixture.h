#pragma once
// A real Tk interpreter on a private display of its own for each test.

#include <gtest/gtest.h>

#include "platform/tk/interpreter.h"
#include "tests/support/temp_dir.h"
#include "tests/support/virtual_display.h"

namespace ky::tk {

class TkLayer : public ::testing::Test {
protected:
    ky::testing::VirtualDisplay server;
    ky::testing::ScopedEnv display{"DISPLAY", server.name().c_str()};
    Interpreter interp = Interpreter::create_with_tk();

    // A command's result read as a whole number.
    std::int64_t number(std::initializer_list<Obj> words) { return interp.call(words).to_int(); }

    // The names of the commands in our namespace that match `pattern`, e.g. "cb*".
    std::vector<std::string> our_commands(const std::string& pattern) {
        std::vector<std::string> names;
        for (const Obj& name : interp.call({"info", "commands", "::ky::" + pattern}).elements())
            names.push_back(name.text());
        return names;
    }
};

}  // namespace ky::tk
