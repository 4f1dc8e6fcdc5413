#include "NameSet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrune {
namespace {

// Names of one tree tell apart by a byte anywhere: at either end, in the middle, or by length
// alone. Each held name is found, and each neighbour of one is not, short names included.
TEST(NameSet, HoldsExactlyTheNamesAdded) {
    const std::vector<std::string> held = {"",
                                           "a",
                                           "usr",
                                           "1234567",
                                           "12345678",
                                           "123456789",
                                           "usr/share/doc/one/changelog.Debian.gz",
                                           "usr/share/doc/two/changelog.Debian.gz",
                                           std::string("nul\0in", 6),
                                           "Папка/файл.txt"};
    const std::vector<std::string> absent = {"b",
                                             "us",
                                             "usr/",
                                             "123456",
                                             "1234567x",
                                             "12345679",
                                             "usr/share/doc/six/changelog.Debian.gz",
                                             "usr/share/doc/one/changelog.Debian.gy",
                                             "Usr/share/doc/one/changelog.Debian.gz",
                                             "usr/share/doc/one/changelog.Debian.gz/",
                                             std::string("nul\0im", 6),
                                             "nul",
                                             "Папка/файл.tx"};
    TNameSet set;
    EXPECT_FALSE(set.Contains(""));
    for (const std::string& name : held) set.Add(name);
    set.Add("usr");  // a second time changes nothing
    EXPECT_EQ(set.Size(), held.size());
    for (const std::string& name : held) EXPECT_TRUE(set.Contains(name)) << name;
    for (const std::string& name : absent) EXPECT_FALSE(set.Contains(name)) << name;
}

// Its filter grows with it: after many names, every one is still found and none other is.
TEST(NameSet, StaysExactAsItGrows) {
    TNameSet set;
    for (int i = 0; i < 20000; i += 2)
        set.Add("tree/d" + std::to_string(i % 97) + "/f" + std::to_string(i) + ".txt");
    for (int i = 0; i < 20000; ++i) {
        const std::string name =
            "tree/d" + std::to_string(i % 97) + "/f" + std::to_string(i) + ".txt";
        EXPECT_EQ(set.Contains(name), i % 2 == 0) << name;
    }
}

}  // namespace
}  // namespace kestrune
