// The whole stack in the real window against the simulated phone, with the page driven through
// the window's script runner the way a person uses it.
#include <algorithm>
#include <filesystem>

#include "tests/webdesk/webkit_flow_fixture.h"

namespace ky::webdesk::testing {
namespace {

namespace fs = std::filesystem;

class WebdeskWebKitFlow : public WebKitFlowFixture {
  protected:
    WebdeskWebKitFlow() {
        start_phone(simphone::Scenario::load(fs::path(KY_SIMPHONE_SCENARIOS) / "photos.json"));
        // Scanned when the page asks, and no update check: nothing leaves the machine.
        write_settings({{"autoscan", false}, {"update_check", false}, {"dest", dest_.path().string()}});
    }
};

TEST_F(WebdeskWebKitFlow, ThePageScansThePhoneShowsItsLibraryAndStartsACopy) {
    const int status = run_window({}, [&] {
        ASSERT_NO_FATAL_FAILURE(scan_from_the_page("Photo iPhone"));

        // The library renders: its rows and cells in the page's DOM, the photos with the
        // thumbnails the program made.
        ASSERT_TRUE(page_holds("return document.querySelectorAll('#grid .cell').length === 5;"));
        EXPECT_GE(page("return document.querySelectorAll('#grid [role=row]').length;").get<int>(), 2);
        EXPECT_TRUE(page_holds(
            "return [...document.querySelectorAll('#grid .cell.is-ready img')].some("
            "(image) => image.complete && image.naturalWidth > 0);"));
        const Value names = page(
            "return [...document.querySelectorAll('#grid .cell')].map((cell) => cell.getAttribute('aria-label')"
            ".split(',')[0]).sort();");
        EXPECT_EQ(names, Value::parse(R"(["IMG_0001.JPG", "IMG_0002.HEIC", "IMG_0003.PNG", "IMG_0004.MOV",
                                          "IMG_0005.RAW"])"));

        // One more call: the JPEG and the HEIC started as a transfer, answered through the handler.
        const Value ids = page(
            "return [...document.querySelectorAll('#grid .cell')].filter((cell) => /^IMG_000[12]\\./.test("
            "cell.getAttribute('aria-label'))).map((cell) => Number(cell.dataset.id));");
        ASSERT_EQ(ids.size(), 2u) << ids.dump();
        EXPECT_EQ(page(call_from_page("start_transfer", "[" + ids.dump() + "]")),
                  Value::parse(R"({"answer": {"ok": true}})"));
        ASSERT_TRUE(page_holds("return document.getElementById('done-title')?.textContent.length > 0;"));
        EXPECT_EQ(page("return document.getElementById('done-title').textContent;"),
                  "All 2 photos and videos are on this PC.");
        std::vector<std::string> saved;
        for (const auto& entry : fs::recursive_directory_iterator(dest_.path()))
            if (entry.is_regular_file() && entry.path().filename().string().starts_with("IMG_"))
                saved.push_back(entry.path().filename().string());
        std::sort(saved.begin(), saved.end());
        EXPECT_EQ(saved, (std::vector<std::string>{"IMG_0001.JPG", "IMG_0002.HEIC"}));
        screenshot("webkit-flow");
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace ky::webdesk::testing
