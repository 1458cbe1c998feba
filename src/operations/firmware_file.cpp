/*
 * Reads an operator's chosen firmware file whole into one buffer, decides whether it is a bundle
 * (at least the bundle header size and starting with the bundle magic) or a single container, and
 * records the parse inside the FirmwareFile through the friend FirmwareFileLoader.
 * checkFirmwareSelection splits the path field; checkFirmwareFile reads the first path and hands
 * the bytes to checkFirmwareBytes. Later, imageFor computes a miner's firmware key from its record
 * and chooseImage returns a view into the shared buffer: a package's image, a part of the
 * container, or the whole file. Each failure carries a text id, with the container faults numbered
 * 000 to 008 through containerMessage.
 */
#include "operations/firmware_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>

#include "common/crc32.h"
#include "common/log.h"
#include "common/unique_fd.h"

namespace tarnix {

using namespace firmware_format;

namespace {

// Little-endian: bytes 01 02 03 04 give 0x04030201; when the four bytes do not all lie inside the
// span it returns 0, so a short input reads as a zero word.
uint32_t wordAt(std::span<const uint8_t> bytes, size_t offset) {
    if (offset + 4 > bytes.size()) return 0;
    const uint8_t* p = bytes.data() + offset;
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

bool isPlatform(uint32_t word) { return word == kPlatformP0 || word == kPlatformP1; }
// Assumes isPlatform was checked first: any word other than P0 gives 1.
int platformNumber(uint32_t word) { return word == kPlatformP0 ? 0 : 1; }

// A failure with a text only, no path and no detail.
FirmwareCheckFailure failureOf(TextId id) { return FirmwareCheckFailure{id, {}, {}}; }

// Returns the parse as far as it was filled, together with the numbered message.
ContainerCheck containerFailure(ContainerParse parse, int number) {
    return ContainerCheck{std::move(parse), failureOf(containerMessage(number))};
}

// A name part: the text up to its terminating zero, at most the 16 bytes of the field.
std::string namePart(std::span<const uint8_t> bytes, size_t offset) {
    // strnlen caps the name at 16 bytes, so an unterminated field gives 16 characters; in
    // checkBundle every entry lies inside the header (the 64th ends at 24 + 64 × 104 = 6680),
    // below the checksum at 6808.
    const auto* start = reinterpret_cast<const char*>(bytes.data() + offset);
    return std::string(start, strnlen(start, kPackageNamePartSize));
}

// Gives an empty span when the offset is absent or beyond the end, and trims the length to what
// remains: 100 bytes, offset 90, length 20 give 10 bytes.
std::span<const uint8_t> part(std::span<const uint8_t> bytes, std::optional<size_t> offset, size_t length) {
    if (!offset || *offset > bytes.size()) return {};
    return bytes.subspan(*offset, std::min(length, bytes.size() - *offset));
}

bool isPrintableAscii(unsigned char c) { return c >= 0x20 && c < 0x7F; }

// The families the bundle falls back on for the plain "w4" key.
constexpr std::string_view kFallbackFamilies[] = {"7314", "7326", "7346"};

}  // namespace

std::string FirmwareCheckFailure::message(Language language) const {
    // No text gives an empty message; otherwise the path is put directly in front of the text, so
    // an empty path leaves the text alone.
    if (!text) return {};
    return path + std::string(tarnix::text(*text, language));
}

TextId containerMessage(int number) {
    // Relies on the nine ids from FirmwareInvalid000 following one another in TextId; out-of-range
    // numbers are clamped, so 12 gives 008 and -1 gives 000.
    return static_cast<TextId>(static_cast<int>(TextId::FirmwareInvalid000) + std::clamp(number, 0, 8));
}

ContainerCheck parseContainer(std::span<const uint8_t> bytes) {
    ContainerParse parse;
    const size_t n = bytes.size();
    // Message numbers in this parse: 000 no data, 001 under 32 bytes, 002 unknown first word, 003
    // short or wrong-platform image header, 004 payload past the end, 005 two images not filling
    // the file, 006 type-1 length mismatch, 007 other image type, 008 a bad embedded image.
    if (bytes.data() == nullptr || n == 0) return containerFailure(parse, 0);
    parse.platform = 255;
    parse.liquid = false;
    if (n < kSmallestContainer) return containerFailure(parse, 1);
    const uint32_t w0 = wordAt(bytes, 0);

    if (isPlatform(w0)) {
        parse.outer = 0;
        // Read into 64 bits so that length + 216 cannot wrap; e.g. L = 1000 with n = 1300 (above
        // 1216) gives an embedded image at 1032 of 268 bytes, while n = 1216 stays an outer
        // package only.
        const uint64_t length = wordAt(bytes, kOuterLengthOffset);
        if (uint64_t(n) > length + kOuterHeaderSize + kImageHeaderSize) {
            parse.kind = ContainerKind::OuterWithImage;
            parse.innerOffset = size_t(length + kOuterHeaderSize);
            parse.length1 = n - parse.innerOffset;
            parse.image1 = parse.innerOffset;
            if (wordAt(bytes, parse.innerOffset) != kImageMagic ||
                !isPlatform(wordAt(bytes, parse.innerOffset + kImagePlatformOffset)))
                return containerFailure(parse, 8);
            // The liquid flag comes from the embedded image's flags word, not from the outer
            // header.
            parse.liquid = (wordAt(bytes, parse.innerOffset + kImageFlagsOffset) & kLiquidCoolingFlag) != 0;
        } else {
            parse.kind = ContainerKind::OuterOnly;
            // innerOffset = n makes the outer part reach the end of the file when chooseImage asks
            // for generation 0.
            parse.innerOffset = n;
        }
        parse.platform = platformNumber(w0);
        return ContainerCheck{parse, std::nullopt};
    }

    if (w0 == kImageMagic) {
        if (n < kImageHeaderSize || !isPlatform(wordAt(bytes, kImagePlatformOffset))) return containerFailure(parse, 3);
        const uint32_t imageType = wordAt(bytes, kImageTypeOffset);
        if (imageType == 0) {
            parse.kind = ContainerKind::Image;
            parse.image1 = 0;
            // The image length is its header plus the announced payload, kept in 64 bits against
            // wrapping.
            const uint64_t length1 = kImageHeaderSize + uint64_t(wordAt(bytes, kImagePayloadLengthOffset));
            if (length1 > n) return containerFailure(parse, 4);
            parse.length1 = size_t(length1);
            // A second image is looked for only when more than a whole header follows: n = 1000
            // with payload 300 gives length1 = 484, and 1000 > 668 makes two images, which must
            // total 1000 exactly; n = 600 stays one image and its trailing 116 bytes are ignored.
            if (uint64_t(n) > length1 + kImageHeaderSize) {
                parse.kind = ContainerKind::TwoImages;
                parse.image2 = parse.length1;
                const uint64_t length2 =
                    kImageHeaderSize + uint64_t(wordAt(bytes, parse.length1 + kImagePayloadLengthOffset));
                // Clamped so that a huge value still fits size_t before the sum check.
                parse.length2 = size_t(std::min<uint64_t>(length2, std::numeric_limits<size_t>::max()));
                if (length1 + length2 != n) return containerFailure(parse, 5);
            }
        } else if (imageType == 1) {
            parse.kind = ContainerKind::Type1Image;
            // Only image2 is set for type 1, so generation 1 finds no image1 part here and
            // chooseImage falls back to the whole file.
            parse.image2 = 0;
            const uint64_t length2 = kImageHeaderSize + uint64_t(wordAt(bytes, kImagePayloadLengthOffset));
            parse.length2 = size_t(length2);
            if (length2 != n) return containerFailure(parse, 6);
        } else {
            return containerFailure(parse, 7);
        }
        // The platform and liquid flag of both image kinds come from the first image header.
        parse.platform = platformNumber(wordAt(bytes, kImagePlatformOffset));
        parse.liquid = (wordAt(bytes, kImageFlagsOffset) & kLiquidCoolingFlag) != 0;
        return ContainerCheck{parse, std::nullopt};
    }
    return containerFailure(parse, 2);
}

SelectionCheck checkFirmwareSelection(std::string_view pathField) {
    SelectionCheck check;
    size_t start = 0;
    // The <= test lets the piece after the last ';' be taken; 'a;;b;' gives 'a' and 'b', and an
    // empty field gives no path.
    while (start <= pathField.size()) {
        size_t end = pathField.find(';', start);
        if (end == std::string_view::npos) end = pathField.size();
        if (end > start) check.selection.paths.emplace_back(pathField.substr(start, end - start));
        start = end + 1;
    }
    if (check.selection.paths.empty()) {
        check.failure = failureOf(TextId::FirmwareSelectFile);
        return check;
    }
    for (const std::string& path : check.selection.paths) {
        std::error_code error;
        // The error_code overload returns false on an error, so a path that cannot be examined is
        // reported as missing too.
        if (!std::filesystem::exists(path, error)) {
            check.failure = FirmwareCheckFailure{TextId::FirmwareFileMissing, path, {}};
            return check;
        }
    }
    return check;
}

FirmwareFile::FirmwareFile(std::unique_ptr<uint8_t[]> bytes, size_t size, std::string path)
    : bytes_(std::move(bytes)), size_(size), path_(std::move(path)) {}

std::span<const uint8_t> FirmwareFile::packageImage1(const FirmwarePackage& package) const {
    // Package offsets are relative to the package data, so the package is sliced out first;
    // checkBundle made sure it lies inside the file.
    const auto data = bytes().subspan(package.offset, package.size);
    return part(data, package.parse.image1, package.parse.length1);
}

std::span<const uint8_t> FirmwareFile::packageImage2(const FirmwarePackage& package) const {
    const auto data = bytes().subspan(package.offset, package.size);
    return part(data, package.parse.image2, package.parse.length2);
}

std::span<const uint8_t> FirmwareFile::imageFor(int generation, const MinerRecord* record) const {
    // Only a bundle and the per-file list look at the miner's firmware key.
    std::string key;
    // Without a bundle or several files the key stays empty, since a single container ignores it.
    if ((bundle_ || severalFiles_) && record != nullptr) key = firmwareKey(*record);
    return chooseImage(*this, generation, key);
}

LegacyImageFacts FirmwareFile::legacyFacts() const {
    LegacyImageFacts facts;
    // Only an outer package or a single type-0 image fill the facts; other kinds keep the defaults
    // apart from the platform.
    if (bundle_) return facts;  // a bundle leaves no container result: no legacy miner passes
    const auto data = bytes();
    facts.platform = container_.platform;
    switch (container_.kind) {
        case ContainerKind::OuterOnly:
        case ContainerKind::OuterWithImage: {
            facts.buildTime = wordAt(data, kOuterBuildTimeOffset);
            const uint32_t power = wordAt(data, kOuterPowerVersionOffset);
            // The high 16 bits give the major and the low 4 bits the minor: 0x00030002 gives 3 and
            // 2, 0x0003001F gives 3 and 15.
            facts.powerMajor = power >> 16;
            facts.powerMinor = power & 0xFu;
            break;
        }
        case ContainerKind::Image: {
            const size_t header = container_.image1.value_or(0);
            facts.buildTime = wordAt(data, header + kImageBuildTimeOffset);
            facts.powerMajor = wordAt(data, header + kImagePowerMajorOffset);
            facts.powerMinor = wordAt(data, header + kImagePowerMinorOffset);
            break;
        }
        default:
            break;
    }
    return facts;
}

// Fills a FirmwareFile's private parts during its check.
struct FirmwareFileLoader {
    static std::optional<FirmwareCheckFailure> bundle(FirmwareFile& file) {
        const auto data = file.bytes();
        // Set before the check, so a file that fails as a bundle is still marked as one; it is
        // dropped anyway on failure.
        file.bundle_ = true;
        return checkBundle(data, file.packages_);
    }
    static ContainerCheck container(FirmwareFile& file) {
        ContainerCheck check = parseContainer(file.bytes());
        file.container_ = check.parse;
        return check;
    }
    static void several(FirmwareFile& file, bool several) { file.severalFiles_ = several; }
};

std::optional<FirmwareCheckFailure> checkBundle(std::span<const uint8_t> data, std::vector<FirmwarePackage>& packages) {
    packages.clear();
    if (data.size() < kBundleHeaderSize || wordAt(data, 0) != kBundleMagic)
        return failureOf(TextId::FirmwareBundleMagic);
    // The stored word at 6808 must equal the register over the first 6808 bytes.
    if (crc32Register(data.data(), kBundleChecksumOffset) != wordAt(data, kBundleChecksumOffset))
        return failureOf(TextId::FirmwareBundleCrc);
    const uint32_t count = wordAt(data, kBundleCountOffset);
    if (count > kBundleMaxPackages) return failureOf(TextId::FirmwareBundleTooManyPackages);
    // The data size plus the header must equal the file size exactly: a 10000-byte file needs
    // 3188.
    if (uint64_t(wordAt(data, kBundleDataSizeOffset)) + kBundleHeaderSize != data.size())
        return failureOf(TextId::FirmwareBundleDataSize);
    for (uint32_t i = 0; i < count; ++i) {
        const size_t entry = kBundleTableOffset + size_t(i) * kPackageEntrySize;
        FirmwarePackage package;
        const uint64_t offset = wordAt(data, entry + kPackageOffsetField);
        const uint64_t size = wordAt(data, entry + kPackageSizeField);
        // Offset and size are summed in 64 bits, so two large words cannot wrap past the check.
        if (offset + size > data.size()) return failureOf(TextId::FirmwareBundlePackage);
        package.name = namePart(data, entry) + "-" + namePart(data, entry + kPackageNamePartSize);
        package.offset = size_t(offset);
        package.size = size_t(size);
        ContainerCheck check = parseContainer(data.subspan(package.offset, package.size));
        package.parse = check.parse;
        // Pushed before its failure is tested, so the list holds every package up to and including
        // the failing one.
        packages.push_back(std::move(package));
        if (check.failure) return check.failure;
    }
    return std::nullopt;
}

FirmwareFileCheck checkFirmwareBytes(std::unique_ptr<uint8_t[]> bytes, size_t size, std::string path, bool severalFiles,
                                     bool previousLiquid) {
    auto file = std::make_shared<FirmwareFile>(std::move(bytes), size, std::move(path));
    FirmwareFileLoader::several(*file, severalFiles);
    FirmwareFileCheck check;
    // A file shorter than the bundle header is always parsed as a container, even when it starts
    // with the bundle magic.
    if (size >= kBundleHeaderSize && wordAt(file->bytes(), 0) == kBundleMagic) {
        // A bundle carries no liquid flag, so the previous check's value is kept.
        check.liquid = previousLiquid;
        check.failure = FirmwareFileLoader::bundle(*file);
    } else {
        const ContainerCheck container = FirmwareFileLoader::container(*file);
        check.failure = container.failure;
        check.liquid = container.valid() && container.parse.liquid;
    }
    // The file is returned only on success, so a valid() check implies no failure.
    if (!check.failure) check.file = std::move(file);
    return check;
}

FirmwareFileCheck checkFirmwareFile(const FirmwareSelection& selection, bool previousLiquid) {
    FirmwareFileCheck check;
    if (selection.paths.empty()) {
        check.failure = failureOf(TextId::FirmwareSelectFile);
        return check;
    }
    const std::string& path = selection.firstPath();
    // The whole file, in one buffer, once.
    std::string reason;
    std::unique_ptr<uint8_t[]> bytes;
    size_t size = 0;
    // The descriptor is closed when the UniqueFd leaves scope, on every return path.
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    const int fd = file.get();
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0) {
        reason = std::strerror(errno);
    } else if (!S_ISREG(info.st_mode)) {
        reason = "not a regular file";
    } else if (uint64_t(info.st_size) > std::numeric_limits<uint32_t>::max()) {
        // The firmware stream announces its length in 32 bits.
        reason = "larger than 4 GiB";
    } else {
        size = size_t(info.st_size);
        // At least one byte is allocated; an empty file reads nothing and is then rejected by the
        // container check with message 000.
        bytes.reset(new uint8_t[std::max<size_t>(size, 1)]);
        size_t have = 0;
        while (have < size) {
            const ssize_t n = ::read(fd, bytes.get() + have, size - have);
            // A read interrupted by a signal is retried; any other error or an early end stops the
            // loop.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // read returning 0 before size bytes arrived means the file is shorter than fstat
                // said.
                reason = n < 0 ? std::strerror(errno) : "the file shrank while it was read";
                break;
            }
            have += size_t(n);
        }
    }
    if (!reason.empty()) {
        // An unreadable file is checked as a container without data: message 000.
        Log(2, "cannot read the firmware file %s: %s", path.c_str(), reason.c_str());
        // An unreadable file gets container message 000 with the system's reason as detail.
        check.failure = failureOf(containerMessage(0));
        check.failure->detail = reason;
        return check;
    }
    return checkFirmwareBytes(std::move(bytes), size, path, selection.severalFiles(), previousLiquid);
}

std::string firmwareKey(const MinerRecord& record) {
    const std::string& chipData = record.get(column::ChipData);
    // Only the text after the last '-' is tested for the chip: 'X-7313B' gives '7313B', whose
    // first four characters put it in the 7314 family.
    const size_t dash = chipData.rfind('-');
    const std::string_view field =
        dash == std::string::npos ? std::string_view(chipData) : std::string_view(chipData).substr(dash + 1);
    std::string family;
    if (!chipData.empty()) {
        static constexpr std::string_view kFamily7314[] = {"7311", "7312", "7313", "7314", "7315", "7316"};
        const std::string_view head = field.substr(0, 4);
        bool is7314 = false;
        for (std::string_view f : kFamily7314) is7314 |= head == f;
        // An 'RV' prefix anywhere in the field also counts, e.g. 'RV7315'.
        for (std::string_view f : kFamily7314) is7314 |= field.find("RV" + std::string(f)) != std::string_view::npos;
        const size_t bin2 = chipData.find("7312 BIN2");
        // '7312 BIN2' counts only past the first position of the whole cell.
        is7314 |= bin2 != std::string::npos && bin2 > 0;
        if (is7314) family = "7314";
        else if (field.size() >= 4) family = std::string(field.substr(0, 4));
    }
    if (family.empty()) {
        const std::string& type = record.get(column::MinerType);
        if (type.find(kSeriesCode7314) != std::string::npos) family = "7314";
        else if (type.find(kSeriesCode7326) != std::string::npos) family = "7326";
    }
    if (family == "7315" || family == "7316" || family == "7311" || family == "7312") family = "7314";

    const std::string& versionInfo = record.get(column::VersionInfo);
    // The version is the text before the first '-': 'w4-1.2' with family 7314 gives the key
    // '7314-w4'; no family at all leaves a key beginning with '-'.
    std::string version = versionInfo.substr(0, versionInfo.find('-'));
    for (char& c : version)
        if (!isPrintableAscii(static_cast<unsigned char>(c))) c = '?';
    return family + "-" + version;
}

std::span<const uint8_t> chooseImage(const FirmwareFile& file, int generation, std::string_view key) {
    if (file.severalFiles()) {
        for (const FirmwareFileEntry& entry : file.fileEntries()) {
            // Only a present entry whose name equals the key is used; the first match ends the
            // search even when its image is empty.
            if (entry.name != key || !entry.present) continue;
            if (generation == 1) return entry.image1;
            if (generation == 2) return entry.image2;
            return {};
        }
        return {};
    }
    if (file.isBundle()) {
        auto imageOf = [&](const FirmwarePackage& package) -> std::span<const uint8_t> {
            if (generation == 1) return file.packageImage1(package);
            if (generation == 2) return file.packageImage2(package);
            return {};
        };
        const FirmwarePackage* remembered[std::size(kFallbackFamilies)] = {};
        std::span<const uint8_t> image;
        bool matched = false;
        // One walk remembers the first '<family>-w4os' package of each fallback family and the
        // first package named by the key.
        for (const FirmwarePackage& package : file.packages()) {
            for (size_t f = 0; f < std::size(kFallbackFamilies); ++f)
                if (remembered[f] == nullptr && package.name == std::string(kFallbackFamilies[f]) + "-w4os")
                    remembered[f] = &package;
            if (!matched && package.name == key) {
                matched = true;
                image = imageOf(package);
            }
        }
        // Generation 0 returns the empty image without trying the fallback.
        if (!image.empty() || generation == 0) return image;
        // The fallback applies only to keys exactly '<family>-w4': '7326-w4' with no usable
        // '7326-w4' package takes the image of '7326-w4os'; this also happens when a matching
        // package exists but its image is empty.
        for (size_t f = 0; f < std::size(kFallbackFamilies); ++f)
            if (key == std::string(kFallbackFamilies[f]) + "-w4" && remembered[f] != nullptr)
                return imageOf(*remembered[f]);
        return {};
    }
    const ContainerParse& parse = file.container();
    const auto whole = file.bytes();
    std::span<const uint8_t> chosen;
    if (generation == 2) chosen = part(whole, parse.image2, parse.length2);
    else if (generation == 1) chosen = part(whole, parse.image1, parse.length1);
    else chosen = part(whole, parse.outer, parse.innerOffset);
    // When the asked-for part is absent or empty, the whole file is sent.
    return chosen.empty() ? whole : chosen;
}

}  // namespace tarnix
