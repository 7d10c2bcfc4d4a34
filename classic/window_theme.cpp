#include "classic/window_theme.h"

#include <initializer_list>
#include <optional>
#include <string_view>
#include <utility>

#include "classic/finished_picture.h"
#include "classic/surface_drawing.h"

namespace ky::window_theme {
namespace {

using tk::Obj;
using Option = std::pair<std::string_view, Obj>;

class StyleBuilder {
public:
    explicit StyleBuilder(tk::Interpreter& interp) : interp_(interp) {}

    void configure(std::string_view style, std::initializer_list<Option> options) {
        std::vector<Obj> words{"ttk::style", "configure", Obj(style)};
        for (const Option& option : options) {
            words.emplace_back("-" + std::string(option.first));
            words.push_back(option.second);
        }
        interp_.call_words(words);
    }

    // Each option's state map: state spec, value, state spec, value, ... (first match wins).
    void map(std::string_view style, std::initializer_list<std::pair<std::string_view, std::vector<Obj>>> options) {
        std::vector<Obj> words{"ttk::style", "map", Obj(style)};
        for (const auto& [option, pairs] : options) {
            words.emplace_back("-" + std::string(option));
            words.push_back(Obj::list(pairs));
        }
        interp_.call_words(words);
    }

    // Each element holds the next as its only child, all sticky "nsew".
    void layout(std::string_view style, std::initializer_list<std::string_view> chain) {
        interp_.call({"ttk::style", "layout", Obj(style), nested_layout(chain.begin(), chain.end())});
    }

    // An image element: the default image, then state spec and image pairs.
    // `padding`, the room kept inside the element for its contents, is the border unless given.
    void image_element(std::string_view name, const std::string& default_image,
                       std::initializer_list<std::pair<std::string_view, std::string>> states, int border, int size,
                       std::optional<Obj> padding = std::nullopt) {
        std::vector<Obj> spec{default_image};
        for (const auto& [state, image] : states) {
            spec.emplace_back(state);
            spec.emplace_back(image);
        }
        std::vector<Obj> words{"ttk::style", "element", "create", Obj(name), "image", Obj::list(spec), "-border",
                               border, "-width", size, "-height", size, "-sticky", "nsew"};
        if (padding) {
            words.emplace_back("-padding");
            words.push_back(*padding);
        }
        interp_.call_words(words);
    }

    Obj font(int size, tk::FontWeight weight = tk::FontWeight::normal) { return tk::ui_font(interp_, size, weight); }

private:
    static Obj nested_layout(const std::string_view* first, const std::string_view* last) {
        std::vector<Obj> element{Obj(*first), "-sticky", "nsew"};
        if (first + 1 != last) {
            element.emplace_back("-children");
            element.push_back(nested_layout(first + 1, last));
        }
        return Obj::list(element);
    }

    tk::Interpreter& interp_;
};

struct ButtonRow {
    std::string_view style;
    std::string_view normal;
    std::string_view hover;
    std::string_view pressed;
    std::string_view foreground;
    std::string_view around;
    std::string_view regular_outline;
};

const ButtonRow BUTTON_ROWS[] = {
    {"TButton", "#1b304b", "#26476b", "#22446b", TEXT, CARD, LINE},
    {"Accent.TButton", "#007aff", "#238dff", "#0068db", "#ffffff", CARD, "#1868ce"},
    {"Quiet.TButton", "#172a43", "#244666", "#264e77", MUTED, CARD, LINE},
    {"Sidebar.TButton", "#172a43", "#1b304b", "#264e77", TEXT, SIDE, LINE},
};

Obj pair_of(int first, int second) { return Obj::list({first, second}); }

// The text of disabled controls, and the background of selected text and list rows.
constexpr std::string_view DISABLED_TEXT = "#71869d";
constexpr std::string_view SELECTION = "#164e7b";

}  // namespace

std::vector<tk::Photo> apply_theme(tk::Interpreter& root) {
    std::vector<tk::Photo> images;
    // Every image element shows one of these: drawn large, reduced, laid on the colour around it.
    // Returns the new image's name; the image itself joins the list.
    auto keep = [&](const Pixels& picture) {
        tk::Photo photo = tk::Photo::create(root);
        photo.put_rgb(picture.width, picture.height, picture.bytes);
        images.push_back(std::move(photo));
        return images.back().name();
    };
    auto surface = [&](std::string_view fill, std::string_view outline, int radius, int size,
                       std::string_view background) {
        return keep(_finish_surface(_draw_surface_large(fill, outline, radius, size), size, background));
    };
    auto focused_surface = [&](std::string_view fill, std::string_view outline, int radius, int size,
                               std::string_view background) {
        return keep(_finish_surface(_draw_focused_surface_large(fill, outline, radius, size), size, background));
    };
    StyleBuilder style(root);

    style.configure(".", {{"font", style.font(10)}, {"bordercolor", LINE}, {"lightcolor", LINE}, {"darkcolor", LINE}});
    // "clam" gives every style light greys for the disabled, hovered and unfocused states, which
    // would win over each style's own colours (the scroll bars with nothing to scroll, the folder
    // entry's selection once the focus has left it). Here every state keeps to the palette: no
    // background of the root's own, the disabled text colour of the buttons, and selections in
    // the list's selected blue, dimmed to the border colour while the widget has no focus.
    style.configure(".", {{"selectbackground", SELECTION}, {"selectforeground", "#ffffff"}});
    style.map(".", {{"background", {}},
                    {"foreground", {"disabled", DISABLED_TEXT}},
                    {"selectbackground", {"!focus", LINE}},
                    {"selectforeground", {"!focus", TEXT}}});
    style.configure("TFrame", {{"background", BG}});
    style.configure("Card.TFrame", {{"background", CARD}});
    const std::string card = surface(CARD, "#1b304b", 15, 256, BG);
    style.image_element("Golden.card", card, {}, 16, 32);
    style.layout("Rounded.Card.TFrame", {"Golden.card"});
    style.configure("Rounded.Card.TFrame", {{"background", BG}});

    const std::string navigation_idle = surface(SIDE, SIDE, 8, 64, SIDE);
    const std::string navigation_selected = surface(ACCENT, ACCENT, 8, 64, SIDE);
    style.image_element("Vovurar.navigation", navigation_idle, {{"selected", navigation_selected}}, 9, 24);
    style.layout("Navigation.TLabel", {"Vovurar.navigation", "Label.padding", "Label.label"});
    style.configure("Navigation.TLabel",
                    {{"background", SIDE}, {"foreground", TEXT}, {"padding", pair_of(2, 0)}, {"font", style.font(10)}});
    style.map("Navigation.TLabel", {{"foreground", {"selected", "#ffffff"}}});

    style.configure("TLabel", {{"background", BG}, {"foreground", TEXT}});
    style.configure("Card.TLabel", {{"background", CARD}, {"foreground", TEXT}});
    style.configure("Muted.TLabel", {{"background", BG}, {"foreground", MUTED}});
    style.configure("CardMuted.TLabel", {{"background", CARD}, {"foreground", MUTED}});
    style.configure("Title.TLabel", {{"font", style.font(23, tk::FontWeight::bold)}, {"foreground", TEXT}});
    style.configure("Section.TLabel",
                    {{"font", style.font(11, tk::FontWeight::bold)}, {"background", CARD}, {"foreground", TEXT}});
    style.configure("Number.TLabel",
                    {{"font", style.font(18, tk::FontWeight::bold)}, {"background", CARD}, {"foreground", TEXT}});

    for (const ButtonRow& row : BUTTON_ROWS) {
        const std::string regular = surface(row.normal, row.regular_outline, 8, 64, row.around);
        const std::string active = surface(row.hover, LINE, 8, 64, row.around);
        const std::string down = surface(row.pressed, "#9bbbed", 8, 64, row.around);
        const std::string disabled = surface("#192639", "#293a51", 8, 64, row.around);
        // The regular face inside an accent ring: a sheen would hide a focus outline, and one in
        // the accent button's own blue could not be seen.
        const std::string focused = focused_surface(row.normal, row.regular_outline, 8, 64, row.around);
        const std::string element = "Golden." + std::string(row.style);
        // The corners keep their 9 pixels; the label only needs room above and below for the
        // focus ring, so buttons stay low and the window's height goes to the library.
        style.image_element(element, regular,
                            {{"disabled", disabled}, {"pressed", down}, {"active", active}, {"focus", focused}},
                            9, 24, pair_of(9, 5));
        style.layout(row.style, {element, "Button.padding", "Button.label"});
        style.configure(row.style, {{"foreground", row.foreground},
                                    {"background", row.around},
                                    {"padding", pair_of(8, 1)},
                                    {"font", style.font(10)}});
        style.map(row.style,
                  {{"foreground", {"disabled", DISABLED_TEXT, "!disabled", row.foreground}}, {"background", {}}});
    }

    style.configure("TEntry", {{"fieldbackground", "#0d1b2d"},
                               {"foreground", TEXT},
                               {"insertcolor", TEXT},
                               {"bordercolor", LINE},
                               {"lightcolor", LINE},
                               {"darkcolor", LINE},
                               {"padding", pair_of(8, 5)}});
    style.configure("TCombobox", {{"fieldbackground", "#0d1b2d"},
                                  {"background", CARD},
                                  {"foreground", TEXT},
                                  {"arrowcolor", MUTED},
                                  {"padding", pair_of(7, 4)}});
    style.map("TCombobox", {{"fieldbackground", {"readonly", "#0d1b2d", "disabled", "#192639"}},
                            {"foreground", {"disabled", MUTED, "readonly", TEXT}}});
    // Focus shows as an accent border on the entry and the combo boxes; the combo box's arrow
    // button takes the button colours when hovered or pressed and dims when disabled.
    for (const char* field : {"TEntry", "TCombobox"}) {
        style.map(field, {{"bordercolor", {"focus", ACCENT}}, {"lightcolor", {"focus", ACCENT}},
                          {"darkcolor", {"focus", ACCENT}}});
    }
    style.map("TCombobox", {{"background", {"pressed", "#22446b", "active", "#26476b"}},
                            {"arrowcolor", {"disabled", DISABLED_TEXT}}});
    style.configure("TCheckbutton", {{"background", CARD}, {"foreground", TEXT}, {"indicatorbackground", CARD}});
    style.map("TCheckbutton", {{"background", {"active", CARD}},
                               {"foreground", {"disabled", DISABLED_TEXT}},
                               {"indicatorbackground", {"disabled", LINE, "selected", ACCENT, "!selected", CARD}}});
    // The tick in white on the accent box, the box's edges in the border colour, and the focus ring
    // around the label in the accent colour ("clam" draws all three in colours of a light theme).
    style.configure("TCheckbutton", {{"indicatorforeground", "#ffffff"},
                                     {"upperbordercolor", LINE},
                                     {"lowerbordercolor", LINE},
                                     {"focuscolor", ACCENT},
                                     {"focusthickness", 1}});
    style.configure("Horizontal.TProgressbar", {{"troughcolor", "#122137"},
                                                {"background", "#3987ed"},
                                                {"bordercolor", "#122137"},
                                                {"lightcolor", "#3987ed"},
                                                {"darkcolor", "#3987ed"},
                                                {"thickness", 6},
                                                // "clam" draws the bar as a scroll bar's thumb,
                                                // as thick as its arrows would be: this makes
                                                // the thickness above the bar's own.
                                                {"arrowsize", 6}});
    style.configure("TNotebook",
                    {{"background", BG}, {"borderwidth", 0}, {"tabmargins", Obj::list({8, 0, 8, 3})}});
    const std::string tab_idle = surface("#122137", "#122137", 9, 64, BG);
    const std::string tab_selected = surface(CARD, LINE, 9, 64, BG);
    style.image_element("Golden.tab", tab_idle, {{"selected", tab_selected}}, 10, 28, pair_of(10, 6));
    // With the focus element, a ring in the accent colour shows the current tab while the tabs have
    // the keyboard focus.
    style.layout("TNotebook.Tab", {"Golden.tab", "Notebook.padding", "Notebook.focus", "Notebook.label"});
    style.configure("TNotebook.Tab", {{"padding", pair_of(11, 1)}, {"foreground", MUTED}, {"background", BG}});
    style.map("TNotebook.Tab", {{"foreground", {"selected", TEXT}}, {"padding", {"selected", pair_of(11, 1)}}});
    style.configure("TNotebook", {{"bordercolor", BG}, {"lightcolor", BG}, {"darkcolor", BG}});
    style.configure("TNotebook.Tab", {{"focuscolor", ACCENT}, {"focusthickness", 1}});
    style.configure("Treeview", {{"background", CARD},
                                 {"fieldbackground", CARD},
                                 {"foreground", TEXT},
                                 {"rowheight", 30},
                                 {"borderwidth", 0},
                                 {"bordercolor", CARD},
                                 {"lightcolor", CARD},
                                 {"darkcolor", CARD}});
    style.configure("Treeview.Heading", {{"background", "#1a2e48"},
                                         {"foreground", MUTED},
                                         {"font", style.font(8, tk::FontWeight::bold)},
                                         {"padding", pair_of(8, 5)}});
    style.map("Treeview", {{"background", {"selected", SELECTION}}, {"foreground", {"selected", "#ffffff"}}});
    // The list's frame, flat in the card's colour, turns accent blue while the list has the focus.
    style.map("Treeview", {{"bordercolor", {"focus", ACCENT}}, {"lightcolor", {"focus", ACCENT}},
                           {"darkcolor", {"focus", ACCENT}}});
    style.map("Treeview.Heading", {{"background", {"active", "#244563"}}});
    style.configure("Vertical.TScrollbar", {{"background", "#335171"}, {"troughcolor", CARD}, {"arrowcolor", MUTED}});
    // With nothing to scroll the bar is disabled: its thumb then fills the trough, so it takes the
    // trough's colour and the arrows dim. Hovered and pressed parts lighten within the palette.
    style.map("Vertical.TScrollbar", {{"background", {"disabled", CARD, "pressed", "#4b7096", "active", "#36577b"}},
                                      {"arrowcolor", {"disabled", DISABLED_TEXT}}});
    return images;
}

}  // namespace ky::window_theme
