// Firmware files: the selection check, the container and bundle checks over generated files
// (every message), what the parse finds, the firmware key of a miner and the choice of the image
// each miner gets.

#include <gtest/gtest.h>

#include <filesystem>

#include "operations/firmware_file.h"
#include "support/firmware_builder.h"
#include "support/temp_dir.h"

namespace tarnix {
namespace {

namespace fw = testing::firmware;
using testing::TempDir;

// Copies the viewed bytes into a string that owns them, so an image view can be compared with the
// builder's string output through EXPECT_EQ.
std::string asText(std::span<const uint8_t> bytes) {
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Checks the bytes as the file of a one-path selection.
FirmwareFileCheck checkBytes(const TempDir& dir, const std::string& bytes, bool previousLiquid = false) {
    // Every call writes to the same name in the given folder, so a loop that shares one TempDir
    // overwrites the previous case's file. previousLiquid is passed through, letting a test see
    // whether the check clears or keeps that flag.
    const std::string path = dir.file("firmware.bin");
    testing::writeFile(path, bytes);
    FirmwareSelection selection;
    selection.paths = {path};
    return checkFirmwareFile(selection, previousLiquid);
}

std::string messageOf(const FirmwareFileCheck& check, Language language) {
    // Gives an empty string when there is no failure, so a valid check can still be printed in an
    // assertion message without touching an empty failure.
    return check.failure ? check.failure->message(language) : std::string();
}

// --- The selection ---

TEST(FirmwareSelection, EmptyFieldAndMissingFilesAreNamed) {
    TempDir dir;
    const std::string first = dir.file("a.bin"), second = dir.file("b.bin"), missing = dir.file("gone.bin");
    testing::writeFile(first, "x");
    testing::writeFile(second, "y");

    // Split on ';', each of these fields holds no path at all, so each one gets the "select the
    // firmware file" message in both languages.
    for (const char* field : {"", ";", ";;"}) {
        const SelectionCheck check = checkFirmwareSelection(field);
        ASSERT_TRUE(check.failure) << field;
        EXPECT_EQ(check.failure->message(Language::English), "Please select the firmware file.");
        EXPECT_EQ(check.failure->message(Language::Chinese), "请选择固件文件！");
    }

    // The first path exists and the second does not. The message names the second path, so
    // existence is checked for every listed path and not only the first.
    const SelectionCheck missingSecond = checkFirmwareSelection(first + ";" + missing);
    ASSERT_TRUE(missingSecond.failure);
    EXPECT_EQ(missingSecond.failure->message(Language::English), missing + ": file does not exist.");
    EXPECT_EQ(missingSecond.failure->message(Language::Chinese), missing + ": 固件文件不存在!");

    const SelectionCheck one = checkFirmwareSelection(first);
    ASSERT_FALSE(one.failure);
    EXPECT_FALSE(one.selection.severalFiles());

    // The trailing ';' adds no third path. The selection still counts as several files, and
    // firstPath is the path listed first.
    const SelectionCheck two = checkFirmwareSelection(first + ";" + second + ";");
    ASSERT_FALSE(two.failure);
    EXPECT_TRUE(two.selection.severalFiles());
    EXPECT_EQ(two.selection.firstPath(), first);
}

TEST(FirmwareSelection, OnlyTheFirstOfSeveralFilesIsFormatChecked) {
    TempDir dir;
    const std::string good = dir.file("good.bin"), bad = dir.file("bad.bin");
    testing::writeFile(good, fw::kind1());
    // This text would fail the format check. The selection only tests that the file exists, so it
    // passes, and checkFirmwareFile still accepts because it parses only the first path.
    testing::writeFile(bad, "not firmware at all, but long enough to be looked at");
    const SelectionCheck selection = checkFirmwareSelection(good + ";" + bad);
    ASSERT_FALSE(selection.failure);
    const FirmwareFileCheck check = checkFirmwareFile(selection.selection);
    ASSERT_TRUE(check.valid());
    EXPECT_TRUE(check.file->severalFiles());
    // Nothing fills the per-file list: no miner gets an image from several files.
    EXPECT_TRUE(check.file->imageFor(1, nullptr).empty());
    // Both generations give an empty view, because an image is never chosen for a several-file
    // selection.
    EXPECT_TRUE(check.file->imageFor(2, nullptr).empty());
}

// --- Containers ---

struct ContainerCase {
    const char* name;
    std::string bytes;
    // For a failing case, the digit that follows "00" in the expected message: 3 gives "Invalid
    // firmware (003)".
    int message = -1;  // -1: valid
    ContainerKind kind = ContainerKind::None;
    // kind, platform and liquid are compared only for valid cases; a failing case leaves them at
    // their defaults.
    int platform = 255;
    bool liquid = false;
};

std::vector<ContainerCase> containerCases() {
    using namespace fw;
    // At 32 bytes this passes the 31-byte length check (message 1) and reaches the magic test,
    // whose first word matches no known format (message 2).
    std::string strayWord(32, '\x11');
    ImageFields p1;
    p1.platform = kPlatformP1;
    p1.payloadLength = 1000;
    ImageFields badPlatform;
    badPlatform.platform = 0x12345678;
    ImageFields overlong;
    overlong.declaredPayload = 1001;
    ImageFields type2;
    type2.imageType = 2;
    ImageFields type1Long;
    type1Long.payloadLength = 500;
    // A plain image may be followed by stray bytes (the 100 's' case stays valid), but a type-1
    // image with one extra byte gets message 6.
    std::string type1PlusOne = kind3(type1Long) + "x";
    OuterFields emptyOuter;
    emptyOuter.bodyLength = 0;
    std::string outerNoImage = outer(emptyOuter);
    outerNoImage.resize(300, '\x22');  // longer than L + 216, but no image header at 32
    std::string outer216 = outer(emptyOuter);
    // An empty outer package cut to exactly 216 bytes is accepted as OuterOnly. The 300-byte
    // variant above gets message 8, because it is long enough to hold an embedded image but has no
    // image header at 32.
    outer216.resize(216, '\x22');
    ImageFields embeddedBadPlatform;
    embeddedBadPlatform.platform = 0;
    ImageFields liquid;
    liquid.liquid = true;
    OuterFields p1Outer;
    p1Outer.platform = kPlatformP1;
    ImageFields otherFlags;
    otherFlags.otherFlags = 0xFFFFFFFE;  // every flag but the liquid-cooling bit

    // The numbers fit a 184-byte header before each payload: P1 with a 1000-byte payload is
    // exactly 1184 bytes, and cutting the default image to 183 bytes leaves its header short
    // (message 3).
    return {
        {"empty file", "", 0},
        {"31 bytes", std::string(31, '\x7C'), 1},
        {"unknown first word", strayWord, 2},
        {"image header cut short", image(ImageFields{}).substr(0, 183), 3},
        {"image of an unknown platform", image(badPlatform), 3},
        {"image longer than the file", image(overlong), 4},
        {"two images whose lengths miss the file size", kind4() + "zz", 5},
        {"type-1 image one byte too long", type1PlusOne, 6},
        {"image type 2", image(type2), 7},
        {"outer package without its embedded image", outerNoImage, 8},
        {"embedded image of an unknown platform", kind2(OuterFields{}, embeddedBadPlatform), 8},
        {"image P1 of exactly 1184 bytes", kind1(p1), -1, ContainerKind::Image, 1},
        {"image followed by stray bytes", kind1(p1) + std::string(100, 's'), -1, ContainerKind::Image, 1},
        {"type-0 image and a second image", kind4(), -1, ContainerKind::TwoImages, 0},
        {"type-1 image", kind3(), -1, ContainerKind::Type1Image, 0},
        {"outer package of 216 bytes", outer216, -1, ContainerKind::OuterOnly, 0},
        {"outer package P1", kind0(p1Outer), -1, ContainerKind::OuterOnly, 1},
        {"outer package with an embedded image", kind2(), -1, ContainerKind::OuterWithImage, 0},
        {"liquid-cooling image", kind1(liquid), -1, ContainerKind::Image, 0, true},
        {"liquid-cooling embedded image", kind2(OuterFields{}, liquid), -1, ContainerKind::OuterWithImage, 0, true},
        {"liquid-cooling type-1 image", kind3(liquid), -1, ContainerKind::Type1Image, 0, true},
        {"flags without the liquid-cooling bit", kind1(otherFlags), -1, ContainerKind::Image, 0, false},
    };
}

TEST(FirmwareContainerCheck, EveryMessageAndKindOverGeneratedFiles) {
    TempDir dir;
    for (const ContainerCase& c : containerCases()) {
        SCOPED_TRACE(c.name);
        // previousLiquid is true here. A failing file must therefore show the flag cleared, and a
        // valid file must show its own container's flag instead of the earlier value.
        const FirmwareFileCheck check = checkBytes(dir, c.bytes, true);
        if (c.message >= 0) {
            ASSERT_FALSE(check.valid());
            // Pads one digit to three, e.g. 8 gives "008"; this holds only while every message
            // number stays below 10.
            const std::string number = "00" + std::to_string(c.message);
            EXPECT_EQ(messageOf(check, Language::English), "Invalid firmware (" + number + ")");
            EXPECT_EQ(messageOf(check, Language::Chinese), "无效固件 (" + number + ")");
            EXPECT_FALSE(check.liquid) << "a failed container check clears the liquid-cooling flag";
            continue;
        }
        ASSERT_TRUE(check.valid()) << messageOf(check, Language::English);
        EXPECT_FALSE(check.file->isBundle());
        EXPECT_EQ(check.file->container().kind, c.kind);
        EXPECT_EQ(check.file->container().platform, c.platform);
        EXPECT_EQ(check.file->container().liquid, c.liquid);
        EXPECT_EQ(check.liquid, c.liquid);
    }
}

// Parses raw bytes with no file. Image lengths are header plus payload: 184 + 700 = 884 and 184 +
// 300 = 484.
TEST(FirmwareContainerCheck, PartsOfEachKind) {
    using namespace fw;
    ImageFields first;
    first.payloadLength = 700;
    ImageFields second;
    second.payloadLength = 300;
    second.imageType = 1;

    struct Case {
        const char* name;
        std::string bytes;
        std::optional<size_t> image1, image2;
        size_t length1, length2, innerOffset;
    } cases[] = {
        {"kind 1", kind1(first), 0, std::nullopt, 884, 0, 0},
        {"kind 1 with stray bytes", kind1(first) + "stray", 0, std::nullopt, 884, 0, 0},
        {"kind 4", kind4(first, second), 0, 884, 884, 484, 0},
        {"kind 3", kind3(second), std::nullopt, 0, 0, 484, 0},
        {"kind 0", kind0(), std::nullopt, std::nullopt, 0, 0, 96},
        {"kind 2", kind2(OuterFields{}, first), 96, std::nullopt, 884, 0, 96},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto* data = reinterpret_cast<const uint8_t*>(c.bytes.data());
        const ContainerCheck check = parseContainer({data, c.bytes.size()});
        ASSERT_TRUE(check.valid());
        EXPECT_EQ(check.parse.image1, c.image1);
        EXPECT_EQ(check.parse.image2, c.image2);
        EXPECT_EQ(check.parse.length1, c.length1);
        EXPECT_EQ(check.parse.length2, c.length2);
        EXPECT_EQ(check.parse.innerOffset, c.innerOffset);
    }
}

// A folder passes as a selected path but cannot be read as a file. It gives message 000, with a
// non-empty detail that carries the read error.
TEST(FirmwareContainerCheck, UnreadableFileIsMessage000) {
    TempDir dir;
    FirmwareSelection selection;
    selection.paths = {dir.path()};  // a folder exists but is no file
    const FirmwareFileCheck check = checkFirmwareFile(selection, true);
    ASSERT_FALSE(check.valid());
    EXPECT_EQ(messageOf(check, Language::English), "Invalid firmware (000)");
    EXPECT_FALSE(check.failure->detail.empty());
}

// --- Bundles ---

fw::PackageFields package(const std::string& name1, const std::string& name2, std::string data) {
    // Builds one bundle entry from its two name parts and its data. The bundle joins the two parts
    // with '-' into the package name.
    return fw::PackageFields{name1, name2, std::move(data)};
}

TEST(FirmwareBundleCheck, EveryMessageOverGeneratedFiles) {
    using namespace fw;
    const std::vector<PackageFields> two = {package("7314", "w4os", kind4()), package("7326", "w4", kind1())};
    // Starts each case from the same two-package layout, lets the case change one field, then
    // serializes. A case's failure therefore comes from that single change.
    auto with = [&](auto change) {
        BundleFields layout;
        layout.packages = two;
        change(layout);
        return bundle(layout);
    };
    std::vector<PackageFields> sixtyFour;
    // Sixty-four distinct names, 100 through 163, each holding an outer package. That many is
    // accepted, while a declared count of 65 fails.
    for (int i = 0; i < 64; ++i) sixtyFour.push_back(package(std::to_string(i + 100), "x", kind0()));

    struct Case {
        const char* name;
        std::string bytes;
        std::optional<TextId> text;  // empty: valid
        std::string chinese = {};    // the Chinese message when it differs
    } cases[] = {
        {"two packages", with([](BundleFields&) {}), std::nullopt},
        {"checksum with the usual final inversion", with([](BundleFields& s) { s.checksum = Checksum::Inverted; }),
         TextId::FirmwareBundleCrc},
        {"another checksum", with([](BundleFields& s) { s.checksum = Checksum::Wrong; }), TextId::FirmwareBundleCrc},
        {"65 packages", with([](BundleFields& s) { s.count = 65; }), TextId::FirmwareBundleTooManyPackages},
        {"64 packages", with([&](BundleFields& s) { s.packages = sixtyFour; }), std::nullopt},
        {"data size too small", with([](BundleFields& s) { s.dataSize = 10; }), TextId::FirmwareBundleDataSize},
        {"package beyond the file",
         with([](BundleFields& s) { s.packages[1].size = uint32_t(s.packages[1].data.size() + 1); }),
         TextId::FirmwareBundlePackage},
        {"package that is no container", with([](BundleFields& s) { s.packages[1].data = std::string(31, 'q'); }),
         TextId::FirmwareInvalid001},
        {"package of an unknown image type", with([](BundleFields& s) {
             ImageFields bad;
             bad.imageType = 9;
             // Replaces the first package with a lone image whose type is 9, so the container
             // check reports 007 for the package.
             s.packages[0].data = image(bad);
         }),
         TextId::FirmwareInvalid007},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FirmwareFileCheck check = checkBytes(dir, c.bytes, true);
        // Checked with previousLiquid true, every bundle case, valid or not, keeps the flag. A
        // failed container check clears it instead.
        EXPECT_TRUE(check.liquid) << "a bundle keeps the liquid-cooling flag of the previous check";
        if (!c.text) {
            ASSERT_TRUE(check.valid()) << messageOf(check, Language::English);
            EXPECT_TRUE(check.file->isBundle());
            continue;
        }
        ASSERT_FALSE(check.valid());
        ASSERT_TRUE(check.failure->text);
        EXPECT_EQ(*check.failure->text, *c.text);
        // Relies on the TextId order: ids from FirmwareInvalid000 upward are the numbered
        // container messages.
        const bool numbered = *c.text >= TextId::FirmwareInvalid000;
        // Bundle messages are English in both languages; container messages follow the language.
        EXPECT_EQ(messageOf(check, Language::Chinese) == messageOf(check, Language::English), !numbered);
    }
    // The bundle's CRC text holds the English wording even in the Chinese table.
    EXPECT_EQ(std::string(text(TextId::FirmwareBundleCrc, Language::Chinese)), "Invalid firmware: crc error");
}

TEST(FirmwareBundleCheck, MagicErrorAndPackageTable) {
    using namespace fw;
    BundleFields layout;
    layout.packages = {package("7314", "w4os", kind4()), package("abcdefghijklmnop", "tail", kind3())};
    const std::string good = bundle(layout);
    std::vector<FirmwarePackage> packages;
    const auto* data = reinterpret_cast<const uint8_t*>(good.data());
    // A valid bundle gives an empty failure and fills the package table in the order of its
    // entries.
    EXPECT_FALSE(checkBundle({data, good.size()}, packages));
    ASSERT_EQ(packages.size(), 2u);
    EXPECT_EQ(packages[0].name, "7314-w4os");
    // A name part that fills its 16 bytes has no terminator and ends there.
    EXPECT_EQ(packages[1].name, "abcdefghijklmnop-tail");
    // The first package starts right after the fixed bundle header, and each following package
    // starts where the one before it ends.
    EXPECT_EQ(packages[0].offset, kBundleHeader);
    EXPECT_EQ(packages[0].parse.kind, ContainerKind::TwoImages);
    EXPECT_EQ(packages[1].offset, kBundleHeader + packages[0].size);

    // Only the magic changes. checkBundle alone calls it a magic error, while checkFirmwareFile
    // sends the same bytes to the container check.
    layout.magic = kImageMagic;
    const std::string foreign = bundle(layout);
    const auto failure = checkBundle({reinterpret_cast<const uint8_t*>(foreign.data()), foreign.size()}, packages);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->message(Language::Chinese), "Invalid firmware: magic error");

    // Checked as a file, a file without the bundle magic is a container.
    TempDir dir;
    // The bytes lack the bundle magic, so they are parsed as a container and fail with 003.
    EXPECT_EQ(messageOf(checkBytes(dir, foreign), Language::English), "Invalid firmware (003)");
}

// --- The firmware key ---

TEST(FirmwareKey, FamilyAndVersionFromTheRecord) {
    // The key is family, '-', and the version text before its first '-'. The cases cover these
    // sources: chip data naming a family, a chip data starting "7312 BIN2-" whose tail becomes the
    // family, and the miner type when the chip data names none. An unknown miner type gives an
    // empty family.
    struct Case {
        const char* chipData;
        const char* minerType;
        const char* versionInfo;
        const char* key;
    } cases[] = {
        {"CH3203A-BINV12-TX2315-RV7313X", "", "w4os-V2.1-20190801.1.7", "7314-w4os"},
        {"CH3203A-7316ABCD", "", "w4-V2.1", "7314-w4"},
        {"7311", "", "CB3-V2.1", "7314-CB3"},
        {"CH-7326A", "T2_V20", "CB5-V3.2-20240611.3.2", "7326-CB5"},
        {"CH-7346", "", "w4", "7346-w4"},
        {"X7312 BIN2-ZZZ9", "", "v1", "7314-v1"},
        {"7312 BIN2-ZZZ9", "", "v1", "ZZZ9-v1"},
        {"CH-AB", "T2_V20", "v1", "7314-v1"},
        {"", "T2_V20", "v1", "7314-v1"},
        {"", "T3_V30", "CB3-V2.1-x", "7326-CB3"},
        {"", "T3S_V30", "CB3", "7326-CB3"},
        {"", "Q9", "CB3", "-CB3"},
        {"", "", "", "-"},
        {"CH-7326", "", "w4\x01\xC3\xA9-x", "7326-w4???"},
    };
    for (const Case& c : cases) {
        MinerRecord record;
        record.set(column::ChipData, c.chipData);
        record.set(column::MinerType, c.minerType);
        record.set(column::VersionInfo, c.versionInfo);
        EXPECT_EQ(firmwareKey(record), c.key) << c.chipData << " / " << c.minerType << " / " << c.versionInfo;
    }
}

// --- The image each miner gets ---

std::shared_ptr<const FirmwareFile> loaded(const std::string& bytes) {
    // The buffer's ownership moves into checkFirmwareBytes. The returned file keeps it, and image
    // views later point into it.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[bytes.size() + 1]);
    std::copy(bytes.begin(), bytes.end(), copy.get());
    FirmwareFileCheck check = checkFirmwareBytes(std::move(copy), bytes.size(), "test.bin");
    // EXPECT, not ASSERT, because the helper returns a value; callers ASSERT on the pointer, which
    // is empty when the check fails.
    EXPECT_TRUE(check.valid()) << messageOf(check, Language::English);
    return check.file;
}

// Generation 0 asks for the outer package, 1 for image 1 and 2 for image 2. When the part is
// absent, the whole file comes back, except that kind 0 at generation 0 is its own outer package.
TEST(FirmwareImageChoice, ContainerPartByGeneration) {
    using namespace fw;
    ImageFields first;
    first.payloadLength = 700;
    ImageFields second;
    second.payloadLength = 300;
    const std::string k1 = kind1(first), k4 = kind4(first, second), k3 = kind3(second), k0 = kind0(),
                      k2 = kind2(OuterFields{}, first), stray = kind1(first) + "stray bytes";
    struct Case {
        const char* name;
        std::string file;
        int generation;
        std::string expected;
    } cases[] = {
        {"kind 1, generation 2: no image 2, the whole file", k1, 2, k1},
        {"kind 1, generation 1: image 1", stray, 1, stray.substr(0, 884)},
        {"kind 1, generation 0: no outer package, the whole file", stray, 0, stray},
        {"kind 4, generation 1", k4, 1, k4.substr(0, 884)},
        {"kind 4, generation 2", k4, 2, k4.substr(884)},
        {"kind 4, generation 0", k4, 0, k4},
        {"kind 3, generation 1: no image 1, the whole file", k3, 1, k3},
        {"kind 3, generation 2", k3, 2, k3},
        {"kind 0, generation 1: the whole file", k0, 1, k0},
        {"kind 0, generation 0: the outer package is the file", k0, 0, k0},
        {"kind 2, generation 0: the outer package up to the embedded image", k2, 0, k2.substr(0, 96)},
        {"kind 2, generation 1: the embedded image", k2, 1, k2.substr(96)},
        {"kind 2, generation 2: the whole file", k2, 2, k2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = loaded(c.file);
        ASSERT_TRUE(file);
        const auto image = file->imageFor(c.generation, nullptr);
        EXPECT_EQ(asText(image), c.expected);
        // A view into the file's one buffer, never a copy.
        EXPECT_GE(image.data(), file->bytes().data());
        EXPECT_LE(image.data() + image.size(), file->bytes().data() + file->bytes().size());
    }
}

TEST(FirmwareImageChoice, BundlePackageByKeyAndGeneration) {
    using namespace fw;
    // Distinct seeds make every image's bytes distinct, so each expected string can come from only
    // one package.
    auto seeded = [](uint8_t seed) {
        ImageFields layout;
        layout.seed = seed;
        return layout;
    };
    const ImageFields a1 = seeded(11), a2 = seeded(12), b1 = seeded(21), b2 = seeded(22), c1 = seeded(31),
                      d3 = seeded(41);
    BundleFields layout;
    layout.packages = {
        package("7314", "w4", kind3(d3)),  // the key's own package, without image 1
        package("7314", "w4os", kind4(a1, a2)),
        package("7326", "w4os", kind4(b1, b2)),
        package("7326", "abc", kind1(c1)),
        package("7326", "abc", kind4(b1, b2)),  // a later package of the same name is never used
    };
    const auto file = loaded(bundle(layout));
    ASSERT_TRUE(file);
    const auto& packages = file->packages();
    ASSERT_EQ(packages.size(), 5u);
    auto image1 = [&](size_t i) { return asText(file->packageImage1(packages[i])); };
    auto image2 = [&](size_t i) { return asText(file->packageImage2(packages[i])); };
    // The package's image 1 matches the builder's stand-alone image, byte for byte.
    EXPECT_EQ(image1(1), image(a1));
    EXPECT_EQ(image2(2), image(b2));

    struct Case {
        const char* key;
        int generation;
        std::string expected;  // empty: nothing
    } cases[] = {
        {"7326-w4", 1, image1(2)},  // no "7326-w4" package: the "os" package of the family
        {"7326-w4", 2, image2(2)},
        {"7326-w4", 0, ""},         // generation 0 gets nothing from a bundle
        {"7314-w4", 2, image2(0)},  // its own package has image 2
        {"7314-w4", 1, image1(1)},  // its own package has no image 1: the "os" package
        {"7314-w4os", 1, image1(1)},
        {"7326-abc", 1, image1(3)},
        {"7326-abc", 2, ""},  // the first "7326-abc" has no image 2, and no fallback for it
        {"7346-w4", 1, ""},   // no "7346-w4os" package
        {"", 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " generation " + std::to_string(c.generation));
        // chooseImage looks up the key directly, without a miner record.
        EXPECT_EQ(asText(chooseImage(*file, c.generation, c.key)), c.expected);
    }

    // Through the miner's record: "Chip Data" 7326, "Version Info" w4-...
    MinerRecord record;
    // Under the key rules above, this record's key is "7326-w4". No package has that name, so
    // generation 1 falls back to image 1 of "7326-w4os", the third package.
    record.set(column::ChipData, "CH-7326X");
    record.set(column::VersionInfo, "w4-V2.1-20190801.1.7");
    EXPECT_EQ(asText(file->imageFor(1, &record)), image1(2));
    // With no record there is no key, and a bundle gives an empty view.
    EXPECT_TRUE(file->imageFor(1, nullptr).empty());
    EXPECT_EQ(file->legacyFacts().platform, 255) << "a bundle gives legacy miners nothing";
}

TEST(FirmwareImageChoice, LegacyFactsOfEachKind) {
    using namespace fw;
    OuterFields o;
    o.buildTime = 1565000000;
    // The major is taken from bit 16 up (12), and the minor is 0x23 & 0xF = 3.
    o.powerVersion = (12u << 16) | 0x23u;  // minor: lowest 4 bits
    o.platform = kPlatformP1;
    ImageFields i;
    i.buildTime = 1563000000;
    i.powerMajor = 7;
    i.powerMinor = 9;
    struct Case {
        const char* name;
        std::string bytes;
        int platform;
        std::optional<uint32_t> buildTime;
        uint32_t major, minor;
    } cases[] = {
        {"kind 0", kind0(o), 1, 1565000000u, 12, 3},    {"kind 2", kind2(o, i), 1, 1565000000u, 12, 3},
        {"kind 1", kind1(i), 0, 1563000000u, 7, 9},     {"kind 3", kind3(i), 0, std::nullopt, 0, 0},
        {"kind 4", kind4(i, i), 0, std::nullopt, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = loaded(c.bytes);
        ASSERT_TRUE(file);
        const LegacyImageFacts facts = file->legacyFacts();
        EXPECT_EQ(facts.platform, c.platform);
        EXPECT_EQ(facts.buildTime, c.buildTime);
        EXPECT_EQ(facts.powerMajor, c.major);
        EXPECT_EQ(facts.powerMinor, c.minor);
    }
}

}  // namespace
}  // namespace tarnix
