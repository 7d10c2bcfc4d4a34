// _read against a scripted AFC service that records every request.

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "previews/thumbs.h"

namespace ky::thumbs {
namespace {

// Checks how _read pulls a file over an AFC connection: in requests of at most 1 MiB, not past the
// limit, and with one fopen matched by one fclose even when a read throws. ScriptedAfc serves
// generated bytes and logs the size of each request and answer; the tests compare those logs and
// the returned bytes with what they expect.
constexpr std::int64_t MiB = 1048576;

class ScriptedAfc : public phone_bridge::AfcConnection {
  public:
    explicit ScriptedAfc(std::int64_t file_size) : data_(static_cast<std::size_t>(file_size), 'x') {
        // Neighbouring bytes differ by 7 modulo 256 (byte 36 is 252, byte 37 is 3), so a result
        // shifted by one byte fails the comparison.
        for (std::size_t i = 0; i < data_.size(); ++i) data_[i] = static_cast<std::uint8_t>(i * 7);
    }
    std::vector<std::int64_t> asked;
    std::vector<std::size_t> answered;
    int opens = 0;
    int closes = 0;
    std::optional<int> fail_read;  // the 1-based fread that fails

    std::vector<std::string> listdir(const std::string&) override { return {}; }
    phone_bridge::afc_file_info stat(const std::string&) override { return {}; }
    std::uint64_t fopen(const std::string& path, const std::string& mode) override {
        EXPECT_EQ(path, "/DCIM/100APPLE/IMG_0001.HEIC");
        EXPECT_EQ(mode, "r");
        ++opens;
        return 7;
    }
    phone_bridge::Bytes fread(std::uint64_t handle, std::int64_t count) override {
        EXPECT_EQ(handle, 7u);
        // Logged before the failure check, so the request that throws counts in asked but has no
        // entry in answered.
        asked.push_back(count);
        if (fail_read && static_cast<int>(asked.size()) == *fail_read)
            throw std::runtime_error("read failed");
        const std::size_t n =
            std::min<std::size_t>(static_cast<std::size_t>(count), data_.size() - position_);
        phone_bridge::Bytes chunk(data_.begin() + position_, data_.begin() + position_ + n);
        position_ += n;
        answered.push_back(n);
        return chunk;
    }
    void fclose(std::uint64_t handle) override {
        EXPECT_EQ(handle, 7u);
        ++closes;
    }
    phone_bridge::Service service() const override { return {}; }
    void close() override {}

    const phone_bridge::Bytes& data() const { return data_; }

  private:
    phone_bridge::Bytes data_;
    std::size_t position_ = 0;
};

const std::string PATH = "/DCIM/100APPLE/IMG_0001.HEIC";

TEST(ImagingRead, AsksInChunksUpToTheLimitAndClosesOnce) {
    struct Case {
        const char* name;
        std::int64_t size, limit;
        std::vector<std::int64_t> asked;
        std::vector<std::size_t> answered;
    };
    // The whole-file case needs a fourth request: the half-MiB answer does not end the loop, the
    // empty one does. At the limit there is no such extra request, since 1 MiB + 0.5 MiB uses up
    // the 1.5 MiB allowed.
    const Case cases[] = {
        {"limit 0", 3 * MiB, 0, {}, {}},
        {"whole file", 5 * MiB / 2, 64 * MiB, {MiB, MiB, MiB, MiB}, {MiB, MiB, MiB / 2, 0}},
        {"stops at the limit", 3 * MiB, 3 * MiB / 2, {MiB, MiB / 2}, {MiB, MiB / 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedAfc afc(c.size);
        const Bytes got = _read(afc, PATH, c.limit);
        EXPECT_EQ(afc.asked, c.asked);
        EXPECT_EQ(afc.answered, c.answered);
        EXPECT_EQ(afc.opens, 1);
        EXPECT_EQ(afc.closes, 1);
        const auto expected_size = static_cast<std::size_t>(std::min(c.size, c.limit));
        // Has to stop the test on a mismatch: a longer result would make std::equal read past the
        // end of the served data.
        ASSERT_EQ(got.size(), expected_size);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), afc.data().begin()));
    }
}

TEST(ImagingRead, AFailingReadStillClosesOnceAndPassesTheError) {
    ScriptedAfc afc(5 * MiB / 2);
    afc.fail_read = 2;
    // The inner catch checks the message and rethrows, so that EXPECT_THROW still sees the
    // exception type.
    EXPECT_THROW(
        try { _read(afc, PATH, 64 * MiB); } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "read failed");
            throw;
        },
        std::runtime_error);
    EXPECT_EQ(afc.asked.size(), 2u);
    EXPECT_EQ(afc.closes, 1);
}

}  // namespace
}  // namespace ky::thumbs
