/*
 * Picks one UI and one mono font family and builds Tk font values from them. The first request for
 * either kind asks Tk which families are installed and takes the most preferred one present. That
 * choice is then kept for the whole process, whichever interpreter asks later.
 */
#include "platform/tk/fonts.h"

#include <algorithm>
#include <mutex>
#include <optional>

#include "platform/tk/interpreter_state.h"

namespace ky::tk {
namespace {

// The choice is the same for every interpreter: the installed fonts do not change while we run.
struct ChosenFamilies {
    // Guards both slots. A filled slot is never changed again, so the references handed out can be
    // read without the lock.
    std::mutex lock;
    std::optional<std::string> ui;
    std::optional<std::string> mono;
};

ChosenFamilies& chosen() {
    static ChosenFamilies families;
    return families;
}

std::vector<std::string> listed_families(Interpreter& interp) {
    std::vector<std::string> listed;
    for (const Obj& family : interp.call({"font", "families"}).elements()) listed.push_back(family.text());
    return listed;
}

// `slot` is a pointer to member that selects ui or mono, so both kinds share this one path.
const std::string& family_once(Interpreter& interp, std::optional<std::string> ChosenFamilies::*slot,
                               std::span<const std::string_view> preferences) {
    // Refused from a foreign thread even once the choice is made, like every call of this layer.
    if (!interp.state()) throw Error("Tk was called after its interpreter had ended.");
    interp.state()->check_usable();
    ChosenFamilies& families = chosen();
    {
        std::lock_guard guard(families.lock);
        if (families.*slot) return *(families.*slot);
    }
    // Tk is asked without the lock held, so two threads may both get here; the first to store
    // wins, and the other drops its own result and returns the stored one.
    std::string family = _choose_family(listed_families(interp), preferences);
    std::lock_guard guard(families.lock);
    if (!(families.*slot)) families.*slot = std::move(family);
    return *(families.*slot);
}

// A Tcl list keeps a family name with spaces as one element, as in {DejaVu Sans} 10 bold.
Obj font_value(const std::string& family, int size, FontWeight weight) {
    if (weight == FontWeight::bold) return Obj::list({family, size, "bold"});
    return Obj::list({family, size});
}

}  // namespace

// The order of the preferences decides, not that of the listing: preferences A, B against listed
// B, A give A. Names must match exactly, case included. When none is listed the last preference is
// returned anyway, and without preferences the result is empty.
std::string _choose_family(const std::vector<std::string>& listed, std::span<const std::string_view> preferences) {
    if (preferences.empty()) return {};
    for (std::string_view preference : preferences)
        if (std::find(listed.begin(), listed.end(), preference) != listed.end()) return std::string(preference);
    return std::string(preferences.back());
}

const std::string& ui_font_family(Interpreter& interp) {
    return family_once(interp, &ChosenFamilies::ui, UI_FAMILIES);
}

const std::string& mono_font_family(Interpreter& interp) {
    return family_once(interp, &ChosenFamilies::mono, MONO_FAMILIES);
}

Obj ui_font(Interpreter& interp, int size, FontWeight weight) {
    return font_value(ui_font_family(interp), size, weight);
}

Obj mono_font(Interpreter& interp, int size, FontWeight weight) {
    return font_value(mono_font_family(interp), size, weight);
}

}  // namespace ky::tk
