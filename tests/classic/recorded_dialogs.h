#pragma once
// The window's boxes and openers replaced by recorders, for tests that check what the window
// shows and opens without a person to answer.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "classic/classic_services.h"

namespace ky::classic::testing {

struct Box {
    std::string kind;  // "error" or "info"
    std::string title, message;
    bool operator==(const Box&) const = default;
};

struct RecordedDialogs {
    std::vector<Box> boxes;
    // Runs inside each box, as a person would take their time: the box's own event loop.
    std::function<void()> while_box_open;
    std::vector<std::filesystem::path> opened_paths;
    std::vector<std::string> opened_addresses;
    std::vector<std::string> chooser_titles;
    // What each next chooser returns; none (cancelled) once they are used up.
    std::vector<std::optional<std::string>> chooser_answers;
    // What an open of a path does besides being recorded (for example refuse).
    std::function<void(const std::filesystem::path&)> on_open_path;
    std::optional<std::filesystem::path> log_path;

    void install(ClassicServices& services) {
        auto box = [this](std::string kind) {
            return [this, kind](tk::Interpreter&, const std::string& title, const std::string& message) {
                boxes.push_back({kind, title, message});
                if (while_box_open) while_box_open();
            };
        };
        services.show_error = box("error");
        services.show_info = box("info");
        services.choose_folder = [this](tk::Interpreter&,
                                        const std::string& title) -> std::optional<std::string> {
            chooser_titles.push_back(title);
            if (chooser_titles.size() > chooser_answers.size()) return std::nullopt;
            return chooser_answers[chooser_titles.size() - 1];
        };
        services.open_path = [this](const std::filesystem::path& path) {
            opened_paths.push_back(path);
            if (on_open_path) on_open_path(path);
        };
        services.open_address = [this](const std::string& address) {
            opened_addresses.push_back(address);
            return true;
        };
        services.get_log_path = [this] { return log_path; };
    }
};

}  // namespace ky::classic::testing
