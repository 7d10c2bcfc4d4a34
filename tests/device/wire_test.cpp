// The byte forms the device layer reads and writes: CBOR messages over the worker pipe, and
// the XML property lists that lockdown values arrive as.
#include <gtest/gtest.h>

#include <thread>

#include "core/error.h"
#include "device/cbor.h"
#include "device/device_faults.h"
#include "device/message_pipe.h"
#include "device/xml_plist.h"

namespace ky::device_link {
namespace {

PlistValue sample() {
    PlistValue value(PlistValue::Dict{});
    value.set("zeta", "first key stays first");
    value.set("null", PlistValue());
    value.set("yes", true);
    value.set("small", -5);
    value.set("min", static_cast<long long>(std::numeric_limits<std::int64_t>::min()));
    value.set("handle", static_cast<unsigned long long>(std::numeric_limits<std::uint64_t>::max()));
    value.set("real", 0.1);
    value.set("bytes", Bytes{0, 1, 2, 255});
    value.set("date", PlistDate{1700000000.25});
    value.set("list", PlistValue::Array{1, "two", PlistValue::Array{}});
    value.set("text", "caf\xc3\xa9");
    return value;
}

TEST(Cbor, RoundTripsEveryKindInOrder) {
    const PlistValue value = sample();
    EXPECT_EQ(from_cbor(to_cbor(value)), value);
    EXPECT_EQ(from_cbor(to_cbor(value)).as_dict()->front().first, "zeta");
}

TEST(Cbor, RefusesBrokenInput) {
    const Bytes good = to_cbor(sample());
    for (std::size_t cut : {std::size_t{0}, std::size_t{1}, good.size() / 2, good.size() - 1}) {
        EXPECT_THROW(from_cbor(std::span(good.data(), cut)), CborError) << cut;
    }
    Bytes trailing = good;
    trailing.push_back(0);
    EXPECT_THROW(from_cbor(trailing), CborError);
    // An array claiming 2^32 items in a five-byte message.
    EXPECT_THROW(from_cbor(Bytes{0x9a, 0xff, 0xff, 0xff, 0xff}), CborError);
    // Nesting beyond the limit.
    EXPECT_THROW(from_cbor(Bytes(100, 0x81)), CborError);
    // A map key that is not text.
    EXPECT_THROW(from_cbor(Bytes{0xa1, 0x01, 0x02}), CborError);
}

TEST(MessagePipe, CarriesWholeMessagesAndReportsTheEnd) {
    auto [left, right] = MessagePipe::create();
    const PlistValue big(Bytes(3 << 20, 7));  // larger than the socket buffer: needs a reader
    std::jthread reader([&, &r = right] {
        EXPECT_EQ(r.receive(), big);
        EXPECT_EQ(r.receive(), sample());
    });
    left.send(big);
    left.send(sample());
    reader.join();
    EXPECT_FALSE(right.wait_readable(0.01));
    left.close();
    EXPECT_TRUE(right.wait_readable(1.0));
    EXPECT_THROW(right.receive(), device_faults::EndOfInput);
    EXPECT_THROW(right.send(PlistValue(1)), OsError);  // EPIPE, and no SIGPIPE
}

TEST(XmlPlist, ReadsWhatLibplistWrites) {
    const std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>DeviceName</key>
	<string>Ann &amp; Bo&#39;s &lt;iPhone&gt; &#x1F600;</string>
	<key>Count</key>
	<integer>-42</integer>
	<key>Big</key>
	<integer>18446744073709551615</integer>
	<key>Ratio</key>
	<real>0.500000</real>
	<key>On</key>
	<true/>
	<key>Off</key>
	<false/>
	<key>Blob</key>
	<data>
	AAEC/w==
	</data>
	<key>When</key>
	<date>2024-02-29T12:34:56Z</date>
	<key>Empty</key>
	<string/>
	<key>List</key>
	<array>
		<integer>1</integer>
		<dict/>
		<array/>
	</array>
</dict>
</plist>
)";
    const PlistValue value = parse_xml_plist(xml);
    EXPECT_EQ(*value.get("DeviceName")->as_string(), "Ann & Bo's <iPhone> \xf0\x9f\x98\x80");
    EXPECT_EQ(value.get("Count")->as_int(), -42);
    EXPECT_EQ(value.get("Big")->as_uint(), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(value.get("Ratio")->as_real(), 0.5);
    EXPECT_EQ(*value.get("On")->as_bool(), true);
    EXPECT_EQ(*value.get("Off")->as_bool(), false);
    EXPECT_EQ(*value.get("Blob")->as_bytes(), (Bytes{0, 1, 2, 255}));
    EXPECT_EQ(value.get("When")->as_date()->seconds_since_1970, 1709210096.0);
    EXPECT_EQ(*value.get("Empty")->as_string(), "");
    EXPECT_EQ(value.get("List")->as_array()->size(), 3u);
    EXPECT_EQ(value.as_dict()->front().first, "DeviceName");
    // A single value at the top.
    EXPECT_EQ(parse_xml_plist("<plist version=\"1.0\"><integer>7</integer></plist>"), PlistValue(7));
}

TEST(XmlPlist, RefusesMalformedDocuments) {
    for (const char* xml : {"", "<plist>", "<plist><dict><key>a</key></dict></plist>",
                            "<plist><integer>1x</integer></plist>", "<plist><string>a</plist>",
                            "<plist><foo/></plist>", "<plist><string>&bogus;</string></plist>",
                            "<plist><integer>1</integer></plist>trailing", "<plist><data>!!</data></plist>"}) {
        EXPECT_THROW(parse_xml_plist(xml), PlistParseError) << xml;
    }
}

// The XML reader and the worker pipe hold one nesting limit: whatever the reader takes crosses the
// pipe inside a reply, and what lies beyond it is refused where it is read, not by the receiver.
TEST(ReviewDeviceNesting, TheReaderAndThePipeAgree) {
    // `depth` containers around one text, the outermost of kind `outer`: the text sits `depth`
    // levels below the top.
    auto document = [](const std::string& outer, int depth) {
        std::string xml = "<plist version=\"1.0\">";
        std::string closing = "</plist>";
        for (int i = 0; i < depth; ++i) {
            const bool dict = i == 0 && outer == "dict";
            xml += dict ? "<dict><key>k</key>" : "<array>";
            closing.insert(0, dict ? "</dict>" : "</array>");
        }
        return xml + "<string>bottom</string>" + closing;
    };
    for (const std::string outer : {"array", "dict"}) {
        SCOPED_TRACE(outer);
        const PlistValue deepest = parse_xml_plist(document(outer, MAX_PLIST_NESTING));
        const PlistValue reply(PlistValue::Array{PlistValue(true), deepest});
        EXPECT_EQ(from_cbor(to_cbor(reply)), reply);
        try {
            parse_xml_plist(document(outer, MAX_PLIST_NESTING + 1));
            ADD_FAILURE() << "a value nested beyond the limit was read";
        } catch (const PlistParseError& error) {
            EXPECT_EQ(std::string(error.what()), "Invalid device details: nested too deeply");
        }
    }
    // The sender refuses what the receiver would refuse, so such a message fails where it is sent.
    PlistValue too_deep("bottom");
    for (int i = 0; i < MAX_PLIST_NESTING + 3; ++i) too_deep = PlistValue(PlistValue::Array{too_deep});
    EXPECT_THROW(to_cbor(too_deep), CborError);
}

}  // namespace
}  // namespace ky::device_link
