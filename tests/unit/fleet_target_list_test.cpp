// The targets of the command-line operations: the forms, duplicates, files and malformed texts.

#include <gtest/gtest.h>

#include "fleet/target_list.h"
#include "support/temp_dir.h"

namespace tarnix {
namespace {

using Addresses = std::vector<std::string>;

TEST(TargetList, Forms) {
    struct Case {
        const char* target;
        Addresses expected;
    };
    const Case cases[] = {
        {"10.0.0.1", {"10.0.0.1"}},
        {"010.000.000.001", {"10.0.0.1"}},                                              // the usual spelling
        {"10.0.0.254-10.0.1.1", {"10.0.0.254", "10.0.0.255", "10.0.1.0", "10.0.1.1"}},  // across octets
        {"10.0.0.5-10.0.0.5", {"10.0.0.5"}},
        {"192.168.7.9/30", {"192.168.7.9", "192.168.7.10"}},  // hosts of 192.168.7.8/30
        {"192.168.7.9/31", {"192.168.7.8", "192.168.7.9"}},
        {"192.168.7.9/32", {"192.168.7.9"}},
        {"255.255.255.255", {"255.255.255.255"}},
        {"0.0.0.0-0.0.0.1", {"0.0.0.0", "0.0.0.1"}},
    };
    for (const Case& c : cases) {
        TargetList list;
        // add returns nothing on success and an error on failure, so false here means the target
        // was accepted.
        EXPECT_FALSE(list.add(c.target)) << c.target;
        EXPECT_EQ(list.addresses(), c.expected) << c.target;
    }
    // A /24 holds 256 addresses. Dropping the network and broadcast addresses leaves 254, from .1
    // to .254.
    TargetList block;
    ASSERT_FALSE(block.add("10.4.0.0/24"));
    ASSERT_EQ(block.size(), 254u);
    EXPECT_EQ(block.addresses().front(), "10.4.0.1");
    EXPECT_EQ(block.addresses().back(), "10.4.0.254");
}

// Each rejected text must give an error that carries the exact text it was given and a non-empty
// reason.
TEST(TargetList, MalformedTargetsAreNamed) {
    const char* const bad[] = {
        "",
        "10.0.0",
        "10.0.0.256",
        "10.0.0.1.",
        "10.0.0.x",
        "a.b.c.d",
        " 10.0.0.1",
        "10.0.0.1 ",
        "-10.0.0.1",
        "10.0.0.1-",
        "10.0.0.9-10.0.0.1",  // end before start
        "10.0.0.1-10.0.0.2-10.0.0.3",
        "10.0.0.1/",
        "10.0.0.1/33",
        "10.0.0.1/-1",
        "10.0.0.1/8",  // more addresses than a scan list may hold
        "10.0.0.0-10.255.255.255",
        "10.0.0.1/24-10.0.0.9",
        "10.0.0.1/2a",
        "localhost",
    };
    for (const char* target : bad) {
        TargetList list;
        const auto error = list.add(target);
        ASSERT_TRUE(error) << target;
        EXPECT_EQ(error->target, target);
        EXPECT_FALSE(error->reason.empty());
        // A failed add puts none of its addresses in, so even a range that was partly read leaves
        // the list empty.
        EXPECT_TRUE(list.empty()) << target;
    }
}

// The first target puts .3 first. The range then adds .1, .2 and .4 but not .3 again. The /30 adds
// nothing, since its hosts .1 and .2 are already there. The zero-padded text reads as .1 and is
// also dropped.
TEST(TargetList, DuplicatesOnceInFirstSeenOrderAndTheLimitCountsNewAddresses) {
    TargetList list;
    for (const char* t : {"10.0.0.3", "10.0.0.1-10.0.0.4", "10.0.0.2", "10.0.0.0/30", "010.0.0.1"})
        ASSERT_FALSE(list.add(t)) << t;
    EXPECT_EQ(list.addresses(), (Addresses{"10.0.0.3", "10.0.0.1", "10.0.0.2", "10.0.0.4"}));

    // The list is built with 4 as its argument. The second range is all duplicates, so it adds no
    // new address and is accepted. The fifth distinct address is then refused.
    TargetList small(4);
    ASSERT_FALSE(small.add("10.0.0.1-10.0.0.4"));
    EXPECT_FALSE(small.add("10.0.0.2-10.0.0.3")) << "nothing new";
    EXPECT_TRUE(small.add("10.0.0.5"));
}

TEST(TargetList, AddressFilesSkipBlanksAndCommentsAndNameTheBadLine) {
    testing::TempDir dir;
    const std::string good = dir.file("good.txt");
    // The file mixes a comment line, an empty line, a whitespace-only line, a trailing comment
    // after a range, a CRLF ending and a repeated address. Only four distinct addresses come out.
    testing::writeFile(good, "# farm 1\n10.0.0.1\n\n   \n10.0.0.2-10.0.0.3  # shelf 2\r\n10.0.0.1\n10.0.1.1/32\n");
    TargetList list;
    ASSERT_FALSE(list.addFile(good));
    EXPECT_EQ(list.addresses(), (Addresses{"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.1.1"}));

    const std::string bad = dir.file("bad.txt");
    testing::writeFile(bad, "10.0.0.1\n# fine\n10.0.0.300\n");
    const auto error = TargetList().addFile(bad);
    ASSERT_TRUE(error);
    // The error names the file, then the line number counted from 1 with comment lines included,
    // then the text that failed.
    EXPECT_EQ(error->target, bad + ":3: 10.0.0.300");

    // A file that cannot be read is reported by its path alone, with no line number.
    const auto missing = TargetList().addFile(dir.file("missing.txt"));
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->target, dir.file("missing.txt"));
}

}  // namespace
}  // namespace tarnix
