/*
 * Compares a destination tree with the phone's files held in memory and reports each mismatch as a
 * gtest failure. The soundness check works from both sides: names on disk are mapped back to phone
 * paths by phone_path_of, and checkpoint rows are followed from phone path to the files they
 * record. It accepts a phone file that has no copy at all, which expect_complete catches. The
 * inodes it returns from two runs are what expect_not_replaced compares. Nothing here writes to
 * the copies.
 */
#include "tests/faults/destination_checks.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <regex>

namespace ky::faults {
namespace {

namespace fs = std::filesystem;

constexpr const char* STATE_FOLDER = ".kestrelyn";
constexpr const char* CHECKPOINT = "checkpoint.sqlite3";

// Both ends of the name must match: write-check files share the ".ky-" prefix, so the prefix alone
// would count them as partial copies too.
bool is_partial(const std::string& name) { return name.starts_with(".ky-") && name.ends_with(".partial"); }
bool is_write_check(const std::string& name) { return name.starts_with(".ky-write-check-"); }

// Each checkpoint row: the phone path, the scanned size and the recorded outputs.
void expect_checkpoint_sound(const fs::path& dest, const PhoneFiles& phone) {
    const fs::path database = dest / STATE_FOLDER / CHECKPOINT;
    // No database means that nothing was recorded, so there is nothing to contradict the files on
    // disk.
    if (!fs::exists(database)) return;
    sqlite3* raw = nullptr;
    // Read-write, so that a rollback journal left by a killed run is rolled back as any reader would.
    const int opened = sqlite3_open_v2(database.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    // The handle gets its owner before the result is tested, because SQLite can hand one back even
    // when opening fails and it still has to be closed.
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, &sqlite3_close);
    ASSERT_EQ(opened, SQLITE_OK) << sqlite3_errmsg(raw);
    // Waits up to 5 seconds for another connection's lock instead of failing at once as busy.
    sqlite3_busy_timeout(db.get(), 5000);
    // A run killed between creating the database and committing its table leaves a database
    // without it, which holds no rows and gets its table when the next run opens it.
    sqlite3_stmt* raw_statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db.get(), "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'completed'", -1,
                                 &raw_statement, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db.get());
    // One step answers the question: a row means the table exists, done means it does not, and any
    // other result is a database error that must not pass for a missing table.
    const int found = sqlite3_step(raw_statement);
    // Finalized before the assertion, which may return from the function; sqlite3_close refuses to
    // close a connection that still has an open statement.
    sqlite3_finalize(raw_statement);
    ASSERT_TRUE(found == SQLITE_ROW || found == SQLITE_DONE) << sqlite3_errmsg(db.get());
    if (found == SQLITE_DONE) return;
    raw_statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db.get(), "SELECT remote, source_size, outputs FROM completed", -1, &raw_statement, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db.get());
    // Declared after db, so it is destroyed first and the connection has no open statement when it
    // closes.
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> statement(raw_statement, &sqlite3_finalize);
    int step;
    while ((step = sqlite3_step(statement.get())) == SQLITE_ROW) {
        const std::string remote = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 0));
        const auto size = sqlite3_column_int64(statement.get(), 1);
        const std::string outputs = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 2));
        // Must stop here rather than carry on, since phone.at below throws for an unknown path.
        ASSERT_TRUE(phone.contains(remote)) << "checkpoint row for a file the phone does not have: " << remote;
        const std::string& original = phone.at(remote);
        EXPECT_EQ(size, static_cast<std::int64_t>(original.size())) << remote;
        const auto list = nlohmann::json::parse(outputs);
        // An empty list would skip the loop below and let a row that names no output pass.
        ASSERT_TRUE(list.is_array() && !list.empty()) << remote << ": " << outputs;
        for (const auto& output : list) {
            const fs::path file = dest / output.at("path").get<std::string>();
            ASSERT_TRUE(fs::is_regular_file(file)) << remote << " recorded as " << file << ", which is missing";
            const std::string bytes = read_file(file);
            EXPECT_EQ(static_cast<std::int64_t>(bytes.size()), output.at("size").get<std::int64_t>()) << file;
            EXPECT_EQ(sha256_hex(bytes), output.at("sha256").get<std::string>()) << file;
            // Compared inside EXPECT_TRUE so that a mismatch does not print both files' contents.
            // The size and digest above only show that the row fits the file on disk; this shows
            // that the file fits the phone.
            EXPECT_TRUE(bytes == original) << remote << " recorded as verified, but " << file << " differs from the phone's file";
        }
    }
    // The loop ends on anything but a row, so an error halfway through would otherwise look like
    // the end of the table.
    EXPECT_EQ(step, SQLITE_DONE) << sqlite3_errmsg(db.get());
}

}  // namespace

// A file that cannot be opened reads as an empty string instead of raising an error.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string sha256_hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr), 1);
    static const char* hex = "0123456789abcdef";
    std::string text;
    // Each byte gives two digits, high half first: 0xa7 gives 10, then 7, so "a7".
    for (unsigned int i = 0; i < length; ++i) {
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 15];
    }
    return text;
}

std::string phone_path_of(const std::string& relative) {
    // The greedy first group leaves only the last suffix to be removed: "IMG_0007 (1).HEIC"
    // becomes "/IMG_0007.HEIC", and "a (1) (2).jpg" becomes "/a (1).jpg". At most one extension
    // may follow the number, so "x (1).tar.gz" keeps its name.
    static const std::regex dedupe(R"(^(.*) \(\d+\)(\.[^./]*)?$)");
    std::smatch match;
    if (std::regex_match(relative, match, dedupe)) return "/" + match[1].str() + match[2].str();
    return "/" + relative;
}

CopyInodes expect_sound_destination(const fs::path& dest, const PhoneFiles& phone,
                                    const std::map<std::string, std::string>& own_files, Leftovers leftovers) {
    CopyInodes copies;
    // A missing destination yields no copies and returns before the own files are looked for.
    if (!fs::exists(dest)) return copies;
    for (auto it = fs::recursive_directory_iterator(dest); it != fs::recursive_directory_iterator(); ++it) {
        const std::string name = it->path().filename().string();
        if (it->is_directory() && name == STATE_FOLDER) {
            // Keeps the next increment from descending, so the checkpoint's files are not judged
            // as copies.
            it.disable_recursion_pending();
            continue;
        }
        if (!it->is_regular_file() && !it->is_directory()) {
            ADD_FAILURE() << "unexpected entry " << it->path();
            continue;
        }
        if (!it->is_regular_file()) continue;
        const std::string relative = fs::relative(it->path(), dest).string();
        // Tested before the phone lookup because a user's file may sit under a name the phone also
        // uses, where it would be compared with the wrong bytes. It is left out of the returned
        // copies.
        if (own_files.contains(relative)) {
            EXPECT_TRUE(read_file(it->path()) == own_files.at(relative)) << "the user's file " << relative << " was changed";
            continue;
        }
        // Anywhere but the root, or with receipts not allowed, such a name falls through and is
        // reported as a file the phone does not have.
        if (leftovers.receipts_allowed && it->path().parent_path() == dest && name.starts_with("transfer_") &&
            name.ends_with(".csv"))
            continue;
        if (is_partial(name) || is_write_check(name)) {
            EXPECT_TRUE(leftovers.temporary_files_allowed) << "temporary file left behind: " << relative;
            continue;
        }
        const std::string remote = phone_path_of(relative);
        if (!phone.contains(remote)) {
            ADD_FAILURE() << "a file the phone does not have: " << relative;
            continue;
        }
        // A partial or wrong file under a final name fails here.
        EXPECT_TRUE(read_file(it->path()) == phone.at(remote))
            << relative << " (" << fs::file_size(it->path()) << " bytes) is not the phone's " << remote << " ("
            << phone.at(remote).size() << " bytes)";
        struct stat info {};
        if (::stat(it->path().c_str(), &info) == 0) copies[relative] = info.st_ino;
    }
    // The walk compares only the own files it meets, so a deleted one has to be looked for
    // separately.
    for (const auto& [relative, bytes] : own_files) EXPECT_TRUE(fs::exists(dest / relative)) << "the user's file " << relative << " is gone";
    expect_checkpoint_sound(dest, phone);
    return copies;
}

std::set<std::string> recorded_outputs(const fs::path& dest) {
    std::set<std::string> paths;
    const fs::path database = dest / STATE_FOLDER / CHECKPOINT;
    sqlite3* raw = nullptr;
    const int opened = sqlite3_open_v2(database.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, &sqlite3_close);
    // Unlike the soundness check, this treats a missing database as a failure: a read-only open
    // does not create one.
    if (opened != SQLITE_OK) {
        ADD_FAILURE() << "no checkpoint at " << database << ": " << sqlite3_errstr(opened);
        return paths;
    }
    sqlite3_stmt* raw_statement = nullptr;
    if (sqlite3_prepare_v2(db.get(), "SELECT outputs FROM completed", -1, &raw_statement, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << sqlite3_errmsg(db.get());
        return paths;
    }
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> statement(raw_statement, &sqlite3_finalize);
    while (sqlite3_step(statement.get()) == SQLITE_ROW) {
        const auto outputs = nlohmann::json::parse(reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 0)));
        // The set merges repeats, so a path recorded by several rows appears once.
        for (const auto& output : outputs) paths.insert(output.at("path").get<std::string>());
    }
    return paths;
}

void expect_complete(const fs::path& dest, const PhoneFiles& phone, Copies copies) {
    std::map<std::string, int> found;
    if (fs::exists(dest)) {
        for (auto it = fs::recursive_directory_iterator(dest); it != fs::recursive_directory_iterator(); ++it) {
            if (it->is_directory() && it->path().filename() == STATE_FOLDER) {
                it.disable_recursion_pending();
                continue;
            }
            if (!it->is_regular_file()) continue;
            const std::string remote = phone_path_of(fs::relative(it->path(), dest).string());
            // Only byte-identical files count. If the user's different IMG_0001.JPG holds the name
            // and the phone's copy is "IMG_0001 (1).JPG", the count is 1.
            if (phone.contains(remote) && read_file(it->path()) == phone.at(remote)) ++found[remote];
        }
    }
    for (const auto& [remote, bytes] : phone) {
        if (copies == Copies::exactly_one) {
            // Indexing gives 0 for a phone file without a match, so a missing copy fails here, as
            // does every file when the destination does not exist.
            EXPECT_EQ(found[remote], 1) << "copies of " << remote;
        } else {
            EXPECT_GE(found[remote], 1) << "copies of " << remote;
        }
    }
}

void expect_not_replaced(const CopyInodes& before, const CopyInodes& after) {
    // Only the earlier copies are looked up, so copies added by the later run are accepted.
    // Comparing inodes catches a file swapped for another with the same bytes, which a content
    // check would miss.
    for (const auto& [relative, inode] : before) {
        const auto now = after.find(relative);
        if (now == after.end()) {
            ADD_FAILURE() << relative << " disappeared";
        } else {
            EXPECT_EQ(now->second, inode) << relative << " was replaced";
        }
    }
}

std::vector<std::string> temporary_copies_in(const std::filesystem::path& dest) {
    std::vector<std::string> found;
    if (!std::filesystem::exists(dest)) return found;
    // This walk does not skip the state folder, so partial names inside it are listed too.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dest))
        if (is_partial(entry.path().filename().string()))
            found.push_back(std::filesystem::relative(entry.path(), dest).string());
    return found;
}

}  // namespace ky::faults
