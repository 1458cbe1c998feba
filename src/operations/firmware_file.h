#pragma once
// Firmware files: the check of the operator's selection, the check and parse of the chosen file
// (a bundle of up to 64 packages, or a single container: an outer package and/or one or two
// images), the firmware key of a miner, and the choice of what to send to each miner.
//
// The chosen file is read once per start into one buffer. The checked file is immutable and
// shared (std::shared_ptr<const FirmwareFile>) by every transfer of the upgrade: the images
// handed to the transfers are views into that buffer, never copies.
//
// All multi-byte fields of the formats are little-endian unsigned 32-bit words.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/text_table.h"
#include "protocol/firmware_transfer.h"
#include "record/miner_record.h"

namespace tarnix {

namespace firmware_format {
constexpr uint32_t kBundleMagic = 0xAE640A3Fu;
constexpr uint32_t kPlatformP0 = 0x8C790AFEu;
constexpr uint32_t kPlatformP1 = 0x22FA87BDu;
constexpr uint32_t kImageMagic = 0x9A5BA57Cu;

// Bundle: header with the package table and its checksum, then the package data.
constexpr size_t kBundleHeaderSize = 6812;
constexpr size_t kBundleDataSizeOffset = 16;
constexpr size_t kBundleCountOffset = 20;
constexpr size_t kBundleTableOffset = 24;
constexpr size_t kBundleChecksumOffset = 6808;
constexpr size_t kBundleMaxPackages = 64;
constexpr size_t kPackageEntrySize = 104;
constexpr size_t kPackageNamePartSize = 16;
constexpr size_t kPackageOffsetField = 32;
constexpr size_t kPackageSizeField = 36;

// Image header.
constexpr size_t kImageHeaderSize = 184;
constexpr size_t kImagePlatformOffset = 4;
constexpr size_t kImageBuildTimeOffset = 12;
constexpr size_t kImagePowerMajorOffset = 20;
constexpr size_t kImagePowerMinorOffset = 24;
constexpr size_t kImagePayloadLengthOffset = 32;
constexpr size_t kImageFlagsOffset = 52;
constexpr size_t kImageTypeOffset = 56;
constexpr uint32_t kLiquidCoolingFlag = 1;

// Outer package: platform, build time, length L of its body, target power-supply version; an
// embedded image header follows at L + 32 when the file is longer than L + 216 bytes.
constexpr size_t kOuterHeaderSize = 32;
constexpr size_t kOuterBuildTimeOffset = 4;
constexpr size_t kOuterLengthOffset = 8;
constexpr size_t kOuterPowerVersionOffset = 20;
constexpr size_t kSmallestContainer = 32;
}  // namespace firmware_format

// The container kinds.
enum class ContainerKind : int {
    OuterOnly = 0,       // outer package only
    Image = 1,           // one image of type 0
    OuterWithImage = 2,  // outer package with an embedded image
    Type1Image = 3,      // one image of type 1
    TwoImages = 4,       // an image of type 0 followed by a second image
    None = 255,          // not parsed
};

// Where the parts of a container lie, as offsets into the parsed bytes.
struct ContainerParse {
    std::optional<size_t> outer;   // the outer package header (offset 0) when there is one
    std::optional<size_t> image1;  // the first image header (or the embedded image of an outer package)
    std::optional<size_t> image2;  // the second image header (kinds 3 and 4)
    size_t innerOffset = 0;        // offset of the embedded image (kind 2); the size for kind 0
    size_t length1 = 0;            // bytes of image 1
    size_t length2 = 0;            // bytes of image 2
    ContainerKind kind = ContainerKind::None;
    int platform = 255;   // 0 for P0, 1 for P1, 255 before parsing
    bool liquid = false;  // a liquid-cooling firmware
};

// The first failure of a check: the message's text id and, where the message names one, the path
// it names. A failure without a text (a bundle that cannot be read) shows no message in the
// window; `detail` then says why, for the command line.
struct FirmwareCheckFailure {
    std::optional<TextId> text;
    std::string path;    // "<path>: file does not exist." names the missing file
    std::string detail;  // the system's reason when the file could not be read
    // The message as the operator sees it; empty for a failure without a text.
    std::string message(Language language) const;
    bool operator==(const FirmwareCheckFailure&) const = default;
};

// The text id of container message "Invalid firmware (00n)", n from 0 to 8.
TextId containerMessage(int number);

// Parses one container; the failure's text is one of the numbered messages.
struct ContainerCheck {
    ContainerParse parse;
    std::optional<FirmwareCheckFailure> failure;
    bool valid() const { return !failure.has_value(); }
};
ContainerCheck parseContainer(std::span<const uint8_t> bytes);

// The path field: one path, or several separated by ";" (empty pieces are skipped).
struct FirmwareSelection {
    std::vector<std::string> paths;
    bool severalFiles() const { return paths.size() >= 2; }
    const std::string& firstPath() const { return paths.front(); }
};
// Empty field: "Please select the firmware file."; a path that does not exist: the path followed
// by ": file does not exist.". Every path is tested; the first missing one is reported.
struct SelectionCheck {
    FirmwareSelection selection;
    std::optional<FirmwareCheckFailure> failure;
};
SelectionCheck checkFirmwareSelection(std::string_view pathField);

// One package of a bundle: its name ("%s-%s" of the two name parts, a firmware key), where its
// data lies in the file, and the parse of that data as a container (offsets relative to it).
struct FirmwarePackage {
    std::string name;
    size_t offset = 0;
    size_t size = 0;
    ContainerParse parse;
};

// An entry of the per-file list used when several files were chosen: the name (a firmware key),
// whether it is present, and its two images.
struct FirmwareFileEntry {
    std::string name;
    bool present = false;
    std::span<const uint8_t> image1;
    std::span<const uint8_t> image2;
};

// The bundle checks in their order (magic, header checksum, package count, data size, then each
// package's place in the file and its container parse); the packages recorded up to the failure.
std::optional<FirmwareCheckFailure> checkBundle(std::span<const uint8_t> bytes, std::vector<FirmwarePackage>& packages);

// The checked firmware: the whole file in memory, read once, and what the check found in it.
class FirmwareFile final : public FirmwareSource {
public:
    FirmwareFile(std::unique_ptr<uint8_t[]> bytes, size_t size, std::string path);

    std::span<const uint8_t> bytes() const { return {bytes_.get(), size_}; }
    const std::string& path() const { return path_; }
    bool isBundle() const { return bundle_; }
    const ContainerParse& container() const { return container_; }
    const std::vector<FirmwarePackage>& packages() const { return packages_; }
    bool severalFiles() const { return severalFiles_; }
    const std::vector<FirmwareFileEntry>& fileEntries() const { return fileEntries_; }

    // The image for a miner (see chooseImage); the record gives the firmware key for a bundle.
    std::span<const uint8_t> imageFor(int generation, const MinerRecord* record) const override;
    LegacyImageFacts legacyFacts() const override;

    // The parts of a package or of the container.
    std::span<const uint8_t> packageImage1(const FirmwarePackage& package) const;
    std::span<const uint8_t> packageImage2(const FirmwarePackage& package) const;

private:
    friend struct FirmwareFileLoader;
    std::unique_ptr<uint8_t[]> bytes_;
    size_t size_ = 0;
    std::string path_;
    bool bundle_ = false;
    ContainerParse container_;
    std::vector<FirmwarePackage> packages_;
    bool severalFiles_ = false;
    // Nothing fills this list: with several chosen files every choice finds nothing (see
    // chooseImage).
    std::vector<FirmwareFileEntry> fileEntries_;
};

// The outcome of the firmware file check.
struct FirmwareFileCheck {
    std::shared_ptr<const FirmwareFile> file;  // set when the check passed
    std::optional<FirmwareCheckFailure> failure;
    // The liquid-cooling flag after the check: the container's (false after a failed container
    // check); a bundle carries none and keeps the flag of the previous check.
    bool liquid = false;
    bool valid() const { return file != nullptr; }
};

// Checks the first file of the selection: read whole, once; a bundle when it is at least 6812
// bytes long and starts with the bundle magic, otherwise a container. `previousLiquid` is the
// liquid-cooling flag of the previous check, which a bundle keeps.
FirmwareFileCheck checkFirmwareFile(const FirmwareSelection& selection, bool previousLiquid = false);
// The checks over bytes already in memory (the file check reads the file and calls this).
FirmwareFileCheck checkFirmwareBytes(std::unique_ptr<uint8_t[]> bytes, size_t size, std::string path,
                                     bool severalFiles = false, bool previousLiquid = false);

// The model-series codes of the "Miner Type" text that give a family when a miner reports no chip
// data: the series built on the 7314 chip family, and the next series (7326).
inline constexpr std::string_view kSeriesCode7314 = "T2";
inline constexpr std::string_view kSeriesCode7326 = "T3";

// The firmware key of a miner: family "-" version part, from the record's "Chip Data",
// "Miner Type" and "Version Info" cells.
std::string firmwareKey(const MinerRecord& record);

// The image for a miner of image generation `generation` whose firmware key is `key`:
// - several files: the first present entry named by the key (image 1 for generation 1, image 2
//   for 2, nothing for 0);
// - a bundle: the first package named by the key (image 1 or 2; nothing for generation 0); when
//   that gives nothing and the key is "7314-w4", "7326-w4" or "7346-w4", the package of the same
//   family named with "os" appended;
// - a container: image 2 (generation 2), image 1 (1) or the outer package without its embedded
//   image (0); the whole file when that part is absent.
std::span<const uint8_t> chooseImage(const FirmwareFile& file, int generation, std::string_view key);

}  // namespace tarnix
