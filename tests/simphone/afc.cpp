// AFC, read-only, as libimobiledevice 1.3.0's afc client speaks it: 40-byte little-endian packet
// headers, DATA replies with this_length 40 and the payload after the header, string lists with
// every string NUL-terminated, and the real status codes for missing paths, folders and writes.
// Reads go out with sendfile, or through a buffer when a fault changes the bytes.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "tests/simphone/media.h"
#include "tests/simphone/plist_json.h"
#include "tests/simphone/server.h"

namespace ky::simphone {
namespace {

// Serves a media folder to one AFC client over a Connection. AfcSession::run reads one request at
// a time, lets the Phone delay or refuse it, and hands it to a method that answers from the disk
// through the same connection. Opened files live in a table of the session, keyed by handle, and
// each carries its own position and the faults that were in force when it was opened. A method
// returns false when the connection can no longer be used, which ends the session; an AFC error
// status is an ordinary reply and the session goes on.
constexpr char MAGIC[8] = {'C', 'F', 'A', '6', 'L', 'P', 'A', 'A'};
constexpr uint64_t HEADER_SIZE = 40;
// Upper bound on a request's entire_length, 16 MiB, checked before a buffer of that size is
// allocated.
constexpr uint64_t MAX_REQUEST = 16u << 20;
constexpr size_t SMALL_READ = 64 * 1024;     // below this, header and data go out in one send
constexpr size_t BUFFER_SIZE = 1024 * 1024;  // chunk of a read that a fault rewrites

enum Operation : uint64_t {
    OP_STATUS = 0x01, OP_DATA = 0x02, OP_READ_DIR = 0x03, OP_READ_FILE = 0x04, OP_WRITE_FILE = 0x05,
    OP_WRITE_PART = 0x06, OP_TRUNCATE = 0x07, OP_REMOVE_PATH = 0x08, OP_MAKE_DIR = 0x09, OP_GET_FILE_INFO = 0x0A,
    OP_GET_DEVINFO = 0x0B, OP_WRITE_FILE_ATOM = 0x0C, OP_FILE_OPEN = 0x0D, OP_FILE_OPEN_RES = 0x0E,
    OP_FILE_READ = 0x0F, OP_FILE_WRITE = 0x10, OP_FILE_SEEK = 0x11, OP_FILE_TELL = 0x12, OP_FILE_TELL_RES = 0x13,
    OP_FILE_CLOSE = 0x14, OP_FILE_SET_SIZE = 0x15, OP_RENAME_PATH = 0x18, OP_MAKE_LINK = 0x1C,
    OP_SET_FILE_TIME = 0x1E, OP_REMOVE_PATH_AND_CONTENTS = 0x22,
};

enum Status : uint64_t {
    AFC_SUCCESS = 0, AFC_READ_ERROR = 4, AFC_INVALID_ARG = 7, AFC_OBJECT_NOT_FOUND = 8, AFC_OBJECT_IS_DIR = 9,
    AFC_PERM_DENIED = 10, AFC_OP_NOT_SUPPORTED = 15,
};

constexpr uint64_t MODE_RDONLY = 1;

// Received and sent as raw memory, so the order and width of the fields are the wire format: 8 + 4
// * 8 = 40 bytes, with no padding. The integers are little-endian because the host is.
struct Header {
    char magic[8];
    uint64_t entire_length;
    uint64_t this_length;
    uint64_t packet_num;
    uint64_t operation;
};
static_assert(sizeof(Header) == HEADER_SIZE);

// The sizes and the view are settled at open and not refreshed, so reads and seeks on one handle
// stay consistent with each other while the phone's faults change.
struct OpenFile {
    Fd fd;
    uint64_t real_size = 0;  // bytes on disk when opened
    uint64_t size = 0;       // bytes the phone serves (after a change fault)
    uint64_t position = 0;
    FileView view;
};

// A field that the request is too short to hold reads as 0. A read request with only its 8-byte
// handle thus asks for 0 bytes and gets an empty DATA reply.
uint64_t u64_at(const std::string& data, size_t offset) {
    uint64_t value = 0;
    if (data.size() >= offset + 8) std::memcpy(&value, data.data() + offset, 8);
    return value;
}

// Ends at the first NUL or, without one, at the end of the data; an offset at or past the end
// gives an empty string.
std::string string_at(const std::string& data, size_t offset) {
    if (offset >= data.size()) return {};
    const size_t end = data.find('\0', offset);
    return data.substr(offset, end == std::string::npos ? std::string::npos : end - offset);
}

// Keys and values are laid out flat, one after the other: {"st_nlink", "1"} becomes st_nlink, NUL,
// 1, NUL, which is 11 bytes.
std::string strings_payload(const std::vector<std::string>& strings) {
    std::string payload;
    for (const std::string& text : strings) {
        payload += text;
        payload.push_back('\0');
    }
    return payload;
}

// Asked only for operations that handle() does not implement, to choose between "permission
// denied" for a write and "not supported" for the rest.
bool is_write_operation(uint64_t operation) {
    switch (operation) {
        case OP_READ_FILE: return false;
        case OP_WRITE_FILE: case OP_WRITE_PART: case OP_TRUNCATE: case OP_REMOVE_PATH: case OP_MAKE_DIR:
        case OP_WRITE_FILE_ATOM: case OP_FILE_WRITE: case OP_FILE_SET_SIZE: case OP_RENAME_PATH:
        case OP_MAKE_LINK: case OP_SET_FILE_TIME: case OP_REMOVE_PATH_AND_CONTENTS: return true;
        default: return false;
    }
}

// The byte a grown file has at `offset` beyond its real end: a fixed pattern, never zero.
char filler(uint64_t offset) { return static_cast<char>(0xA5 ^ (offset & 0x7F)); }

class AfcSession {
public:
    AfcSession(Connection& connection, Phone& phone) : connection_(connection), phone_(phone) {}

    // Returns when the client leaves, a header is malformed, the phone refuses the request or a
    // reply cannot be delivered.
    void run() {
        for (;;) {
            Header header{};
            if (!recv_exact(connection_.fd(), &header, sizeof(header))) return;
            // These bounds give 40 <= this_length <= entire_length, so the subtraction below
            // cannot wrap around. A 48-byte request leaves 8 bytes of data. Where this_length
            // splits them does not matter, as parameters and payload are read into one string.
            if (std::memcmp(header.magic, MAGIC, sizeof(MAGIC)) != 0 || header.this_length < HEADER_SIZE ||
                header.entire_length < header.this_length || header.entire_length > MAX_REQUEST)
                return;
            std::string data(header.entire_length - HEADER_SIZE, '\0');
            if (!recv_exact(connection_.fd(), data.data(), data.size())) return;
            // Comes after the whole request has been read and before any of it is carried out, so
            // a request stopped here has no effect on the session's files or positions.
            if (!phone_.before_request(connection_)) return;
            if (!handle(header.packet_num, header.operation, data)) return;
        }
    }

private:
    // Parameters sit at fixed offsets in the data, 8 bytes per integer; the path of an open
    // follows its mode, at offset 8.
    bool handle(uint64_t number, uint64_t operation, const std::string& data) {
        switch (operation) {
            case OP_GET_DEVINFO: return device_info(number);
            case OP_READ_DIR: return read_directory(number, string_at(data, 0));
            case OP_GET_FILE_INFO: return file_info(number, string_at(data, 0));
            case OP_FILE_OPEN: return open_file(number, u64_at(data, 0), string_at(data, 8));
            case OP_FILE_READ: return read_file(number, u64_at(data, 0), u64_at(data, 8));
            case OP_FILE_SEEK: return seek_file(number, u64_at(data, 0), u64_at(data, 8), u64_at(data, 16));
            case OP_FILE_TELL: return tell_file(number, u64_at(data, 0));
            case OP_FILE_CLOSE: return close_file(number, u64_at(data, 0));
            default: return send_status(number, is_write_operation(operation) ? AFC_PERM_DENIED : AFC_OP_NOT_SUPPORTED);
        }
    }

    static Header make_header(uint64_t number, uint64_t operation, uint64_t this_length, uint64_t entire_length) {
        Header header{};
        std::memcpy(header.magic, MAGIC, sizeof(MAGIC));
        header.entire_length = entire_length;
        header.this_length = this_length;
        header.packet_num = number;
        header.operation = operation;
        return header;
    }

    // The value counts as part of this_length, so both lengths are 48. A DATA reply differs:
    // this_length stays 40 and only entire_length covers the payload.
    bool send_u64(uint64_t number, uint64_t operation, uint64_t value) {
        char packet[HEADER_SIZE + 8];
        const Header header = make_header(number, operation, sizeof(packet), sizeof(packet));
        std::memcpy(packet, &header, HEADER_SIZE);
        std::memcpy(packet + HEADER_SIZE, &value, 8);
        return connection_.send(packet, sizeof(packet));
    }

    bool send_status(uint64_t number, uint64_t status) { return send_u64(number, OP_STATUS, status); }

    bool send_data(uint64_t number, const std::string& payload) {
        const Header header = make_header(number, OP_DATA, HEADER_SIZE, HEADER_SIZE + payload.size());
        std::string packet(reinterpret_cast<const char*>(&header), HEADER_SIZE);
        packet += payload;
        return connection_.send(packet.data(), packet.size());
    }

    // Without a value the path has no local counterpart; the callers answer that as if the file
    // did not exist.
    std::optional<std::filesystem::path> local(const std::string& phone_path) const {
        return local_path(phone_.spec().media_root, phone_path);
    }

    bool device_info(uint64_t number) {
        const Json& values = phone_.spec().values;
        const Json disk = values.value("DiskUsage", Json::object());
        // A figure that is missing or not a number falls back, so a scenario without DiskUsage
        // reports 0 bytes.
        auto figure = [&](const char* key, uint64_t fallback) {
            const auto found = disk.find(key);
            return found != disk.end() && found->is_number() ? found->get<uint64_t>() : fallback;
        };
        return send_data(number, strings_payload({"Model", values.value("ProductType", std::string("iPhone")),
                                                  "FSTotalBytes", std::to_string(figure("TotalDiskCapacity", 0)),
                                                  "FSFreeBytes", std::to_string(figure("AmountDataAvailable", 0)),
                                                  "FSBlockSize", "4096"}));
    }

    bool read_directory(uint64_t number, const std::string& phone_path) {
        const auto path = local(phone_path);
        const auto info = path ? media_info(*path) : std::nullopt;
        if (!info) return send_status(number, AFC_OBJECT_NOT_FOUND);
        if (info->ifmt != "S_IFDIR") return send_status(number, AFC_READ_ERROR);
        auto names = list_folder(*path);
        if (!names) return send_status(number, AFC_PERM_DENIED);
        // The two entries go first, and an empty folder therefore still answers with "." and "..".
        names->insert(names->begin(), {".", ".."});
        return send_data(number, strings_payload(*names));
    }

    bool file_info(uint64_t number, const std::string& phone_path) {
        const auto path = local(phone_path);
        auto info = path ? media_info(*path) : std::nullopt;
        if (!info) return send_status(number, AFC_OBJECT_NOT_FOUND);
        if (info->ifmt == "S_IFREG") {
            // Uses the phone's view for stats, which is separate from the view an open takes, so a
            // listed size and the size served later are decided independently.
            const FileView view = phone_.view_for_stat(canonical_phone_path(phone_path));
            if (view.grow_bytes) {
                // Computed signed because the growth may be negative: 1000 bytes with -1500 gives
                // 0, not a huge unsigned number. open_file applies the same rule.
                const int64_t size = static_cast<int64_t>(info->size) + *view.grow_bytes;
                info->size = size > 0 ? static_cast<uint64_t>(size) : 0;
                info->mtime_ns += view.mtime_shift_ns;
            }
        }
        // Blocks are counted in units of 512, rounded up: 1025 bytes give (1025 + 511) / 512 = 3.
        // They follow the changed size, so this must come after the view is applied.
        std::vector<std::string> strings = {"st_size",   std::to_string(info->size),
                                            "st_blocks", std::to_string((info->size + 511) / 512),
                                            "st_nlink",  std::to_string(info->nlink),
                                            "st_ifmt",   info->ifmt,
                                            "st_mtime",  decimal_text(info->mtime_ns),
                                            "st_birthtime", decimal_text(info->birthtime_ns)};
        if (!info->link_target.empty()) {
            strings.push_back("LinkTarget");
            strings.push_back(info->link_target);
        }
        return send_data(number, strings_payload(strings));
    }

    bool open_file(uint64_t number, uint64_t mode, const std::string& phone_path) {
        if (mode != MODE_RDONLY) return send_status(number, AFC_PERM_DENIED);
        const auto path = local(phone_path);
        const auto info = path ? media_info(*path) : std::nullopt;
        if (!info) return send_status(number, AFC_OBJECT_NOT_FOUND);
        if (info->ifmt == "S_IFDIR") return send_status(number, AFC_OBJECT_IS_DIR);
        OpenFile file;
        file.fd = open_inside(phone_.spec().media_root, *path);
        struct stat opened {};
        // The type and size are taken again from the open descriptor, since the path may have
        // changed after media_info looked at it.
        if (!file.fd || ::fstat(file.fd.get(), &opened) != 0) return send_status(number, AFC_OBJECT_NOT_FOUND);
        if (S_ISDIR(opened.st_mode)) return send_status(number, AFC_OBJECT_IS_DIR);
        if (!S_ISREG(opened.st_mode)) return send_status(number, AFC_PERM_DENIED);
        file.real_size = static_cast<uint64_t>(opened.st_size);
        file.view = phone_.view_for_open(canonical_phone_path(phone_path), file.real_size);
        file.size = file.real_size;
        if (file.view.grow_bytes) {
            const int64_t size = static_cast<int64_t>(file.real_size) + *file.view.grow_bytes;
            file.size = size > 0 ? static_cast<uint64_t>(size) : 0;
        }
        const uint64_t handle = next_handle_++;
        // Moved into the table, which from here on owns the descriptor until close_file or the end
        // of the session removes the entry.
        files_.emplace(handle, std::move(file));
        return send_u64(number, OP_FILE_OPEN_RES, handle);
    }

    // Fills `buffer` with the served bytes at [offset, offset + size): disk bytes, the grown
    // pattern and the corrupted byte. False when the disk read fails.
    bool served_bytes(const OpenFile& file, uint64_t offset, char* buffer, size_t size) {
        size_t from_disk = 0;
        // Splits the range at the real end of the file. With 1000 bytes on disk and 1024 served,
        // 34 bytes from offset 990 are 10 from disk and 24 of filler.
        if (offset < file.real_size) from_disk = static_cast<size_t>(std::min<uint64_t>(size, file.real_size - offset));
        size_t done = 0;
        while (done < from_disk) {
            // pread may return less than asked, hence the loop. A result of 0 means that the file
            // is now shorter than it was at open, and counts as a failure.
            const ssize_t got = ::pread(file.fd.get(), buffer + done, from_disk - done, static_cast<off_t>(offset + done));
            if (got <= 0) return false;
            done += static_cast<size_t>(got);
        }
        // filler gets the offset in the file, not in the buffer, so a byte has the same value
        // however the client splits its reads. Its mask leaves the top bit of 0xA5 set, which
        // keeps the byte from being zero.
        for (size_t i = from_disk; i < size; ++i) buffer[i] = filler(offset + i);
        // Runs last so that it can hit a filler byte as well as a disk byte. For offset 990 and
        // corrupt_offset 1005, buffer[15] is inverted.
        if (file.view.corrupt_offset && *file.view.corrupt_offset >= offset && *file.view.corrupt_offset < offset + size)
            buffer[*file.view.corrupt_offset - offset] = static_cast<char>(~buffer[*file.view.corrupt_offset - offset]);
        return true;
    }

    // Replies with at most what is left: size 100, position 90 and 50 wanted give 10 bytes. At or
    // past the end the reply is a DATA packet without payload, which tells the client that the
    // file is finished.
    bool read_file(uint64_t number, uint64_t handle, uint64_t wanted) {
        const auto found = files_.find(handle);
        if (found == files_.end()) return send_status(number, AFC_INVALID_ARG);
        OpenFile& file = found->second;
        const uint64_t remaining = file.size > file.position ? file.size - file.position : 0;
        auto count = static_cast<size_t>(std::min(wanted, remaining));
        if (count > 0) {
            // The phone may hold the read back and lower its count. That has to happen before the
            // position and the header are set, because both must agree with the bytes that go out.
            const auto allowed = phone_.hold_read(connection_, count);
            if (!allowed) return false;
            count = *allowed;
        }
        const uint64_t offset = file.position;
        // Advanced before anything is sent; a failure from here on ends the session, so the
        // position needs no rollback.
        file.position += count;
        const Header header = make_header(number, OP_DATA, HEADER_SIZE, HEADER_SIZE + count);

        if (count > 0 && phone_.take_read_data_drop(connection_)) {
            // Cut the reply inside its payload: the header promises `count` bytes, half arrive.
            std::string partial(count / 2, '\0');
            if (served_bytes(file, offset, partial.data(), partial.size()) &&
                connection_.send(&header, HEADER_SIZE, true))
                connection_.send(partial.data(), partial.size());
            connection_.kill();
            return false;
        }
        // sendfile can only copy what is on disk, so a corrupted byte or a changed size forces the
        // path through served_bytes.
        const bool rewritten = file.view.corrupt_offset || file.size != file.real_size;
        if (count <= SMALL_READ) {
            std::string packet(HEADER_SIZE + count, '\0');
            std::memcpy(packet.data(), &header, HEADER_SIZE);
            // The position has already moved and no status is sent for this case; the connection
            // is cut instead.
            if (!served_bytes(file, offset, packet.data() + HEADER_SIZE, count)) {
                connection_.kill();
                return false;
            }
            return connection_.send(packet.data(), packet.size());
        }
        // The header is flagged as having more to follow, so the kernel can join it with the first
        // payload bytes.
        if (!connection_.send(&header, HEADER_SIZE, true)) return false;
        if (!rewritten) {
            if (connection_.send_file(file.fd.get(), offset, count)) return true;
            connection_.kill();  // the file shrank on disk: the promised bytes cannot come
            return false;
        }
        // At most 1 MiB is held in memory, whatever the client asked for. Every chunk but the last
        // is flagged as having more to follow.
        std::string buffer(std::min(count, BUFFER_SIZE), '\0');
        for (size_t done = 0; done < count;) {
            const size_t chunk = std::min(buffer.size(), count - done);
            if (!served_bytes(file, offset + done, buffer.data(), chunk)) {
                connection_.kill();
                return false;
            }
            if (!connection_.send(buffer.data(), chunk, done + chunk < count)) return false;
            done += chunk;
        }
        return true;
    }

    bool seek_file(uint64_t number, uint64_t handle, uint64_t whence, uint64_t raw_offset) {
        const auto found = files_.find(handle);
        if (found == files_.end()) return send_status(number, AFC_INVALID_ARG);
        OpenFile& file = found->second;
        // The offset arrives as unsigned bits and is negative for a backward seek: in a file
        // served with 100 bytes, -10 from the end gives position 90. The end is that of the served
        // size, not the size on disk. A position past the end is accepted, and the next read
        // returns no data.
        const auto offset = static_cast<int64_t>(raw_offset);
        int64_t base = 0;
        if (whence == SEEK_CUR) base = static_cast<int64_t>(file.position);
        else if (whence == SEEK_END) base = static_cast<int64_t>(file.size);
        else if (whence != SEEK_SET) return send_status(number, AFC_INVALID_ARG);
        if (base + offset < 0) return send_status(number, AFC_INVALID_ARG);
        file.position = static_cast<uint64_t>(base + offset);
        return send_status(number, AFC_SUCCESS);
    }

    bool tell_file(uint64_t number, uint64_t handle) {
        const auto found = files_.find(handle);
        if (found == files_.end()) return send_status(number, AFC_INVALID_ARG);
        return send_u64(number, OP_FILE_TELL_RES, found->second.position);
    }

    bool close_file(uint64_t number, uint64_t handle) {
        // Erasing the entry also destroys its Fd. A handle that is unknown or already closed
        // erases nothing and gets the error.
        if (files_.erase(handle) == 0) return send_status(number, AFC_INVALID_ARG);
        return send_status(number, AFC_SUCCESS);
    }

    Connection& connection_;
    Phone& phone_;
    std::map<uint64_t, OpenFile> files_;
    // Starts at 1 and is not reused, so the 0 that u64_at gives for a missing handle matches no
    // file.
    uint64_t next_handle_ = 1;
};

}  // namespace

// Blocks until the session is over; files the client left open go away with the session object.
void serve_afc(Connection& connection, Phone& phone) { AfcSession(connection, phone).run(); }

}  // namespace ky::simphone
