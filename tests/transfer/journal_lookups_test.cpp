// The checkpoint journal's reuse lookups and its recording of verified copies.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>

#include "core/error.h"
#include "tests/transfer/journal_fixture.h"
#include "transfer/checkpoint_outputs.h"
#include "transfer/persistence_error.h"
#include "transfer/saved_copies.h"

namespace fs = std::filesystem;

namespace ky::copy_records {
namespace {

using ky::testing::TempDir;
using namespace ky::copy_records::testing;

// This refusal is a whole message of its own, without the prefix and the advice that save_failure
// puts around other causes.
constexpr const char* LEAVES = "A checkpoint output would leave the destination folder.";
constexpr const char* HEIC = "/DCIM/100APPLE/IMG_0001.HEIC";
// The spelling that variant_for gives for converting without flattening or removing originals.
// Together with the phone, path and size it tells one row from another.
constexpr const char* CONVERTED = "layout=0;jpeg=1;keep=1";
constexpr const char* PLAIN = "layout=0;jpeg=0;keep=0";
const std::string ORIGINAL_BYTES = "heic bytes";  // 10 bytes, the phone file's size
// 18 bytes against the original's 10, so the two files can be told apart by size as well as by
// content.
const std::string JPEG_BYTES = "jpeg bytes, larger";

// Builds the exact text expected of a failed save, with its cause in the middle, so that each test
// names only the cause.
std::string save_failure(const std::string& error) {
    return "Cannot save the transfer checkpoint: " + error +
           ". Copied files are preserved. Check free space and destination permissions before retrying.";
}

// A destination with an open journal, a copied HEIC original and its JPEG.
class JournalLookups : public ::testing::Test {
  protected:
    // Both copies are written straight into the destination, but nothing is recorded yet: each
    // test starts with an empty table and makes its own rows.
    void SetUp() override {
        fs::create_directories(dest);
        journal.open();
        original = write_file(dest / "2024" / "05" / "IMG_0001.HEIC", ORIGINAL_BYTES);
        jpeg = write_file(dest / "2024" / "05" / "IMG_0001.jpg", JPEG_BYTES);
    }

    std::int64_t size() const { return static_cast<std::int64_t>(ORIGINAL_BYTES.size()); }

    TempDir tmp;
    // The temporary folder's path is resolved first, so that a link somewhere in it cannot make
    // the paths built here differ from resolved ones. The member order matters: this needs tmp,
    // and the journal below needs this folder and the counter.
    fs::path dest = fs::canonical(tmp.path()) / "Photos";
    int hook_calls = 0;
    // The hook is called while files are hashed for a lookup, so its count shows whether a file's
    // content was read at all.
    TransferJournal journal{dest, "00008110-000A", [this] { ++hook_calls; }};
    fs::path original;
    fs::path jpeg;
};

// A lookup matches only when path, size, variant and revision all agree, and it returns the
// outputs in the order they were recorded.
TEST_F(JournalLookups, RecordedOutputsValidateOnlyForTheSameFileSizeRevisionAndVariant) {
    journal.record_success(HEIC, size(), CONVERTED, {original, jpeg}, "rev-1");
    EXPECT_EQ(hook_calls, 0) << "recording files already in the folder is never stopped halfway";
    const auto found = journal.validated_outputs(HEIC, size(), CONVERTED, "rev-1");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, (std::vector<fs::path>{original, jpeg}));
    EXPECT_EQ(journal.recorded_revision(HEIC, size(), CONVERTED), "rev-1");

    struct Miss {
        std::string remote;
        std::int64_t size;
        std::string variant;
        std::optional<std::string> revision;
    };
    // Each entry differs from the recorded row in a single part. A lookup without a revision is a
    // miss too, not a wildcard, and phone paths are compared with their case.
    const Miss misses[] = {
        {HEIC, size() + 1, CONVERTED, "rev-1"},  {HEIC, size(), CONVERTED, "rev-2"},
        {HEIC, size(), CONVERTED, std::nullopt}, {HEIC, size(), CONVERTED, ""},
        {HEIC, size(), PLAIN, "rev-1"},          {"/DCIM/100APPLE/img_0001.heic", size(), CONVERTED, "rev-1"},
    };
    for (const Miss& miss : misses) {
        SCOPED_TRACE(miss.remote + " " + std::to_string(miss.size) + " " + miss.variant + " " +
                     miss.revision.value_or("(none)"));
        EXPECT_FALSE(
            journal.validated_outputs(miss.remote, miss.size, miss.variant, miss.revision).has_value());
    }
    EXPECT_FALSE(journal.recorded_revision(HEIC, size() + 1, CONVERTED).has_value());
    EXPECT_FALSE(journal.recorded_revision(HEIC, size(), PLAIN).has_value());

    // Any variant counts for has_any_record, but only with the same size.
    EXPECT_TRUE(journal.has_any_record(HEIC, size()));
    EXPECT_FALSE(journal.has_any_record(HEIC, size() + 1));
    EXPECT_FALSE(journal.has_any_record("/DCIM/100APPLE/IMG_0002.HEIC", size()));
}

// The two lookups differ in what they demand: validated_outputs needs every file of the row
// intact, while saved_original needs only the copy of the phone's own file, so a spoiled JPEG can
// be made again without the phone.
TEST_F(JournalLookups, AChangedOutputIsNotReusedWhileTheIntactOriginalStillIs) {
    journal.record_success(HEIC, size(), CONVERTED, {original, jpeg}, "rev-1");
    EXPECT_EQ(journal.saved_original(HEIC, size(), "rev-1"), original);

    // One flipped byte, same size: only the digest can tell.
    std::string changed = JPEG_BYTES;
    // Turns the g of "jpeg" into an f and leaves the length at 18.
    changed[3] ^= 0x01;
    write_file(jpeg, changed);
    EXPECT_FALSE(journal.validated_outputs(HEIC, size(), CONVERTED, "rev-1").has_value());
    EXPECT_EQ(journal.saved_original(HEIC, size(), "rev-1"), original);
    EXPECT_FALSE(journal.saved_original(HEIC, size(), "rev-2").has_value());

    // A truncated JPEG fails on its size alone, without being read.
    write_file(jpeg, "jpeg");
    // Counted afresh, since the lookups above have already called the hook.
    hook_calls = 0;
    EXPECT_FALSE(journal.validated_outputs(HEIC, size(), CONVERTED, "rev-1").has_value());
    EXPECT_EQ(hook_calls, 1);  // the original was hashed, the JPEG was not

    // Without the original, nothing is left to convert.
    fs::remove(original);
    EXPECT_FALSE(journal.saved_original(HEIC, size(), "rev-1").has_value());
}

TEST_F(JournalLookups, SavedOriginalSearchesEveryVariantAndSkipsRowsItCannotUse) {
    // A JPEG of the phone file's very size is still not the original.
    const fs::path same_size_jpeg = write_file(dest / "only.jpg", ORIGINAL_BYTES);
    // The row fits in path, size and revision, and the file has the original's very bytes; only
    // its .jpg extension rules it out.
    journal.record_success(HEIC, size(), PLAIN, {same_size_jpeg}, "rev-1");
    EXPECT_FALSE(journal.saved_original(HEIC, size(), "rev-1").has_value());

    // An upper-case phone extension matches a lower-case output extension.
    const fs::path lower = write_file(dest / "keep" / "img_0001.heic", ORIGINAL_BYTES);
    journal.record_success(HEIC, size(), CONVERTED, {lower, jpeg}, "rev-1");
    EXPECT_EQ(journal.saved_original(HEIC, size(), "rev-1"), lower);

    // Rows that cannot be used are passed over for the next one.
    const std::string broken_rows[] = {
        "not json",
        R"({"path": "keep/img_0001.heic", "size": 10, "sha256": "x"})",
        R"([{"path": 5, "size": 10, "sha256": "x"}])",
        R"([{"path": "gone/IMG_0001.HEIC", "size": 10, "sha256": "x"}])",
    };
    // Each broken row gets a variant name of its own, so that the rows stand side by side under
    // the same file, size and revision. They are text that is no JSON, an object in place of a
    // list, a path that is a number, and a file that is gone.
    int n = 0;
    for (const std::string& outputs : broken_rows) {
        // Inserted past the journal, which writes only well-formed outputs of files it could read.
        insert_row(journal.path(), journal.device_id(), HEIC, "broken" + std::to_string(n++), size(), outputs,
                   "rev-1");
    }
    EXPECT_EQ(journal.saved_original(HEIC, size(), "rev-1"), lower);
}

// What a file the phone no longer has can be checked against: every revision recorded for it at
// its size, in the rows of every variant, each once; rows without one, or of another size, file
// or phone, give none.
TEST_F(JournalLookups, RecordedRevisionsNameEveryRevisionOfTheFileOnce) {
    // Two rows of one file under different variants, each with a revision of its own; both have to
    // be in the answer.
    journal.record_success(HEIC, size(), CONVERTED, {original, jpeg}, "rev-1");
    journal.record_success(HEIC, size(), PLAIN, {original}, "rev-2");
    const std::string& phone = journal.device_id();
    struct Row {
        std::string device, remote, variant;
        std::int64_t size;
        std::optional<std::string> revision;
    };
    // Only the first row adds a revision, rev-3. The second repeats rev-1, the next two have none
    // to give, and the last three differ in size, file or phone.
    const Row rows[] = {
        {phone, HEIC, "layout=1;jpeg=0;keep=0", size(), "rev-3"},
        {phone, HEIC, "layout=1;jpeg=1;keep=1", size(), "rev-1"},
        {phone, HEIC, "layout=1;jpeg=1;keep=0", size(), std::nullopt},
        {phone, HEIC, "layout=1;jpeg=0;keep=1", size(), ""},
        {phone, HEIC, "other size", size() + 1, "rev-4"},
        {phone, "/DCIM/100APPLE/IMG_0002.HEIC", PLAIN, size(), "rev-5"},
        {"00008110-000B", HEIC, PLAIN, size(), "rev-6"},
    };
    for (const Row& row : rows) {
        // The outputs are an empty list, as this lookup reads revisions only and does not ask
        // whether a copy is still there.
        insert_row(journal.path(), row.device, row.remote, row.variant, row.size, "[]", row.revision);
    }
    std::vector<std::string> revisions = journal.recorded_revisions(HEIC, size());
    // Sorted because the test does not depend on the order in which the revisions come.
    std::sort(revisions.begin(), revisions.end());
    EXPECT_EQ(revisions, (std::vector<std::string>{"rev-1", "rev-2", "rev-3"}));
    EXPECT_TRUE(journal.recorded_revisions(HEIC, size() + 2).empty());
}

TEST_F(JournalLookups, StoredOutputsThatAreMalformedOrLeaveTheDestinationAreNeverReused) {
    // The true digest, so that the entries pointing outside cannot be refused for a wrong
    // checksum: the outside file has the same ten bytes.
    const std::string digest = file_sha256(original);
    write_file(tmp / "outside.HEIC", ORIGINAL_BYTES);
    // A link inside the destination that leads back out. The path "out/outside.HEIC" looks
    // harmless as text and names a file that exists, so only resolving the link shows where it
    // ends.
    fs::create_directory_symlink(tmp.path(), dest / "out");
    const auto element = [&](const std::string& path) {
        return R"({"path": ")" + path + R"(", "size": 10, "sha256": ")" + digest + R"("})";
    };
    // First come the broken shapes: no JSON, no list, an empty list, elements of the wrong type, a
    // missing digest and a size given as text. The last three are well formed but lead outside by
    // "..", by an absolute path and through the link.
    const std::string stored[] = {
        "not json",
        "{}",
        "[]",
        "[1]",
        R"([{"path": 5, "size": 10, "sha256": "x"}])",
        R"([{"path": "2024/05/IMG_0001.HEIC", "size": 10}])",
        R"([{"path": "2024/05/IMG_0001.HEIC", "size": "10", "sha256": ")" + digest + R"("}])",
        "[" + element("../outside.HEIC") + "]",
        "[" + element((tmp / "outside.HEIC").string()) + "]",
        "[" + element("out/outside.HEIC") + "]",
    };
    for (const std::string& outputs : stored) {
        SCOPED_TRACE(outputs);
        insert_row(journal.path(), journal.device_id(), HEIC, "v", size(), outputs, "rev-1");
        EXPECT_FALSE(journal.validated_outputs(HEIC, size(), "v", "rev-1").has_value());
        EXPECT_FALSE(journal.saved_original(HEIC, size(), "rev-1").has_value());
        // Empties the table through a second connection, so that each round is judged on its own
        // row alone.
        SqliteDatabase database = SqliteDatabase::open(journal.path(), 1000);
        database.execute("DELETE FROM completed");
        database.close();
    }
    // The same element inside the destination is reused: the refusals above were for the path.
    insert_row(journal.path(), journal.device_id(), HEIC, "v", size(),
               "[" + element("2024/05/IMG_0001.HEIC") + "]", "rev-1");
    EXPECT_EQ(journal.validated_outputs(HEIC, size(), "v", "rev-1"), std::vector<fs::path>{original});
}

TEST_F(JournalLookups, OutputsOutsideTheDestinationAreRefusedAndNothingIsWritten) {
    const fs::path outside = write_file(tmp / "elsewhere" / "x.jpg", "x");
    fs::create_directory_symlink(tmp / "elsewhere", dest / "link");
    // Three ways out of the folder: a plain outside path, one that climbs with "..", and one
    // through a link. All three name the same existing file, so it is the place that is refused.
    const fs::path refused[] = {outside, dest / ".." / "elsewhere" / "x.jpg", dest / "link" / "x.jpg"};
    for (const fs::path& path : refused) {
        SCOPED_TRACE(path);
        EXPECT_EQ(persistence_error_text([&] {
                      // The original, listed first, is a proper output, yet the empty table below
                      // shows that one bad path refuses the whole record.
                      journal.record_success(HEIC, size(), PLAIN, {original, path}, "r");
                  }),
                  LEAVES);
    }
    EXPECT_TRUE(stored_rows(journal.path()).empty());
    EXPECT_EQ(journal._relative_path(dest), ".");
    // Neither "a" nor "b.jpg" exists here: the path is reduced without needing its parts on disk.
    EXPECT_EQ(journal._relative_path(dest / "a" / ".." / "b.jpg"), "b.jpg");
}

// Fixes the stored text to the byte: the order of the keys, the blanks after colons and commas,
// and ASCII only. A change of form would show here before it met rows already stored in a
// destination.
TEST_F(JournalLookups, StoredOutputsTextIsTheFixedJsonForm) {
    // The name mixes quotes, a backslash, accented and Japanese letters, an emoji and a tab, so
    // that each way of escaping is met once. The file itself has no bytes.
    const fs::path odd = write_file(dest / "Café \"q\" \\ 日本 😀\t.jpg", "");
    const fs::path abc = write_file(dest / "100APPLE" / "IMG_0001.HEIC", "abc");
    journal.record_success(HEIC, 3, PLAIN, {abc, odd}, "{\"mtime\": 1}");
    const auto rows = stored_rows(journal.path());
    ASSERT_EQ(rows.size(), 1u);
    // The digests are the SHA-256 of the bytes "abc" and of no bytes at all. The emoji U+1F600
    // lies above 16 bits and becomes a surrogate pair: 0xf600 remains after taking off 0x10000,
    // its upper ten bits give d83d and its lower ten de00.
    EXPECT_EQ(rows[0].outputs,
              "[{\"path\": \"100APPLE/IMG_0001.HEIC\", \"size\": 3, \"sha256\": "
              "\"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\"}, "
              "{\"path\": \"Caf\\u00e9 \\\"q\\\" \\\\ \\u65e5\\u672c \\ud83d\\ude00\\t.jpg\", \"size\": 0, "
              "\"sha256\": \"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\"}]");
    // The time is in UTC with a numeric offset, and the six digits of a fraction may be left out.
    EXPECT_TRUE(std::regex_match(rows[0].completed_at,
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00)")))
        << rows[0].completed_at;
    // The revision is kept as opaque text: that this one looks like JSON changes nothing in how it
    // is stored or compared.
    EXPECT_EQ(rows[0].source_revision, "{\"mtime\": 1}");
    // The names read back as they were written.
    EXPECT_EQ(journal.validated_outputs(HEIC, 3, PLAIN, "{\"mtime\": 1}"), (std::vector<fs::path>{abc, odd}));
}

TEST(CheckpointOutputs, EscapesEveryCharacterOutsidePrintableAscii) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain/name.jpg", R"("plain/name.jpg")"},
        {std::string("\x01\x1f\x7f\b\f\n\r", 7), R"("\u0001\u001f\u007f\b\f\n\r")"},
        {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", R"("\u00e9\u20ac\ud83d\ude00")"},
        // Bytes of no character keep their value as a lone low surrogate.
        {"a\xff"
         "b\xc3",
         R"("a\udcffb\udcc3")"},
    };
    for (const auto& [path, expected] : cases) {
        EXPECT_EQ(outputs_json({{path, 7, "d"}}),
                  "[{\"path\": " + expected + ", \"size\": 7, \"sha256\": \"d\"}]");
    }
    EXPECT_EQ(lower_extension("/DCIM/100APPLE/IMG_1.HEIC"), ".heic");
    // A backslash ends a folder name here just as a slash does, so the dot in "dir.d" is not the
    // file's. A name whose only dot leads it has no extension either.
    EXPECT_EQ(lower_extension("dir.d\\file"), "");
    EXPECT_EQ(lower_extension("/x/.hidden"), "");
    EXPECT_EQ(lower_extension("/x/..a.JPG"), ".jpg");
}

// The second record has the same phone, path, size and variant and so takes the first one's place,
// including its outputs and its revision. Without a revision the row can no longer be validated,
// but has_any_record still counts it.
TEST_F(JournalLookups, RecordingAgainReplacesTheRowAndAMissingRevisionIsStoredAsNull) {
    journal.record_success(HEIC, size(), CONVERTED, {original, jpeg}, "rev-1");
    journal.record_success(HEIC, size(), CONVERTED, {jpeg});
    const auto rows = stored_rows(journal.path());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].outputs.find("IMG_0001.HEIC"), std::string::npos);
    EXPECT_FALSE(rows[0].source_revision.has_value());
    EXPECT_FALSE(journal.recorded_revision(HEIC, size(), CONVERTED).has_value());
    EXPECT_FALSE(journal.validated_outputs(HEIC, size(), CONVERTED, "rev-1").has_value());
    EXPECT_TRUE(journal.has_any_record(HEIC, size()));
}

// Causes found before the database is touched and those that SQLite reports reach the caller
// alike, as a PersistenceError with the cause in its text.
TEST_F(JournalLookups, FailedSavesNameTheirCauseAndWriteNothing) {
    EXPECT_EQ(persistence_error_text([&] { journal.record_success(HEIC, size(), PLAIN, {}, "r"); }),
              save_failure("no verified outputs"));
    EXPECT_EQ(persistence_error_text([&] {
                  // The first output could be hashed, but the second is not there, so no row is
                  // written for either.
                  journal.record_success(HEIC, size(), PLAIN, {original, dest / "gone.jpg"});
              }),
              save_failure("No such file or directory"));
    EXPECT_TRUE(stored_rows(journal.path()).empty());

    // A database failure while reading or writing.
    {
        // Dropped through a second connection while the journal stays open, so that its next read
        // and its next write both fail inside SQLite. A failed read has a prefix of its own and no
        // advice about free space.
        SqliteDatabase other = SqliteDatabase::open(journal.path(), 1000);
        other.execute("DROP TABLE completed");
        other.close();
    }
    EXPECT_EQ(persistence_error_text([&] { journal.has_any_record(HEIC, size()); }),
              "Cannot read the transfer checkpoint: no such table: completed");
    EXPECT_EQ(persistence_error_text([&] { journal.record_success(HEIC, size(), PLAIN, {original}); }),
              save_failure("no such table: completed"));
}

// A check that found the copies of a file recorded at a revision damaged: the saved copies leave
// that file out, however right the sizes, until its row is written again or a check finds an intact
// copy of it. Other revisions, sizes and files keep what the sizes say.
TEST_F(JournalLookups, CopiesFoundDamagedAreNoSavedCopiesWhileTheirRowStandsAsFound) {
    const std::string other = "/DCIM/100APPLE/IMG_0002.HEIC";
    journal.record_success(HEIC, size(), CONVERTED, {original, jpeg}, "rev-1");
    journal.record_success(other, size(), PLAIN, {write_file(dest / "IMG_0002.HEIC", ORIGINAL_BYTES)}, "rev-1");
    // Each case ends in one of two answers: both files still count as saved, or only the second
    // one.
    const std::set<ItemPair> both = {{HEIC, size()}, {other, size()}};
    const std::set<ItemPair> other_only = {{other, size()}};
    // Makes a step to be run later. The findings are copied into it, so the temporaries given in
    // the table below need not outlive their line.
    const auto found = [&](CopyFindings findings) { return [this, findings] { journal.note_copy_findings(findings); }; };
    const CopyFindings damaged{.damaged = {{HEIC, size(), "rev-1"}}};

    // The steps run in order on the same two recorded files, and saved is what has to be left
    // after them.
    const struct Row {
        std::string name;
        std::vector<std::function<void()>> steps;
        std::set<ItemPair> saved;
    } rows[] = {
        {"found damaged", {found(damaged)}, other_only},
        {"found damaged twice", {found(damaged), found(damaged)}, other_only},
        {"found damaged at another revision", {found({.damaged = {{HEIC, size(), "rev-2"}}})}, both},
        {"found damaged at another size", {found({.damaged = {{HEIC, size() + 1, "rev-1"}}})}, both},
        {"found damaged, then intact", {found(damaged), found({.intact = {{HEIC, size()}}})}, both},
        {"found damaged, then another file intact", {found(damaged), found({.intact = {{other, size()}}})}, other_only},
        {"found damaged, then its row recorded again",
         {found(damaged), [&] { journal.record_success(HEIC, size(), CONVERTED, {original, jpeg}, "rev-1"); }},
         both},
        {"found damaged, then a row of another variant recorded",
         {found(damaged), [&] { journal.record_success(HEIC, size(), PLAIN, {original}, "rev-1"); }},
         both},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        for (const auto& step : row.steps) step();
        // The files on disk stay intact throughout, so their sizes alone would give both pairs; a
        // missing pair is due to the finding.
        EXPECT_EQ(still_saved_pairs(journal.directory(), journal.device_id(), 1000), row.saved);
        SqliteDatabase database = SqliteDatabase::open(journal.path(), 1000);
        // Restores the starting point for the next case: no marks, and without the extra row that
        // the last case adds. The variant is PLAIN's text, and the path in the condition spares
        // the second file's row, which has the same variant.
        database.execute("DELETE FROM damaged_copies");
        database.execute("DELETE FROM completed WHERE variant='layout=0;jpeg=0;keep=0' AND remote='" + std::string(HEIC) + "'");
        database.close();
    }

    // The findings are a write of the checkpoint like any other.
    {
        SqliteDatabase database = SqliteDatabase::open(journal.path(), 1000);
        database.execute("DROP TABLE damaged_copies");
        database.close();
    }
    EXPECT_EQ(persistence_error_text([&] { journal.note_copy_findings(damaged); }),
              save_failure("no such table: damaged_copies"));
}

// Eight threads share one journal and record 15 files each. No row may be lost or mixed with
// another, so 120 rows have to be there at the end.
TEST_F(JournalLookups, WorkersRecordingAtOnceEachGetTheirOwnWholeRow) {
    constexpr int THREADS = 8;
    constexpr int FILES = 15;
    {
        // The threads join when this vector goes at the end of the block; only then are the rows
        // counted.
        std::vector<std::jthread> workers;
        for (int t = 0; t < THREADS; ++t) {
            // The thread's number is captured by value, as the loop goes on changing its own
            // variable while the thread runs.
            workers.emplace_back([&, t] {
                for (int f = 0; f < FILES; ++f) {
                    const std::string name = "w" + std::to_string(t) + "_" + std::to_string(f) + ".HEIC";
                    // Each file holds its own name, so the lookups below would miss if a row had
                    // got another file's path or digest.
                    const fs::path copy = write_file(dest / "many" / name, name);
                    journal.record_success("/DCIM/" + name, static_cast<std::int64_t>(name.size()), PLAIN,
                                           {copy}, "r" + name);
                }
            });
        }
    }
    EXPECT_EQ(stored_rows(journal.path()).size(), static_cast<size_t>(THREADS * FILES));
    for (int t = 0; t < THREADS; ++t) {
        for (int f = 0; f < FILES; ++f) {
            const std::string name = "w" + std::to_string(t) + "_" + std::to_string(f) + ".HEIC";
            EXPECT_EQ(journal.validated_outputs("/DCIM/" + name, static_cast<std::int64_t>(name.size()),
                                                PLAIN, "r" + name),
                      std::vector<fs::path>{dest / "many" / name});
        }
    }
}

// Stands for the engine's stop signal; an OsError on purpose, so that no handler for file-system
// failures may take it for one.
struct Stop : OsError {
    Stop() : OsError(EINTR, "stop requested") {}
};

// The lookups stop; recording does not: its outputs are already in the folder, and a copy left
// without its row would be copied again beside itself by the next run.
TEST(JournalStop, AStopWhileHashingEndsALookupButNotARecord) {
    TempDir tmp;
    const fs::path dest = tmp / "Photos";
    // Off while the first copy is recorded, so that there is a row to look up, and on for
    // everything after it.
    bool stopping = false;
    TransferJournal journal(dest, "phone", [&] {
        if (stopping) throw Stop();
    });
    journal.open();
    const fs::path copy = write_file(dest / "IMG_1.HEIC", "heic");
    journal.record_success("/DCIM/IMG_1.HEIC", 4, PLAIN, {copy}, "r");

    stopping = true;
    // The hook's exception has to come out as the very type it was thrown as. Taking it for a read
    // failure would report the copy as not reusable, and the run would go on in place of stopping.
    EXPECT_THROW(journal.validated_outputs("/DCIM/IMG_1.HEIC", 4, PLAIN, "r"), Stop);
    EXPECT_THROW(journal.saved_original("/DCIM/IMG_1.HEIC", 4, "r"), Stop);
    // Recorded while the stop is already on: the copy is hashed and its row written all the same,
    // as the next line confirms.
    EXPECT_NO_THROW(journal.record_success("/DCIM/IMG_2.HEIC", 4, PLAIN, {copy}, "r"));
    EXPECT_TRUE(journal.has_any_record("/DCIM/IMG_2.HEIC", 4));
}

// A journal without a phone has nothing to file rows under, so each call returns at once, whatever
// it is given.
TEST(JournalWithoutPhone, AnswersNothingAndRecordsNothing) {
    TempDir tmp;
    const fs::path dest = tmp / "Photos";
    int hook_calls = 0;
    TransferJournal journal(dest, "", [&] { ++hook_calls; });
    journal.open();
    const fs::path copy = write_file(dest / "IMG_1.HEIC", "heic");
    // The same call fails for a journal with a phone, for want of outputs, and so does the next
    // one, for its missing file. Here neither the outputs nor the files are looked at.
    EXPECT_NO_THROW(journal.record_success("/DCIM/IMG_1.HEIC", 4, PLAIN, {}));
    EXPECT_NO_THROW(journal.record_success("/DCIM/IMG_1.HEIC", 4, PLAIN, {copy, dest / "missing"}, "r"));
    EXPECT_TRUE(stored_rows(journal.path()).empty());
    // A row that matches on every part, put in by hand, shows that the lookups do not search the
    // table at all in this state.
    insert_row(journal.path(), "", "/DCIM/IMG_1.HEIC", PLAIN, 4, "[]", "r");
    EXPECT_FALSE(journal.has_any_record("/DCIM/IMG_1.HEIC", 4));
    EXPECT_FALSE(journal.recorded_revision("/DCIM/IMG_1.HEIC", 4, PLAIN).has_value());
    EXPECT_FALSE(journal.validated_outputs("/DCIM/IMG_1.HEIC", 4, PLAIN, "r").has_value());
    EXPECT_FALSE(journal.saved_original("/DCIM/IMG_1.HEIC", 4, "r").has_value());
    // Hashing for a lookup would call the hook, so a count of zero means that no copy was read for
    // one.
    EXPECT_EQ(hook_calls, 0);
}

}  // namespace
}  // namespace ky::copy_records
