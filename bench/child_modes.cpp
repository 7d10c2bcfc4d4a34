/*
 * Runs one measured job per process and prints its figures. run_child_mode checks the argument
 * count and picks the job by its mode name. The raw jobs open their own RawAfc connection from the
 * UDID, while the hash job only touches local files. The list functions carry phone files from one
 * process to another through a text file. Failures leave as exceptions, so a job that fails prints
 * no figures line here.
 */
#include "bench/child_modes.h"

#include <openssl/evp.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include "bench/ours.h"
#include "bench/raw_afc.h"
#include "core/error.h"

namespace ky::bench {
namespace {

constexpr std::size_t CHUNK = 1048576;

// Copies in list order through one reused buffer. The target is a plain concatenation without a
// separator, so a listed path has to bring its own leading slash.
int raw_read(const std::string& udid, const std::string& list, const std::string& dest) {
    const auto files = read_file_list(list);
    RawAfc afc(udid);
    std::vector<char> buffer(CHUNK);
    long long bytes = 0;
    for (const auto& file : files) bytes += afc.copy_file(file.path, file.size, dest + file.path, buffer);
    std::printf("files=%zu bytes=%lld\n", files.size(), bytes);
    return 0;
}

int raw_walk_mode(const std::string& udid) {
    RawAfc afc(udid);
    const auto files = raw_walk(afc, "/DCIM");
    std::printf("files=%zu\n", files.size());
    return 0;
}

struct DigestFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// The digest is computed for its cost alone and then dropped; only the file and byte counts are
// reported.
int hash_tree(const std::string& dir) {
    std::vector<unsigned char> buffer(CHUNK);
    long long files = 0;
    long long bytes = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        if (!entry.is_regular_file()) continue;
        const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw OsError::from_errno("Cannot open " + entry.path().string());
        std::unique_ptr<EVP_MD_CTX, DigestFree> context(EVP_MD_CTX_new());
        if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) throw Error("EVP_DigestInit_ex failed");
        for (;;) {
            const ssize_t n = ::read(fd, buffer.data(), buffer.size());
            if (n < 0) {
                ::close(fd);
                throw OsError::from_errno("Cannot read " + entry.path().string());
            }
            // A read of zero bytes is the end of the file, so an empty file still gets a digest
            // and is counted.
            if (n == 0) break;
            if (EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(n)) != 1) throw Error("EVP_DigestUpdate failed");
            bytes += n;
        }
        ::close(fd);
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) throw Error("EVP_DigestFinal_ex failed");
        ++files;
    }
    std::printf("files=%lld bytes=%lld\n", files, bytes);
    return 0;
}

}  // namespace

void write_file_list(const std::string& file, const std::vector<RemoteFile>& files) {
    std::ofstream out(file);
    for (const auto& f : files) out << f.path << '\t' << f.size << '\n';
    // The flush brings out write errors still held in the buffer; a failed open is caught here
    // too.
    if (!out.flush()) throw Error("Cannot write " + file);
}

std::vector<RemoteFile> read_file_list(const std::string& file) {
    std::ifstream in(file);
    if (!in) throw Error("Cannot read " + file);
    std::vector<RemoteFile> files;
    std::string line;
    while (std::getline(in, line)) {
        // The last tab is the separator, so a path may contain tabs itself:
        // "/DCIM/a<TAB>b<TAB>300" gives "/DCIM/a<TAB>b" and 300. Lines without a tab are skipped.
        const auto tab = line.rfind('\t');
        if (tab == std::string::npos) continue;
        files.push_back({line.substr(0, tab), std::stoll(line.substr(tab + 1))});
    }
    return files;
}

int run_child_mode(const std::vector<std::string>& args) {
    // The count includes the mode name, so raw-read with its three operands needs 4. The comma
    // operator runs this check before args is indexed.
    const auto need = [&](std::size_t count) {
        if (args.size() != count) throw Error("transfer_bench --child " + args.at(0) + ": wrong number of arguments");
    };
    const std::string& mode = args.at(0);
    if (mode == "raw-read") return need(4), raw_read(args[1], args[2], args[3]);
    if (mode == "raw-walk") return need(2), raw_walk_mode(args[1]);
    if (mode == "hash") return need(2), hash_tree(args[1]);
    if (mode == "ours") return need(5), run_ours(args[1], read_file_list(args[2]), args[3], std::stoi(args[4]));
    if (mode == "scan") return need(2), run_scan(args[1]);
    throw Error("transfer_bench: unknown child mode " + mode);
}

}  // namespace ky::bench
