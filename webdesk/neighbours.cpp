#include "webdesk/neighbours.h"

#include "app/diagnostics.h"
#include "webdesk/py_value.h"

namespace ky::webdesk {
namespace {

// No thumbnail service is built into the program yet: every thumbnail is simply not there.
class NoThumbs : public Thumbs {
  public:
    void set_library(const DeviceTarget&, const Library&) override {}
    void clear() override {}
    std::vector<std::int64_t> want(const Value& ids, int) override {
        // The ids are still checked, so a bad request fails as it will with the real service.
        for (const Value& id : ids) py_value::whole_number(id);
        return {};
    }
    std::optional<std::filesystem::path> cached(std::int64_t, int) override { return std::nullopt; }
    std::optional<std::filesystem::path> ensure(std::int64_t, int, double) override { return std::nullopt; }
    void stop() override {}
};

// No device watch is built into the program yet: the phone stays "searching".
class NoWatch : public Watch {
  public:
    void start() override {}
    void stop() override {}
    void hold(const std::string&, const std::string&) override {}
    void release() override {}
    void refresh() override {}
};

}  // namespace

std::unique_ptr<Thumbs> real_thumbs(const std::string&, ThumbReady) {
    return std::make_unique<NoThumbs>();
}

std::unique_ptr<Watch> real_watch(WatchCallback) {
    return std::make_unique<NoWatch>();
}

std::optional<std::filesystem::path> real_log_path() {
    return diagnostics::get_log_path();
}

std::tm real_local_time() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    return local;
}

}  // namespace ky::webdesk
