#include "classic/tk_widgets.h"

#include <vector>

namespace ky::classic {

std::string WidgetMaker::make(std::string_view kind, const std::string& parent, Options options) {
    const std::string path = (parent == "." ? std::string() : parent) + ".w" + std::to_string(++next_);
    apply({tk::Obj(kind), path}, options);
    return path;
}

void WidgetMaker::apply(std::initializer_list<tk::Obj> words, Options options) {
    std::vector<tk::Obj> all(words);
    for (const auto& [name, value] : options) {
        all.emplace_back("-" + std::string(name));
        all.push_back(value);
    }
    interp_.call_words(all);
}

}  // namespace ky::classic
