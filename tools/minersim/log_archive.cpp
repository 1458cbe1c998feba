/*
 * Builds the log archive a simulated miner exports. logArchive fills a log file with generated
 * lines up to the miner's logBytes and writes a small configuration file from its coin and pools.
 * tarArchive lays both into 512-byte ustar records, and gzipCompress compresses the result in a
 * single deflate call.
 */
#include "log_archive.h"

#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <stdexcept>

namespace minersim {
namespace {

// The tar record size: each header and each padded file content is a multiple of it.
constexpr size_t kBlock = 512;

void octal(char* field, size_t width, unsigned long long value) {
    // width - 1 digits and a terminating zero byte
    std::snprintf(field, width, "%0*llo", int(width - 1), value);
}

}  // namespace

std::string tarArchive(const std::vector<std::pair<std::string, std::string>>& files, long long mtime) {
    std::string out;
    for (const auto& [name, content] : files) {
        char header[kBlock] = {};
        // The name field holds 100 bytes; at most 99 are copied so a zero byte always ends it.
        std::strncpy(header, name.c_str(), 99);
        octal(header + 100, 8, 0644);
        octal(header + 108, 8, 0);
        octal(header + 116, 8, 0);
        // File size as 11 octal digits.
        octal(header + 124, 12, content.size());
        octal(header + 136, 12, static_cast<unsigned long long>(mtime));
        // Type flag '0': a regular file.
        header[156] = '0';
        std::memcpy(header + 257, "ustar", 6);
        std::memcpy(header + 263, "00", 2);
        std::strncpy(header + 265, "root", 31);
        std::strncpy(header + 297, "root", 31);
        // The checksum counts its own field as blanks.
        std::memset(header + 148, ' ', 8);
        unsigned sum = 0;
        for (unsigned char c : header) sum += c;
        // Six octal digits, a zero byte and a space, the layout tar readers expect in the checksum
        // field.
        std::snprintf(header + 148, 8, "%06o", sum);
        header[155] = ' ';
        out.append(header, kBlock);
        out += content;
        // Pads the content to the next record boundary: 700 bytes gets (512 - 188) % 512 = 324
        // zeros; 1024 bytes gets none.
        out.append((kBlock - content.size() % kBlock) % kBlock, '\0');
    }
    out.append(2 * kBlock, '\0');
    return out;
}

std::string gzipCompress(const std::string& bytes) {
    z_stream z{};
    // 15 window bits + 16: the gzip wrapper (header and CRC-32 trailer).
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    // deflateBound gives the largest output the input can produce, so one deflate call with
    // Z_FINISH can end the stream; the spare 64 bytes add margin.
    std::string out(deflateBound(&z, uLong(bytes.size())) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = uInt(bytes.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    const int status = deflate(&z, Z_FINISH);
    const size_t produced = out.size() - z.avail_out;
    // The stream is freed before the status check so it is released on the failing path as well.
    deflateEnd(&z);
    if (status != Z_STREAM_END) throw std::runtime_error("deflate did not finish");
    out.resize(produced);
    return out;
}

std::string logArchive(const SimMinerConfig& miner) {
    const long long now = static_cast<long long>(std::time(nullptr));
    std::string messages;
    // Log lines whose readings vary, so the archive keeps a realistic size once compressed.
    uint32_t x = 2463534242u;
    // Appends whole lines until logBytes is reached; zero or a negative logBytes leaves the file
    // empty.
    for (unsigned line = 0; messages.size() < size_t(miner.logBytes > 0 ? miner.logBytes : 0); ++line) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        char text[160];
        std::snprintf(text, sizeof text, "%u %s hxminer[812]: chain %u temp %u nonce %08x freq %d\n", line,
                      miner.address.c_str(), x % 4, 55 + x % 20, x, miner.currentFrequency());
        messages += text;
    }
    // Cuts the last line so the file is exactly logBytes long.
    messages.resize(size_t(miner.logBytes > 0 ? miner.logBytes : 0));
    std::string conf = "coin=" + miner.coin + "\n";
    for (size_t i = 0; i < miner.pools.size(); ++i)
        conf += "pool" + std::to_string(i + 1) + "=" + miner.pools[i].url + " " + miner.pools[i].user + "\n";
    // Both files carry the current time as their modification time.
    return gzipCompress(tarArchive({{"log/messages", messages}, {"log/miner.conf", conf}}, now));
}

}  // namespace minersim
